#!/usr/bin/env bash
# Quillport's relay against a direct echo, a Node `ws` relay and nginx as a WebSocket proxy, on
# loopback: installs nginx, Node.js and the Node relay's package, builds the benchmark and runs
# it. Arguments go to relay_compare (e.g. --reps=5). The programs' own log lines go to
# build/default/bench/relay_compare.log; the table goes to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --bench
(cd bench/compare && npm ci --no-audit --no-fund --silent)
cmake --preset default >/dev/null
cmake --build --preset default --target relay_compare
exec build/default/bench/relay_compare --node-relay=bench/compare/relay.mjs "$@" \
  2>build/default/bench/relay_compare.log
