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
recipe=2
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
# OpenSSL never reads a configuration file by itself and cannot load a module or engine from
# any path (no-autoload-config, no-dso). The folders it compiles in would otherwise be this
# machine's prefix, which on Windows names a folder on C: that any user may create; they name
# the system's protected common folder instead.
openssl_dir="C:/Program Files/Common Files/SSL"
openssl_src="$(fetch openssl)"
(cd "$openssl_src" &&
  ./Configure mingw64 --cross-compile-prefix="$triple-" --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-legacy no-module no-autoload-config no-dso >>"$log" 2>&1 &&
  openssl_dirs=(OPENSSLDIR="$openssl_dir" ENGINESDIR="$openssl_dir/engines-3"
                MODULESDIR="$openssl_dir/ossl-modules") &&
  make -s -j"$jobs" "${openssl_dirs[@]}" build_libs >>"$log" 2>&1 &&
  make -s "${openssl_dirs[@]}" install_dev >>"$log" 2>&1)

curl_src="$(fetch curl)"
(cd "$curl_src" &&
  CC="$triple-gcc" CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" \
    LIBS="-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32" \
    ./configure -q --host="$triple" --prefix="$prefix" --disable-shared --enable-static \
      --with-openssl="$prefix" --without-schannel --without-libpsl --without-brotli \
      --without-zstd --without-zlib --without-libidn2 --without-nghttp2 --without-librtmp \
      --without-libssh2 --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
      --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp \
      --disable-gopher --disable-mqtt --disable-smb --disable-ftp --disable-file \
      --disable-manual --disable-openssl-auto-load-config --without-ca-bundle \
      --without-ca-path >>"$log" 2>&1 &&
  make -s -j"$jobs" -C lib >>"$log" 2>&1 && make -s -C lib install >>"$log" 2>&1 &&
  make -s -C include install >>"$log" 2>&1 && install -m644 libcurl.pc "$prefix/lib/pkgconfig/")

cross_cmake() {  # cross_cmake <source> <options...>
  local src="$1"
  shift
  cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_CROSSCOMPILING_EMULATOR= "$@" >>"$log" 2>&1
  cmake --build "$src/build" >>"$log" 2>&1
  cmake --install "$src/build" >>"$log" 2>&1
}
cross_cmake "$(fetch fmtlib)" -DFMT_DOC=OFF -DFMT_TEST=OFF
cross_cmake "$(fetch googletest)" -Dgtest_disable_pthreads=OFF

# Boost's header-only libraries, without the rest of /usr/include beside them.
mkdir -p "$prefix/boost-include"
ln -s /usr/include/boost "$prefix/boost-include/boost"
touch "$prefix/.complete"
echo "$prefix"
