#!/usr/bin/env bash
# The Debian package's test, run by ctest: makes the package from this build with CPack, checks
# it (check-deb.sh), then installs, runs and removes it in a clean Debian 12 root (package_test)
# made once by clean-root.sh. Needs root for the chroot and the mounts (skipped, 77, without)
# and the Debian mirror.
#   tests/package/run.sh <build folder> <package_test program> <version> [<cpack>]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
test_program="$2"
version="$3"
cpack="${4:-cpack}"
if [ "$(id -u)" -ne 0 ]; then
  echo "Skipped: the chroot and its mounts need root"
  exit 77
fi

deb="$build/quillport_${version}_$(dpkg --print-architecture).deb"
rm -f "$deb"
(cd "$build" && "$cpack" -G DEB)
"$here/check-deb.sh" "$deb" "$version"

clean_root="$("$here/clean-root.sh")"
# Downloaded packages, kept for the next run: apt checks each against its index before use.
archives="${QUILLPORT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillport}/deb-archives"
work="$build/tests/package/work"
rm -rf "$work"
mkdir -p "$work/changes" "$work/scratch" "$work/root" "$archives/partial"

# The test runs in a process namespace of its own: the installed program's single-instance
# check sees no other copy, and whatever the test started ends with it. Its first process, bash
# (kept by the `exit` after the test, which it would otherwise replace), reaps the copies that a
# launcher leaves behind, as a session's init would: a zombie still counts as a running copy.
# Its mounts are its own and go with it: the root, an overlay over the clean one, and a /tmp of
# its own, since Xvfb there cannot see the processes named in other X servers' lock files and
# would take their locks for stale. What the test needs from the host's /tmp (a build or a cache
# there) is mounted again at its own path on top.
host_tmp_entries=()
for path in "$work" "$clean_root" "$archives" "$test_program" "$deb"; do
  case "$path" in
    /tmp/*) rest="${path#/tmp/}" && host_tmp_entries+=("${rest%%/*}") ;;
  esac
done
export QUILLPORT_PACKAGE_ROOT="$work/root" QUILLPORT_PACKAGE_DEB="$deb"
exec unshare --mount --pid --fork --kill-child --mount-proc -- bash -ec '
  host_tmp=/run/quillport-package-test-host-tmp
  mkdir -p "$host_tmp"
  mount --bind /tmp "$host_tmp"
  mount -t tmpfs tmpfs /tmp
  for entry in "${@:5}"; do
    mkdir -p "/tmp/$entry"
    mount --bind "$host_tmp/$entry" "/tmp/$entry"
  done
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/changes,workdir=$2/scratch" "$2/root"
  mount --bind /proc "$2/root/proc"
  mount --bind "$3" "$2/root/var/cache/apt/archives"
  cp /etc/resolv.conf "$2/root/etc/resolv.conf"
  "$4"
  exit $?' bash "$clean_root" "$work" "$archives" "$test_program" "${host_tmp_entries[@]}"
