#!/usr/bin/env bash
# Installs what is missing, builds Quillport and its tests, and runs every test.
#   scripts/test.sh                the optimised build (build/default)
#   scripts/test.sh asan           AddressSanitizer + UndefinedBehaviorSanitizer (build/asan)
#   scripts/test.sh tsan           ThreadSanitizer (build/tsan)
#   scripts/test.sh ... --no-test  install and build only
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
run_tests=1
for arg in "$@"; do
  if [ "$arg" = "--no-test" ]; then run_tests=0; else preset="$arg"; fi
done

scripts/install-deps.sh --test
# A fresh clone in another folder still finds its objects in the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset "$preset"
cmake --build --preset "$preset"
if [ "$run_tests" -eq 1 ]; then
  ctest --preset "$preset" -j2 --timeout 600
fi
