#!/usr/bin/env bash
# Runs Brackenlow Client against a demo world on this machine: installs what is missing,
# builds, starts the maker's services, a NAS (web endpoint, tunnel agent, Samba with a few
# shares), a STUN server and the relay server on loopback, then the client configured for
# them. Sign-in takes the direct (hole-punched) route within a few seconds.
# Ctrl-C stops everything; the client unmounts its drives on the way out.
#
# The demo world needs root (Samba accounts). Started through sudo, the world runs as root
# and the client as the user who called sudo, so the drives show in that user's file
# manager under ~/Brackenlow. The client keeps its settings, session, keys and copies in a
# folder of its own for the run, removed at the end, and takes no part of the desktop's
# keyring; of ~/Brackenlow it removes at the end exactly the empty folders it made.
# Use --browser to get the page in a browser instead of a window.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    echo "The demo NAS needs root; asking sudo (the client itself will run as $(id -un))."
    exec sudo bash "$self" "$@"
  fi
  echo "Run the demo as root, or through sudo from your own account." >&2
  exit 1
fi
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target brackenlow-client brackenlow-demo-world

# Who the client runs as: the user who called sudo, else root.
user=root
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] && id -u "$SUDO_USER" >/dev/null 2>&1; then
  user=$SUDO_USER
fi
uid=$(id -u "$user")
gid=$(id -g "$user")
home=$(getent passwd "$user" | cut -d: -f6)
as_user() { setpriv --reuid="$uid" --regid="$gid" --init-groups -- "$@"; }

work=$(mktemp -d)
# The client's own folders for this run, owned by the user it runs as.
client_dir=$(mktemp -d "${TMPDIR:-/tmp}/brackenlow-demo-client.XXXXXX")
chown "$uid:$gid" "$client_dir"
# What of ~/Brackenlow was there before, so that only what the run made is removed.
drives_dir=$home/Brackenlow
drives_dir_was_there=0
[ -e "$drives_dir" ] && drives_dir_was_there=1
before=$work/drives-before
if [ -d "$drives_dir" ]; then ls -A "$drives_dir" >"$before"; else : >"$before"; fi

world_pid=""
client_pid=""
cleanup() {
  if [ -n "$client_pid" ]; then
    kill -TERM "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
  fi
  if [ -n "$world_pid" ]; then
    kill -TERM "$world_pid" 2>/dev/null || true
    wait "$world_pid" 2>/dev/null || true
  fi
  # Only empty folders, and only those the run made: rmdir never removes content, and
  # leaves a folder that something is still mounted on.
  if [ -d "$drives_dir" ]; then
    while IFS= read -r -d '' d; do
      grep -qxF -- "$(basename "$d")" "$before" || rmdir -- "$d" 2>/dev/null || true
    done < <(find "$drives_dir" -mindepth 1 -maxdepth 1 -type d -print0)
    [ "$drives_dir_was_there" = 1 ] || rmdir -- "$drives_dir" 2>/dev/null || true
  fi
  rm -rf "$client_dir" "$work"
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
# The client reads the demo's certificate authority as the user it runs as.
chmod a+r "$BRACKENLOW_CA_FILE"
chmod a+x "$(dirname "$BRACKENLOW_CA_FILE")"

if [ "$user" = root ]; then
  cat <<'EOF'
The client runs as root here: the demo was started by root itself, not through sudo from a
user account. That is why the page's first line says Brackenlow is running as root and
asks you to close it; for this demo you may ignore it. Run "sudo bash scripts/demo.sh"
from your own account to have the client run as you, with the drives in your file manager.
EOF
fi
echo "Starting Brackenlow Client as $user; its drives appear in $drives_dir."
echo "Type the NAS ID, then sign in with the account above. Ctrl-C here ends the demo."

env_args=(
  HOME="$home" USER="$user" LOGNAME="$user" PATH="/usr/local/bin:/usr/bin:/bin"
  # Settings, session, install ID, sealing key, autostart entry and copies: the run's own.
  XDG_CONFIG_HOME="$client_dir/config" XDG_DATA_HOME="$client_dir/data"
  XDG_CACHE_HOME="$client_dir/cache" XDG_STATE_HOME="$client_dir/state" TMPDIR="$client_dir/tmp"
  # No desktop keyring: a bus that does not answer keeps the sealing key in the run's folder.
  DBUS_SESSION_BUS_ADDRESS="unix:path=$client_dir/no-session-bus" NO_AT_BRIDGE=1
)
# The demo world's addresses (the "export NAME=..." lines it wrote).
while IFS= read -r line; do
  name=${line#export }
  name=${name%%=*}
  env_args+=("$name=${!name}")
done <"$work/env"
for v in DISPLAY XAUTHORITY WAYLAND_DISPLAY BRACKENLOW_SHELL LANG LC_ALL; do
  [ -n "${!v:-}" ] && env_args+=("$v=${!v}")
done
[ -d "/run/user/$uid" ] && env_args+=(XDG_RUNTIME_DIR="/run/user/$uid")
as_user mkdir -p "$client_dir/config" "$client_dir/data" "$client_dir/cache" "$client_dir/state" "$client_dir/tmp"
as_user env -i "${env_args[@]}" "$build/app/brackenlow-client" "$@" &
client_pid=$!
status=0
wait "$client_pid" || status=$?
client_pid=""
exit "$status"
