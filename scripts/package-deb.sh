#!/usr/bin/env bash
# Builds Quillport's Debian package, build/default/quillport_<version>_<arch>.deb: the optimised
# program (stripped), its menu entry, icons, manual page and copyright file, made by CPack from
# the install rules in packaging/linux, with Depends worked out by dpkg-shlibdeps.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --package
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset default
cmake --build --preset default --target quillport
cd build/default
cpack
