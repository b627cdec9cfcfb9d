#!/bin/sh
# Runs the creds tests against a real Secret Service: a private D-Bus session with an unlocked
# keyring daemon, all under a throwaway home folder. Usage: secret_service_test.sh CREDS_TEST
set -eu
test_bin=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/creds-secret-XXXXXX")
trap 'rm -rf "$root"' EXIT
export HOME="$root/home" XDG_DATA_HOME="$root/home/data" XDG_CACHE_HOME="$root/home/cache" \
  XDG_RUNTIME_DIR="$root/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  eval "$(printf keyring | gnome-keyring-daemon --unlock --components=secrets)"
  BRACKENLOW_TEST_SECRET_SERVICE=1 "$1"' sh "$test_bin"
