#!/usr/bin/env bash
# Prints the folder of a clean Debian 12 root for the package test, making it the first time:
# debootstrap's minbase (the essential packages and apt), with the release's updates and
# security suites as on a fresh install. Kept under the cache folder, keyed by this script,
# debootstrap's version and the architecture, so that a root made another way is never used;
# the test refreshes its apt indexes and never writes to it (an overlay takes the changes).
set -euo pipefail
cache="${QUILLPORT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillport}"
suite=bookworm
mirror=http://deb.debian.org/debian
arch="$(dpkg --print-architecture)"

key="$( {
  cat "$0"
  dpkg-query -W -f='${Version}\n' debootstrap
  echo "$arch"
} | sha256sum | cut -c1-16)"
root="$cache/deb-root-$key"
if [ -f "$root.complete" ]; then
  echo "$root"
  exit 0
fi
# Roots of older recipes are not used again.
rm -rf "$cache"/deb-root-*
mkdir -p "$cache"
debootstrap --variant=minbase --arch="$arch" "$suite" "$root" "$mirror" >&2
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror $suite main
deb $mirror $suite-updates main
deb http://deb.debian.org/debian-security $suite-security main
SOURCES
# Nothing installed in the root starts a service.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
# The packages come through the test's own download cache.
rm -f "$root"/var/cache/apt/archives/*.deb
touch "$root.complete"
echo "$root"
