#!/usr/bin/env bash
# Runs Brackenlow Client against a demo world on this machine: installs what is missing,
# builds, starts the maker's services, a NAS (web endpoint, tunnel agent, Samba with a few
# shares), a STUN server and the relay server on loopback, then the client configured for
# them. Sign-in takes the direct (hole-punched) route within a few seconds.
# Ctrl-C stops everything; the client unmounts its drives on the way out.
# Run as root (Samba accounts and FUSE mounts). Use --browser to get the page in a browser
# instead of a window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target brackenlow-client brackenlow-demo-world

work=$(mktemp -d)
world_pid=""
cleanup() {
  [ -n "${client_pid:-}" ] && kill -TERM "$client_pid" 2>/dev/null && wait "$client_pid" 2>/dev/null || true
  [ -n "$world_pid" ] && kill -TERM "$world_pid" 2>/dev/null && wait "$world_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$build/testbed/world/brackenlow-demo-world" "$work/env" &
world_pid=$!
for _ in $(seq 1 120); do
  [ -s "$work/env" ] && break
  kill -0 "$world_pid" 2>/dev/null || { echo "the demo world did not start" >&2; exit 1; }
  sleep 0.5
done
[ -s "$work/env" ] || { echo "the demo world did not start in time" >&2; exit 1; }
# shellcheck disable=SC1091
source "$work/env"
echo "Starting Brackenlow Client. Type the NAS ID, then sign in with the account above."
"$build/app/brackenlow-client" "$@" &
client_pid=$!
wait "$client_pid"
