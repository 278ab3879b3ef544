#!/usr/bin/env bash
# Runs a command with the services the tests need: an X server (Xvfb) with
# openbox, and a D-Bus session with an unlocked Secret Service. Everything
# started here is stopped when the command ends.
set -euo pipefail

if [ -z "${TESSARYN_SERVICES_UP:-}" ]; then
  export TESSARYN_SERVICES_UP=1
  exec dbus-run-session -- "$0" "$@"
fi

pids=()
# In /tmp, not TMPDIR: the keyring's control socket goes in here, and a
# socket's path must fit in 108 bytes however deep the checkout lies.
keyring_home="$(mktemp -d /tmp/tessaryn-services.XXXXXX)"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$keyring_home"
}
trap cleanup EXIT

# Secret Service, unlocked with an empty password. Its keyrings live in a
# folder of this run only; an empty stdin would not create the login keyring
# (the daemon then asks a prompter, which has no display), an empty line does.
# Its control socket goes there too: without XDG_RUNTIME_DIR it would go into
# ~/.cache, which a fresh account does not have yet.
mkdir -p "$keyring_home/cache"
eval "$(printf '\n' | XDG_DATA_HOME="$keyring_home" XDG_CACHE_HOME="$keyring_home/cache" gnome-keyring-daemon --unlock --components=secrets)" || true
export GNOME_KEYRING_CONTROL
if [ -n "${GNOME_KEYRING_PID:-}" ]; then pids+=("$GNOME_KEYRING_PID"); fi

# A display of our own. Xvfb picks the free number itself and says it once
# it takes connections (looking at /tmp for a free number let two runs share
# a server). Starts take turns under one lock in /tmp, shared with the test
# programs' own servers: two trying one number at once can leave one without
# its socket file.
exec 8>>/tmp/.tessaryn-xvfb-start.lock
flock 8
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$keyring_home/display" 8>&- >/dev/null 2>&1 &
pids+=("$!")
display=""
for _ in $(seq 1 200); do
  display="$(head -n 1 "$keyring_home/display" 2>/dev/null || true)"
  [ -n "$display" ] && break
  if ! kill -0 "${pids[-1]}" 2>/dev/null; then echo "with-services: Xvfb did not start" >&2; exit 1; fi
  sleep 0.05
done
exec 8>&-
if [ -z "$display" ]; then echo "with-services: Xvfb gave no display" >&2; exit 1; fi
export DISPLAY=":$display"
openbox >/dev/null 2>&1 &
pids+=("$!")

set +e
"$@"
rc=$?
set -e
exit "$rc"
