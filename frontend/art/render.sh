#!/usr/bin/env bash
# Renders the page's pictures and the application icon from the SVG sources beside this script.
# Needs rsvg-convert (Debian: librsvg2-bin) and the Inter font (Debian: fonts-inter).
#   banner.png      1040 x 220   the header picture
#   banner-mac.png  1040 x 256   the same, 36 pixels taller, for a window whose title bar lies over it
#   icon.png         256 x 256   the product's icon
#   ../appicon.png   512 x 512   the application icon (window, tray), not one of the page's files
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dist="$here/../dist"
command -v rsvg-convert >/dev/null || { echo "rsvg-convert is missing (apt-get install librsvg2-bin)" >&2; exit 1; }
fc-list | grep -q '/Inter-' || { echo "the Inter font is missing (apt-get install fonts-inter)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The macOS banner: the same drawing, 36 pixels taller, its content moved down by that much.
sed -e 's/height="220" viewBox="0 0 1040 220"/height="256" viewBox="0 0 1040 256"/' \
    -e 's/<rect id="bg" width="1040" height="220"/<rect id="bg" width="1040" height="256"/' \
    -e 's/<rect id="bg-glow" width="1040" height="220"/<rect id="bg-glow" width="1040" height="256"/' \
    -e 's/<g id="contours" /<g id="contours" transform="translate(0 36)" /' \
    -e 's/<g id="content">/<g id="content" transform="translate(0 36)">/' \
    "$here/banner.svg" > "$tmp/banner-mac.svg"
grep -q 'viewBox="0 0 1040 256"' "$tmp/banner-mac.svg" || { echo "banner.svg no longer fits the macOS rewrite" >&2; exit 1; }

rsvg-convert -w 1040 -h 220 -o "$dist/banner.png" "$here/banner.svg"
rsvg-convert -w 1040 -h 256 -o "$dist/banner-mac.png" "$tmp/banner-mac.svg"
rsvg-convert -w 256 -h 256 -o "$dist/icon.png" "$here/icon.svg"
rsvg-convert -w 512 -h 512 -o "$here/../appicon.png" "$here/icon.svg"
echo "rendered banner.png, banner-mac.png, icon.png and appicon.png"
