#!/usr/bin/env bash
# Runs the Windows build's tests under Wine (after scripts/build-windows.sh --no-test): every
# test program, each judged by its own summary, on a virtual X display; then quillport.exe as a
# whole, driven from a Linux test; then the installer, installed and removed silently; then
# signing, with a certificate made for the test.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$PWD/build/windows"

# tasklist.exe=n: the stand-in copied below, not Wine's built-in stub.
export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;tasklist.exe=n"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Making the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1
fi
# One server for the whole run, ended below; not one that a program under test starts, which
# would hold that program's standard error open.
wineserver -k 2>/dev/null || true  # one left by wineboot or an earlier run
wineserver -w
wineserver -p
trap 'wineserver -k || true' EXIT
# Wine's own tasklist.exe prints nothing; the program's single-instance check needs a real one.
cp "$build/tests/windows/tasklist_standin.exe" "$WINEPREFIX/drive_c/windows/system32/tasklist.exe"

# The prefix's own services are started first: started by a test program, they would hold its
# output open and ctest would wait for them. They start on the tests' display, or the desktop
# they bring up would have none and no test could open a window.
xvfb-run -a -s "-screen 0 1024x768x24" \
  bash -c 'wineboot >/dev/null 2>&1 && ctest --preset windows -j2 --timeout 600'

# The Linux side of the whole-program test.
scripts/install-deps.sh --test
cmake --preset default >/dev/null
cmake --build --preset default --target windows_program_test
appdata="$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')"
# The libraries' prefix the build used: the program must neither carry nor consult its path.
deps="$(sed -n 's/^QUILLPORT_WINDOWS_DEPS:[A-Z]*=//p' "$build/CMakeCache.txt")"
QUILLPORT_WINDOWS_BUILD="$build" QUILLPORT_WINE_APPDATA="$(winepath -u "$appdata")" \
  QUILLPORT_WINDOWS_DEPS="$deps" \
  QUILLPORT_SCREENSHOT_DIR="$build/screenshots" no_proxy=127.0.0.1 \
  build/default/tests/windows/windows_program_test

QUILLPORT_SCREENSHOT_DIR="$build/screenshots" installer/test-under-wine.sh "$build"/quillport-setup-*.exe
installer/test-signing.sh "$build"
