#!/usr/bin/env bash
# Installs what is missing, builds Quillport and its tests, and runs every test.
#   scripts/test.sh          the optimised build (build/default)
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer (build/asan)
#   scripts/test.sh tsan     ThreadSanitizer (build/tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

scripts/install-deps.sh --test
# A fresh clone in another folder still finds its objects in the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" -j2 --timeout 600
