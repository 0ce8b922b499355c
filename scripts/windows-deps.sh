#!/usr/bin/env bash
# Cross-builds the libraries the Windows program links (OpenSSL, curl with OpenSSL, fmt and
# GoogleTest) from Debian's source packages into a prefix under the cache folder, keyed by the
# toolchain and source versions, and prints the prefix. A prefix that is already there is used
# as it is. Needs the packages of `install-deps.sh --windows`.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${QUILLPORT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillport}"
triple=x86_64-w64-mingw32
toolchain="$root/cmake/windows-clang.cmake"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

# Source packages come through a deb-src twin of the system's own package sources.
src_list=/etc/apt/sources.list.d/quillport-src.sources
if [ ! -f "$src_list" ]; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
    "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  "${sudo_cmd[@]}" apt-get update -qq
fi
# The newest source version listed; the security suite may list one whose files are missing
# from the mirror, so the release's version is the fallback.
versions() { apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -V -r; }

# Raise when the way the libraries are built changes.
recipe=5
key="$( {
  echo "recipe $recipe"
  clang --version | head -1
  "$triple-gcc-posix" --version | head -1
  for p in openssl curl fmtlib googletest; do echo "$p $(versions "$p" | head -1)"; done
} | sha256sum | cut -c1-16)"
prefix="$cache/windows-deps-$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
# Prefixes of older toolchains or sources are not used again.
rm -rf "$cache"/windows-deps-*

work="$(mktemp -d)"
mkdir -p "$prefix"
# The builds' own output goes to a log, shown when a step fails.
log="$work/build.log"
trap 'status=$?; [ $status -eq 0 ] || tail -n 40 "$log" >&2; rm -rf "$work"; exit $status' EXIT
jobs="$(nproc)"
cd "$work"

fetch() {  # fetch <source package>: unpacks its newest available version, prints the folder
  local v
  for v in $(versions "$1"); do
    if apt-get source -qq --download-only "$1=$v" >/dev/null 2>&1; then
      dpkg-source -x "$(ls "$1"_*.dsc | head -1)" "$1-src" >>"$log" 2>&1
      echo "$work/$1-src"
      return
    fi
  done
  echo "cannot fetch the source of $1" >&2
  return 1
}

echo "Cross-building OpenSSL, curl, fmt and GoogleTest into $prefix" >&2
openssl_src="$(fetch openssl)"
curl_src="$(fetch curl)"
fmt_src="$(fetch fmtlib)"
googletest_src="$(fetch googletest)"

cross_cmake() {  # cross_cmake <source> <options...>
  local src="$1"
  shift
  # Source file names reach the program (curl's messages name them): written from the source
  # root, never from this machine's temporary folder.
  CFLAGS="-ffile-prefix-map=$src/=" CXXFLAGS="-ffile-prefix-map=$src/=" \
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
      -DCMAKE_CROSSCOMPILING_EMULATOR= "$@" >>"$log" 2>&1
  cmake --build "$src/build" >>"$log" 2>&1
  cmake --install "$src/build" >>"$log" 2>&1
}

# OpenSSL never reads a configuration file by itself and cannot load a module or engine from
# any path (no-autoload-config, no-dso). The folders it compiles in would otherwise be this
# machine's prefix, which on Windows names a folder on C: that any user may create; they name
# the system's protected common folder instead. Ciphers, protocols and formats that neither
# the program nor curl uses are left out.
openssl_dir="C:/Program Files/Common Files/SSL"
(cd "$openssl_src" &&
  ./Configure mingw64 --cross-compile-prefix="$triple-" --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-legacy no-module no-autoload-config no-dso \
    no-aria no-bf no-camellia no-cast no-cmp no-cms no-ct no-dtls no-ec2m no-gost no-idea \
    no-md4 no-mdc2 no-rc2 no-rc4 no-seed no-siphash no-sm2 no-sm3 no-sm4 no-srp no-srtp \
    no-ssl3 no-ts no-whirlpool >>"$log" 2>&1 &&
  openssl_dirs=(OPENSSLDIR="$openssl_dir" ENGINESDIR="$openssl_dir/engines-3"
                MODULESDIR="$openssl_dir/ossl-modules") &&
  make -s -j"$jobs" "${openssl_dirs[@]}" build_libs >>"$log" 2>&1 &&
  make -s "${openssl_dirs[@]}" install_dev >>"$log" 2>&1)

# fmt and GoogleTest need nothing else: they build while curl's configuration, one check at a
# time, leaves a core idle.
(cross_cmake "$fmt_src" -DFMT_DOC=OFF -DFMT_TEST=OFF &&
  cross_cmake "$googletest_src" -Dgtest_disable_pthreads=OFF) &
side=$!
# curl's CMake build presets what it knows of Windows instead of probing each in turn.
cross_cmake "$curl_src" -DQUILLPORT_WINDOWS_DEPS="$prefix" -DOPENSSL_ROOT_DIR="$prefix" \
  -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF \
  -DCURL_WINDOWS_SSPI=OFF \
  -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_ZLIB=OFF -DUSE_LIBIDN2=OFF \
  -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_RTSP=ON \
  -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON \
  -DCURL_DISABLE_POP3=ON -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_SMTP=ON \
  -DCURL_DISABLE_GOPHER=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_SMB=ON \
  -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_FILE=ON -DENABLE_MANUAL=OFF -DBUILD_CURL_EXE=OFF \
  -DBUILD_TESTING=OFF -DPICKY_COMPILER=OFF
wait "$side"

# Boost's header-only libraries, without the rest of /usr/include beside them.
mkdir -p "$prefix/boost-include"
ln -s /usr/include/boost "$prefix/boost-include/boost"
touch "$prefix/.complete"
echo "$prefix"
