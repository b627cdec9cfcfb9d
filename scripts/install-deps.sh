#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Usage: scripts/install-deps.sh [--with-windows]
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

pkgs=(
  # build
  cmake ninja-build g++ pkg-config
  # fuzz build (scripts/fuzz.sh): clang with libFuzzer and the sanitizer runtimes
  clang-16 libfuzzer-16-dev libclang-rt-16-dev
  # ThreadSanitizer build of the tunnel and app tests (scripts/tsan.sh): GCC's runtime
  libtsan2
  # libraries
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libsmbclient-dev libfuse3-dev fuse3
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcpp-httplib-dev libsecret-1-dev libsnappy-dev libspdlog-dev libfmt-dev libcli11-dev
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev
  samba smbclient coturn openssl curl ca-certificates
  tinyproxy
  fio stress-ng
  golang-go golang-github-lucas-clemente-quic-go-dev
  microsocks
  iproute2 nftables xvfb xauth dbus-x11 gnome-keyring
  chromium
  librsvg2-bin
  # the installed tree's checks (packaging/install_test.sh) and the package's (scripts/package.sh)
  desktop-file-utils appstream groff-base lintian x11-apps x11-utils netpbm
  fonts-inter
)
# Node.js with npm comes from the machine (its nodejs package carries npm); install it only when absent.
command -v npm >/dev/null || pkgs+=(nodejs npm)
if [[ "${1:-}" == "--with-windows" ]]; then
  pkgs+=(g++-mingw-w64-x86-64-posix googletest wine64)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq || apt-get update
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
