#!/usr/bin/env bash
# Installs what is missing, builds Quillport and runs it. Arguments go to quillport (e.g. -show).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target quillport
exec build/default/cmd/quillport/quillport "$@"
