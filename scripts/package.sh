#!/usr/bin/env bash
# The Debian package as a user gets it: builds it from a built tree (cpack), checks it with
# lintian, desktop-file-validate and appstreamcli, installs it with apt-get, starts the
# installed program (--version, its window under Xvfb, then the browser shell against the
# demo world), and removes it again. Screenshots of the installed program land in the build
# folder (package-window.png, package-page.png).
# Usage: scripts/package.sh [build folder]. Installing needs root; without it those steps
# are skipped and said so. Ends with "package: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-${BUILD_DIR:-build}}" && pwd)
work=$(mktemp -d)
pids=()
installed=0
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq brackenlow-client >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@" >"$work/check.log" 2>&1; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
    tail -n 40 "$work/check.log" >&2
  fi
}
finish() {
  echo "package: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit $?
}
# Polls `cmd` every 0.2 s for at most `seconds`.
wait_for() {
  local seconds=$1
  shift
  local i
  for ((i = 0; i < seconds * 5; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

version=$(sed -n 's/^BRACKENLOW_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || version=$("$build/app/brackenlow-client" --version | awk '{print $3}')
rm -f "$build"/brackenlow-client_*.deb "$build"/brackenlow-client-dbgsym_*.ddeb
check "the package builds (cpack)" bash -c 'cd "$1" && timeout 240 cpack -G DEB' _ "$build"
deb=$(ls "$build"/brackenlow-client_*_*.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ]; then
  failed=$((failed + 1))
  echo "FAILED: no package in $build" >&2
  finish
fi
echo "package: $(basename "$deb") ($(du -h "$deb" | cut -f1))"
check "the package carries the version" bash -c '[ "$(dpkg-deb -f "$1" Version)" = "$2" ]' _ "$deb" "$version"
check "the package declares what its binaries link" \
  bash -c 'dpkg-deb -f "$1" Depends | grep -q "libgtk-3-0" && dpkg-deb -f "$1" Depends | grep -q "libc6"' _ "$deb"
check "the debug symbols are split off" bash -c 'ls "$1"/brackenlow-client-dbgsym_*.ddeb >/dev/null' _ "$build"

if command -v lintian >/dev/null; then
  check "lintian finds no error" timeout 240 lintian --fail-on error --no-tag-display-limit "$deb"
else
  check "lintian is installed" false
fi
mkdir -p "$work/tree"
dpkg-deb -x "$deb" "$work/tree"
check "desktop-file-validate" desktop-file-validate "$work/tree/usr/share/applications/brackenlow-client.desktop"
check "appstreamcli validate" appstreamcli validate --no-net "$work/tree/usr/share/metainfo/com.brackenlow.client.metainfo.xml"

if [ "$(id -u)" -ne 0 ]; then
  echo "package: installing needs root; the install steps are skipped"
  finish
fi
if dpkg-query -W -f='${Status}' brackenlow-client 2>/dev/null | grep -q 'install ok installed'; then
  check "no brackenlow-client is installed before the test" false
  finish
fi
installed=1
check "apt-get installs the package" \
  env DEBIAN_FRONTEND=noninteractive timeout 180 apt-get install -y -qq --no-install-recommends "$deb"
check "the installed program answers --version" \
  bash -c '[ "$(/usr/bin/brackenlow-client --version)" = "Brackenlow Client $1" ]' _ "$version"
check "the installed desktop entry starts a program on the PATH" \
  bash -c 'command -v "$(sed -n "s/^Exec=\([^ ]*\).*/\1/p" /usr/share/applications/brackenlow-client.desktop)"'
check "the icon is in the hicolor theme" test -f /usr/share/icons/hicolor/48x48/apps/brackenlow-client.png
check "the manual page is installed" bash -c 'man -w brackenlow-client | grep -q brackenlow-client.1'

# A home, a private session bus and no keyring of the machine's for every run below.
run_env() {
  local name=$1
  shift
  mkdir -p "$work/$name/home" "$work/$name/bin"
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/opened"\n' "$work/$name" >"$work/$name/bin/xdg-open"
  chmod 755 "$work/$name/bin/xdg-open"
  # exec: started in the background, the program itself is the job that is stopped and waited for.
  exec env -i PATH="$work/$name/bin:/usr/bin:/bin" HOME="$work/$name/home" LANG=C.UTF-8 \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/$name/no-session-bus" NO_AT_BRIDGE=1 "$@"
}
# Whether a window titled "Brackenlow Client" is mapped on display $1.
window_shown() {
  local id
  for id in $(xwininfo -display "$1" -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Brackenlow Client".*/\1/p'); do
    xwininfo -display "$1" -id "$id" 2>/dev/null | grep -q IsViewable && return 0
  done
  return 1
}

# The installed program's window under Xvfb, and a screenshot of it.
if command -v Xvfb >/dev/null && command -v xwd >/dev/null; then
  # A display number of Xvfb's own choosing, so that no other X server is disturbed.
  Xvfb -displayfd 3 -screen 0 800x700x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=("$!")
  if wait_for 20 test -s "$work/display"; then
    display=":$(head -n 1 "$work/display")"
    run_env window env DISPLAY="$display" /usr/bin/brackenlow-client >"$work/window.out" 2>"$work/window.err" &
    win=$!
    pids+=("$win")
    check "the installed program opens its window" wait_for 60 window_shown "$display"
    # The page draws within moments of the window's mapping: a picture of what a user sees.
    sleep 3
    if xwd -display "$display" -root -silent >"$work/window.xwd" 2>/dev/null &&
      xwdtopnm "$work/window.xwd" 2>/dev/null | pnmtopng >"$build/package-window.png" 2>/dev/null; then
      echo "package: screenshot $build/package-window.png"
    fi
    kill -TERM "$win" 2>/dev/null
    check "the window's program ends cleanly" wait_for 30 bash -c '! kill -0 "$1" 2>/dev/null' _ "$win"
    wait "$win"
    check "the window's program exits 0" test $? -eq 0
    check "the window logs no GTK, Gdk or GLib warning" \
      bash -c '! grep -E "(Gtk|Gdk|GLib|GLib-GObject|GLib-GIO)-(CRITICAL|WARNING)" "$1"' _ "$work/window.err"
  else
    check "Xvfb starts" false
  fi
fi

# The browser shell against the demo world: the page answers through the installed program.
world=$build/testbed/world/brackenlow-demo-world
if [ -x "$world" ]; then
  "$world" "$work/world.env" >"$work/world.log" 2>&1 &
  pids+=("$!")
  if check "the demo world starts" wait_for 120 test -s "$work/world.env"; then
    # shellcheck disable=SC1091
    mapfile -t world_env < <(sed -n "s/^export \([A-Z0-9_]*\)='\(.*\)'$/\1=\2/p" "$work/world.env")
    run_env browser env "${world_env[@]}" /usr/bin/brackenlow-client --browser >"$work/browser.out" 2>"$work/browser.err" &
    br=$!
    pids+=("$br")
    check "the installed browser shell announces its page" \
      wait_for 60 grep -q "Brackenlow Client is open at file:///" "$work/browser.out"
    page=$(sed -n 's|^Brackenlow Client is open at file://||p' "$work/browser.out" | head -n 1)
    check "the launch page leads to the program's page" grep -q 'url=http://127.0.0.1:' "$page"
    # Through the launch page, as a user's browser goes: the secret stays off command lines.
    if [ -f "$page" ] && command -v chromium >/dev/null; then
      check "the page is served and drawn" timeout 90 chromium --headless=new --no-sandbox --disable-gpu \
        --no-first-run --user-data-dir="$work/chromium" --window-size=580,640 --virtual-time-budget=5000 \
        --screenshot="$build/package-page.png" "file://$page"
      [ -s "$build/package-page.png" ] && echo "package: screenshot $build/package-page.png"
    fi
    kill -TERM "$br" 2>/dev/null
    check "the browser shell ends cleanly" wait_for 30 bash -c '! kill -0 "$1" 2>/dev/null' _ "$br"
    wait "$br"
    check "the browser shell exits 0" test $? -eq 0
  fi
fi

installed=0
check "apt-get removes the package" env DEBIAN_FRONTEND=noninteractive timeout 120 apt-get remove -y -qq brackenlow-client
check "nothing of the program is left" bash -c '[ ! -e /usr/bin/brackenlow-client ] && [ ! -e /usr/share/applications/brackenlow-client.desktop ]'
finish
