#!/usr/bin/env bash
# Installs the built tree into a temporary folder (DESTDIR, prefix /usr) and checks what
# landed: the program through its link, its window module beside it, the desktop entry,
# icons, metainfo, manual page, copyright and changelog, each with the desktop's own validator where one is
# installed. Usage: install_test.sh <build folder> <version>
set -euo pipefail
build=$1
version=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" --prefix /usr >"$dest.log" 2>&1 || { cat "$dest.log"; rm -f "$dest.log"; exit 1; }
rm -f "$dest.log"
root=$dest/usr
passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAILED: $what" >&2
    failed=$((failed + 1))
  fi
}
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $3*256+$4 "x" $7*256+$8}'; }

program=$(readlink -f "$root/bin/brackenlow-client" || true)
check "the program is on the PATH through a link" test -L "$root/bin/brackenlow-client" -a -x "$program"
check "the link is relative" bash -c '[[ "$(readlink "$1")" != /* ]]' _ "$root/bin/brackenlow-client"
check "the window module is beside the program" test -f "$(dirname "$program")/libbrackenlow-shell-gtk.so"
check "the installed program answers --version" \
  bash -c '[ "$("$1" --version)" = "Brackenlow Client $2" ]' _ "$root/bin/brackenlow-client" "$version"
desktop=$root/share/applications/brackenlow-client.desktop
check "desktop entry" test -f "$desktop"
check "desktop entry names the icon and the window class" \
  bash -c 'grep -qx "Icon=brackenlow-client" "$1" && grep -qx "StartupWMClass=brackenlow-client" "$1" && grep -qx "Exec=brackenlow-client" "$1"' _ "$desktop"
check "scalable icon" test -f "$root/share/icons/hicolor/scalable/apps/brackenlow-client.svg"
for size in 16 24 32 48 64 128 256 512; do
  png=$root/share/icons/hicolor/${size}x${size}/apps/brackenlow-client.png
  check "icon ${size}x${size}" bash -c '[ -f "$1" ] && [ "$2" = "$3x$3" ]' _ "$png" "$(png_size "$png" 2>/dev/null)" "$size"
done
metainfo=$root/share/metainfo/com.brackenlow.client.metainfo.xml
check "metainfo carries the version" grep -q "release version=\"$version\"" "$metainfo"
man=$root/share/man/man1/brackenlow-client.1.gz
check "manual page, compressed" bash -c 'gzip -t "$1"' _ "$man"
check "manual page documents the options" bash -c 'for o in autostart browser help version; do zcat "$1" | grep -q -- "-$o" || exit 1; done' _ "$man"
check "copyright and changelog" bash -c 'test -f "$1/copyright" && gzip -t "$1/changelog.gz"' _ "$root/share/doc/brackenlow-client"
if command -v desktop-file-validate >/dev/null; then
  check "desktop-file-validate" desktop-file-validate "$desktop"
fi
if command -v appstreamcli >/dev/null; then
  check "appstreamcli validate" appstreamcli validate --no-net --pedantic "$metainfo"
fi
if command -v groff >/dev/null; then
  check "the manual page formats without warnings" \
    bash -c '[ -z "$(zcat "$1" | groff -man -ww -z -Tutf8 2>&1)" ]' _ "$man"
fi
echo "packaging: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
