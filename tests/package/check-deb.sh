#!/usr/bin/env bash
# Checks a Quillport package without installing it: its name, version and architecture, its
# exact file list with modes and owners, the icons' sizes, its menu entry (desktop-file-validate)
# and lintian's verdict: no error and no warning that the package does not override with its
# reason (packaging/linux/lintian-overrides).
#   tests/package/check-deb.sh <package.deb> <version>
set -euo pipefail
deb="$1"
version="$2"
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

arch="$(dpkg --print-architecture)"
for want in "Package quillport" "Version $version" "Architecture $arch"; do
  read -r name value <<<"$want"
  got="$(dpkg-deb -f "$deb" "$name")"
  [ "$got" = "$value" ] || fail "$name is '$got', not '$value'"
done

expected="$(cat <<'FILES'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/quillport
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/applications/
-rw-r--r-- root/root ./usr/share/applications/quillport.desktop
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/quillport/
-rw-r--r-- root/root ./usr/share/doc/quillport/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/quillport/copyright
drwxr-xr-x root/root ./usr/share/icons/
drwxr-xr-x root/root ./usr/share/icons/hicolor/
drwxr-xr-x root/root ./usr/share/icons/hicolor/128x128/
drwxr-xr-x root/root ./usr/share/icons/hicolor/128x128/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/quillport.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/16x16/
drwxr-xr-x root/root ./usr/share/icons/hicolor/16x16/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/16x16/apps/quillport.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/24x24/
drwxr-xr-x root/root ./usr/share/icons/hicolor/24x24/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/24x24/apps/quillport.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/256x256/
drwxr-xr-x root/root ./usr/share/icons/hicolor/256x256/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/quillport.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/32x32/
drwxr-xr-x root/root ./usr/share/icons/hicolor/32x32/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/quillport.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/48x48/
drwxr-xr-x root/root ./usr/share/icons/hicolor/48x48/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/48x48/apps/quillport.png
drwxr-xr-x root/root ./usr/share/icons/hicolor/64x64/
drwxr-xr-x root/root ./usr/share/icons/hicolor/64x64/apps/
-rw-r--r-- root/root ./usr/share/icons/hicolor/64x64/apps/quillport.png
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/quillport
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/quillport.1.gz
FILES
)"
if ! diff -u <(echo "$expected") <(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}'); then
  fail "the file list differs from the expected one (- expected, + in the package)"
fi

files="$(mktemp -d)"
trap 'rm -rf "$files"' EXIT
dpkg-deb -x "$deb" "$files"
for icon in "$files"/usr/share/icons/hicolor/*/apps/quillport.png; do
  size="$(basename "$(dirname "$(dirname "$icon")")")"
  file -b "$icon" | grep -q "^PNG image data, ${size/x/ x }," ||
    fail "${icon#"$files"} is not a $size PNG: $(file -b "$icon")"
done
desktop-file-validate "$files/usr/share/applications/quillport.desktop" ||
  fail "desktop-file-validate rejects the menu entry"
lintian --fail-on error,warning "$deb" || fail "lintian"
exit "$failed"
