#!/usr/bin/env bash
# Opens the installer to see its first page, then installs Quillport silently into a fresh Wine
# prefix, runs the installed program until it serves, upgrades it in place while it runs,
# uninstalls it silently, and checks what each step leaves behind.
#
#   installer/test-under-wine.sh build/windows/quillport-setup-0.7.0.exe
#
# Reads the installer's page with tests/windows/window_texts.exe of the same build; with
# QUILLPORT_SCREENSHOT_DIR set, saves the page there as installer-welcome.png. Needs wine, Xvfb,
# openssl, xdotool and ImageMagick's import. Everything else it makes lives in one temporary
# folder.
set -euo pipefail

if [[ $# -ne 1 || ! -f $1 ]]; then
  echo "usage: $0 SETUP_EXE" >&2
  exit 2
fi
setup=$(realpath "$1")
window_texts=$(dirname "$setup")/tests/windows/window_texts.exe
[[ -f $window_texts ]] || { echo "no $window_texts" >&2; exit 2; }
if [[ $(basename "$setup") =~ ^quillport-setup-([0-9]+\.[0-9]+\.[0-9]+)\.exe$ ]]; then
  version=${BASH_REMATCH[1]}
else
  echo "cannot read the version from $(basename "$setup")" >&2
  exit 2
fi

work=$(mktemp -d /tmp/quillport-installer-test.XXXXXX)
# No Mono or Gecko prompts, and no Linux menu entries for the shortcut in the user's home.
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
xvfb_pid=""
program_pid=""
setup_pid=""

cleanup() {
  if [[ -n $program_pid ]]; then kill -KILL "$program_pid" 2>/dev/null || true; fi
  if [[ -n $setup_pid ]]; then kill -KILL "$setup_pid" 2>/dev/null || true; fi
  if [[ -d $WINEPREFIX ]]; then wineserver -k 2>/dev/null || true; fi
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "${BASH_SOURCE[0]}")/check.sh"
die() {
  echo "FAIL: $*"
  exit 1
}

# wait_for_line PID FILE TEXT SECONDS: true once a line of FILE holds TEXT; false as soon as
# the process PID has ended without it, or after SECONDS, saying which and what it wrote. A
# first start in a fresh prefix on a busy machine can take a minute or more, hence a long bound
# that costs nothing when the line comes early.
wait_for_line() {
  local pid=$1 file=$2 text=$3 started=$SECONDS
  local deadline=$((SECONDS + $4))
  while ((SECONDS < deadline)); do
    if grep -qF -- "$text" "$file" 2>/dev/null; then
      echo "        (after $((SECONDS - started)) s)"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      grep -qF -- "$text" "$file" 2>/dev/null && return 0
      echo "        the program ended after $((SECONDS - started)) s without it"
      return 1
    fi
    sleep 0.2
  done
  echo "        not seen in $4 s; the program is still running"
  return 1
}

# shows_page PID TEXT SECONDS: true once the installer's window shows a line TEXT; false as soon
# as the installer PID has ended, or after SECONDS.
shows_page() {
  local pid=$1 text=$2 deadline=$((SECONDS + $3))
  : >"$work/page"
  while ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null; do
    wine "$window_texts" "Quillport Setup" 2>/dev/null | tr -d '\r' >"$work/page"
    grep -qxF -- "$text" "$work/page" && return 0
    sleep 0.5
  done
  echo "        not seen; the page shows:"
  sed 's/^/          /' "$work/page"
  return 1
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

refused() { ! "$@" >/dev/null 2>&1; }
accepts() { bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; }

# eventually COMMAND... SECONDS: true once COMMAND succeeds, tried every half second.
eventually() {
  local deadline=$((SECONDS + ${*: -1}))
  while ((SECONDS < deadline)); do
    "${@:1:$#-1}" && return 0
    sleep 0.5
  done
  return 1
}

# Runs the uninstaller in place (`_?=`), so its status is known.
uninstall_refused() {
  refused wine "$instdir/Uninstall.exe" /S "_?=$instdir_win" &&
    test -s "$instdir/quillport.exe" -a -e "$shortcut" &&
    wine reg query "$uninstall_key" >/dev/null 2>&1
}

win_env() { wine cmd /c echo "%$1%" | tr -d '\r'; }

# reg_value KEY NAME: the value's data as `reg query` prints it; fails when it is missing.
reg_value() {
  local out
  out=$(wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r') || return 1
  awk -v name="$2" '$1 == name { sub(/^[ \t]*[^ \t]+[ \t]+REG_[A-Z_]+[ \t]+/, ""); print; found = 1 }
                    END { exit !found }' <<<"$out"
}
reg_equals() { [[ $(reg_value "$1" "$2") == "$3" ]]; }
reg_missing() { ! reg_value "$1" "$2" >/dev/null; }
key_missing() { ! wine reg query "$1" >/dev/null 2>&1; }

echo "Preparing a Wine prefix and a display"
Xvfb -displayfd 3 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 50); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || die "Xvfb did not start"
DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY
wineboot -i >/dev/null 2>&1
wineserver -w

appdata_win=$(win_env APPDATA)
localappdata_win=$(win_env LOCALAPPDATA)
appdata=$(winepath -u "$appdata_win")
instdir_win="$localappdata_win\\Programs\\Quillport"
instdir=$(winepath -u "$instdir_win")
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Quillport.lnk"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillport'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

# The settings folder as a copy that ran before leaves it: a cached certificate, and the
# certificate service at a closed loopback port so nothing leaves the machine.
port=$(free_port)
settings="$appdata/Quillport"
mkdir -p "$settings"
openssl req -x509 -newkey rsa:2048 -nodes -days 90 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$settings/key.pem" -out "$settings/cert.pem" 2>/dev/null
printf '{"service_url":"https://127.0.0.1:%s"}' "$(free_port)" >"$settings/endpoints.json"
printf '{"tci_server_port":%s,"wsjt_server_enabled":false}' "$port" >"$settings/config.json"
cp "$settings/config.json" "$work/config.json.seeded"

echo "Opening the installer: $(basename "$setup")"
wine "$setup" >/dev/null 2>&1 &
setup_pid=$!
welcome="Welcome to Quillport Setup"
check "its first page is the welcome page" shows_page "$setup_pid" "$welcome" 120
check "the welcome page names the version" \
  grep -qF "Quillport $version for your user account" "$work/page"
if [[ -n ${QUILLPORT_SCREENSHOT_DIR:-} ]] && grep -qxF "$welcome" "$work/page"; then
  setup_window=$(xdotool search --onlyvisible --name '^Quillport Setup$' | head -n1) || true
  mkdir -p "$QUILLPORT_SCREENSHOT_DIR"
  import -window "${setup_window:-none}" "$QUILLPORT_SCREENSHOT_DIR/installer-welcome.png" ||
    echo "        no screenshot of the installer's window"
fi
# Cancel would ask whether to quit: end the process started above.
kill -TERM "$setup_pid" 2>/dev/null || true
wait "$setup_pid" 2>/dev/null || true
setup_pid=""
wineserver -w

echo "Installing silently: $(basename "$setup")"
wine "$setup" /S || die "the installer exited with status $?"
wineserver -w
check "quillport.exe installed in the per-user programs folder" test -s "$instdir/quillport.exe"
check "Uninstall.exe written beside it" test -s "$instdir/Uninstall.exe"
check "Start-menu shortcut points at the installed program" \
  grep -qaF "$instdir_win\\quillport.exe" "$shortcut"
check "DisplayName" reg_equals "$uninstall_key" DisplayName Quillport
check "DisplayVersion $version" reg_equals "$uninstall_key" DisplayVersion "$version"
check "Publisher" test -n "$(reg_value "$uninstall_key" Publisher)"
check "DisplayIcon" reg_equals "$uninstall_key" DisplayIcon "$instdir_win\\quillport.exe"
check "InstallLocation" reg_equals "$uninstall_key" InstallLocation "$instdir_win"
check "UninstallString" reg_equals "$uninstall_key" UninstallString "\"$instdir_win\\Uninstall.exe\""
check "QuietUninstallString" \
  reg_equals "$uninstall_key" QuietUninstallString "\"$instdir_win\\Uninstall.exe\" /S"
check "NoModify" reg_equals "$uninstall_key" NoModify 0x1
check "NoRepair" reg_equals "$uninstall_key" NoRepair 0x1
exe_kb=$(($(stat -c %s "$instdir/quillport.exe") / 1024))
check "EstimatedSize covers quillport.exe (${exe_kb} KB)" \
  test "$(($(reg_value "$uninstall_key" EstimatedSize)))" -ge "$exe_kb"

echo "Running the installed program"
# Marked as the old version: the upgrade below must replace it.
printf 'old version' >>"$instdir/quillport.exe"
wine "$instdir/quillport.exe" 2>"$work/stderr" >/dev/null &
program_pid=$!
listening="Quillport listening on :$port (ws:// and wss://)"
if check "it logs \"$listening\"" wait_for_line "$program_pid" "$work/stderr" "$listening" 300; then
  check "it accepts a connection on that port" accepts
  check "uninstalling while it runs is refused and removes nothing" uninstall_refused

  echo "Upgrading in place, silently, while it runs"
  check "the installer succeeds" wine "$setup" /S
  check "the running copy quit as its tray menu's Quit does" \
    wait_for_line "$program_pid" "$work/stderr" "Hub shut down" 60
  check "... and ended with status 0" wait "$program_pid"
  program_pid=""
  check "the old quillport.exe replaced" \
    test "$(tail -c 11 "$instdir/quillport.exe")" != "old version"
  check "settings kept: config.json unchanged" cmp -s "$settings/config.json" "$work/config.json.seeded"
  check "the new version started and serves on the same port" eventually accepts 300
  # taskkill without /F asks the program's windows to close: the same Quit.
  check "it quits when asked to close" wine taskkill /IM quillport.exe
  check "... and stops serving" eventually refused accepts 60
fi
if [[ -n $program_pid ]]; then
  kill -TERM "$program_pid" 2>/dev/null || true
  wait "$program_pid" 2>/dev/null || true
  program_pid=""
fi
wineserver -w

echo "Uninstalling silently"
wine reg add "$run_key" /v Quillport /t REG_SZ /d "\"$instdir_win\\quillport.exe\"" /f >/dev/null
wine "$instdir/Uninstall.exe" /S || die "the uninstaller exited with status $?"
wineserver -w  # the uninstaller runs from a copy in the temporary folder
check "program folder removed" test ! -e "$instdir"
check "Start-menu shortcut removed" test ! -e "$shortcut"
check "Uninstall key removed" key_missing "$uninstall_key"
check "run-at-login value removed" reg_missing "$run_key" Quillport
check "settings kept: config.json unchanged" cmp -s "$settings/config.json" "$work/config.json.seeded"
check "settings kept: certificate" test -s "$settings/cert.pem" -a -s "$settings/key.pem"

if ((failures == 0)); then
  echo "PASS: $checks checks"
else
  echo "FAIL: $failures of $checks checks failed"
  if [[ -s $work/stderr ]]; then
    echo "--- quillport.exe standard error ---"
    cat "$work/stderr"
  fi
  exit 1
fi
