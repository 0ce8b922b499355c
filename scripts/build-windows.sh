#!/usr/bin/env bash
# Cross-builds the 64-bit Windows program on Debian: installs what is missing, builds the
# libraries it links from Debian's source packages (cached; see windows-deps.sh), then
# quillport.exe, its tests and its installer in build/windows, and runs the tests under Wine.
#   scripts/build-windows.sh           build and test
#   scripts/build-windows.sh --no-test build only
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --windows
QUILLPORT_WINDOWS_DEPS="$(scripts/windows-deps.sh)"
export QUILLPORT_WINDOWS_DEPS
# A fresh clone in another folder still finds its objects in the compiler cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

cmake --preset windows
cmake --build --preset windows
echo "Built: build/windows/cmd/quillport/quillport.exe, build/windows/quillport-setup-*.exe"

[ "${1:-}" = "--no-test" ] || scripts/test-windows.sh
