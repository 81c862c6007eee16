#!/usr/bin/env bash
# The headless host on keyrings that cannot store, each a gnome-keyring of its own on a private
# D-Bus session (never the test session's keyring):
# - no default collection and no display: the file store takes over, one log line says why, and
#   sign-in, identity and tokens then live there across a restart;
# - a locked collection whose unlock prompt shows on the X display: the control socket answers
#   while the prompt waits, the file store takes over when nobody answers it, and a quit signal
#   during the wait ends the host;
# - a collection locked after the start, with no display to prompt on: the sign-in, whose tokens
#   cannot be stored, fails with the keychain's error.
# Usage: keychain-fallback.sh OMBREL OMBREL_CLOUD. Needs the test run's X display.
set -uo pipefail
ombrel=$1 cloud=$2

source "$(dirname "$0")/../lib/process-test.sh" ombrel-keychain
start_dev_cloud "$cloud"
export OMBREL_LOG_STDERR=1
# A host that never answers fails the checks instead of holding them (ctl itself waits for ever).
ctl() { timeout 20 "$ombrel" ctl "$@" --json; }
host_answers() {
  ctl status >/dev/null 2>&1
  local status=$?
  [[ $status != 2 && $status != 124 ]]
}
settings=$XDG_CONFIG_HOME/Ombrel/settings.json
display=${DISPLAY:-}
[[ -n $display ]] || { echo "needs an X display (DISPLAY)"; exit 1; }
unset DISPLAY

# start_keyring NAME [unlocked] [display]: a private bus and a gnome-keyring in $work/NAME, with
# the login collection made and unlocked when asked, and prompts shown on the display when asked;
# sets `bus`.
start_keyring() {
  local home=$work/$1 out
  mkdir -p "$home/runtime"
  chmod 700 "$home/runtime"
  local env=(env HOME="$home" XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/data")
  [[ ${3:-} == display ]] && env+=(DISPLAY="$display")
  out=$("${env[@]}" dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 \
    --address="unix:path=$home/runtime/bus") || { echo "dbus-daemon did not start"; exit 1; }
  bus=$(echo "$out" | sed -n 1p)
  pids+=("$(echo "$out" | sed -n 2p)")
  if [[ ${2:-} == unlocked ]]; then
    printf 'ombrel-test' | "${env[@]}" DBUS_SESSION_BUS_ADDRESS="$bus" \
      gnome-keyring-daemon --unlock --components=secrets --foreground >"$home/keyring.log" 2>&1 &
  else
    "${env[@]}" DBUS_SESSION_BUS_ADDRESS="$bus" \
      gnome-keyring-daemon --components=secrets --foreground </dev/null >"$home/keyring.log" 2>&1 &
  fi
  pids+=($!)
  eventually 20 keyring_up || { cat "$home/keyring.log"; exit 1; }
}
keyring_up() {
  dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'true'
}
lock_login_collection() {
  dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login \
    >/dev/null || fail "the login collection could not be locked"
}

# start_host LOG [display]: the headless host on the current bus, with a data folder of its own.
start_host() {
  local env=(env DBUS_SESSION_BUS_ADDRESS="$bus" XDG_DATA_HOME="$data")
  [[ ${2:-} == display ]] && env+=(DISPLAY="$display")
  "${env[@]}" "$ombrel" --headless </dev/null >"$work/$1" 2>&1 &
  host=$!
  pids+=($host)
}
gone() { ! kill -0 "$host" 2>/dev/null; }
# stop_host: SIGTERM, and whether the host went within 15 s (it is killed if not).
stop_host() {
  kill -TERM "$host" 2>/dev/null
  eventually 15 gone
  local stopped=$?
  ((stopped == 0)) || kill -KILL "$host" 2>/dev/null
  wait "$host" 2>/dev/null
  return $stopped
}
started() { ctl status >/dev/null 2>&1; }
backend_line() { grep -o 'keychain backend: .*' "$work/$1"; }

# No default collection, no display.
data=$work/data-fresh
start_keyring fresh
start_host fresh.log
eventually 30 started || fail "the host did not start: $(cat "$work/fresh.log")"
expect "the backend" "$(backend_line fresh.log)" \
  "keychain backend: file store in $data/Ombrel/keychain (the Secret Service cannot store items: it has no default collection)"
expect "backend lines" "$(grep -c 'keychain backend' "$work/fresh.log")" 1
[[ -n $(ls -A "$data/Ombrel/keychain" 2>/dev/null) ]] || fail "the identity is not in the file store"
id=$(ctl status | member deviceId)
out=$(ctl sign-in --dev-email dev@localhost)
expect "sign-in exit" $? 0
echo "$out" | tail -n1 | grep -q '"ok":true' || fail "sign-in outcome: $out"
stop_host || fail "the host did not stop"
start_host fresh-again.log
eventually 30 started || fail "the host did not start again: $(cat "$work/fresh-again.log")"
expect "the identity after a restart" "$(ctl status | member deviceId)" "$id"
expect "the phase after a restart" "$(ctl status | member phase)" ready
stop_host || fail "the host did not stop"

# A locked collection whose prompt shows on the display and waits for somebody.
data=$work/data-prompt
start_keyring prompt unlocked display
lock_login_collection
sed -i 's/}$/,"keychainPromptSeconds":6}/' "$settings"
start_host prompt.log display
eventually 30 host_answers || fail "the socket did not answer"
out=$(ctl status)
expect "status while the prompt waits" $? 1
echo "$out" | grep -q 'The host is starting.' || fail "status while the prompt waits: $out"
eventually 60 started || fail "the host did not start after the prompt: $(cat "$work/prompt.log")"
expect "the backend after the prompt" "$(backend_line prompt.log)" \
  "keychain backend: file store in $data/Ombrel/keychain (the Secret Service cannot store items: its default collection is locked and nobody unlocked it in time)"
expect "the phase after the prompt" "$(ctl status | member phase)" signedOut
stop_host || fail "the host did not stop"
# A quit signal while the prompt waits (for its default minute) ends the host.
sed -i 's/,"keychainPromptSeconds":6}$/}/' "$settings"
start_host prompt-quit.log display
eventually 30 host_answers || fail "the socket did not answer"
out=$(ctl status)
echo "$out" | grep -q 'The host is starting.' || fail "the host was not waiting on the prompt: $out"
stop_host || fail "the host did not stop while the prompt waited"

# A collection locked after the start, without a display to ask on: the sign-in fails.
data=$work/data-locked
start_keyring locked unlocked
start_host locked.log
eventually 30 started || fail "the host did not start: $(cat "$work/locked.log")"
expect "the backend" "$(backend_line locked.log)" "keychain backend: Secret Service"
lock_login_collection
out=$(ctl sign-in --dev-email dev@localhost)
expect "sign-in with the tokens refused" $? 1
echo "$out" | tail -n1 | grep -q '"message":"KeychainError(status: -' ||
  fail "sign-in outcome: $out"
expect "the phase after the refused sign-in" "$(ctl status | member phase)" signedOut
stop_host || fail "the host did not stop"

if ((failures > 0)); then
  for log in "$work"/*.log; do echo "--- $log"; tail -n 20 "$log"; done
  exit 1
fi
echo "keychain fallback: all checks passed"
