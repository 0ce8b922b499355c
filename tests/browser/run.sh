#!/usr/bin/env bash
# Runs the browser tests in <work dir>, installing their npm packages there when missing.
#   QUILLPORT_BINARY=<program> tests/browser/run.sh <work dir>
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
work="$1"
mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$src/control.test.mjs" "$work/"
cd "$work"
if ! cmp -s package-lock.json node_modules/.quillport-lock 2>/dev/null; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.quillport-lock
fi
exec node --test control.test.mjs
