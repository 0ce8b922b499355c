#!/usr/bin/env bash
# Installs the Debian 12 packages Quillport needs to build, run and test (--test), to make its
# Debian package (--package), to run the relay comparison benchmark (--bench), or to cross-build
# the Windows program and test it under Wine (--windows). Only packages that are missing are
# installed; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev libfmt-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  openssl ca-certificates
)
# CPack's Debian generator runs dpkg-shlibdeps (dpkg-dev) and file.
package_tools=(dpkg-dev file)
if [ "${1:-}" = "--test" ]; then
  packages+=(clang-format xvfb xauth wsjtx trayer x11-utils imagemagick xdotool
             libhamlib-utils chromium nodejs iproute2
             "${package_tools[@]}" lintian desktop-file-utils debootstrap)
elif [ "${1:-}" = "--package" ]; then
  packages+=("${package_tools[@]}")
elif [ "${1:-}" = "--bench" ]; then
  packages+=(nginx-light nodejs)
elif [ "${1:-}" = "--windows" ]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
             lld mingw-w64-x86-64-dev dpkg-dev make perl nsis osslsigncode wine wine64
             xvfb xauth trayer x11-utils imagemagick xdotool)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Some Node.js builds bring their own npm, which Debian's npm package conflicts with.
if { [ "${1:-}" = "--test" ] || [ "${1:-}" = "--bench" ]; } && ! command -v npm >/dev/null; then
  missing+=(npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
# RUNLEVEL=1: a package's service (nginx's) is installed, not started.
"${sudo_cmd[@]}" env RUNLEVEL=1 apt-get install -y -qq --no-install-recommends "${missing[@]}"
