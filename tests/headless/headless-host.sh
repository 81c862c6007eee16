#!/usr/bin/env bash
# The headless host as a process: sign-in through the developer page's exchange, pairing codes,
# devices, remove, sign-out, the control socket's permissions, a second instance refused, and
# SIGTERM; a phone (the companion) paired through `ombrel ctl approve` after the code was
# withdrawn during the question, a session with it, and its removal; no pairing link in the
# host's output when that is not a terminal. Usage: headless-host.sh OMBREL OMBREL_CLOUD
# OMBREL_COMPANION. Needs the test session's D-Bus (Secret Service) and X display; every folder is
# private to the run.
set -uo pipefail
ombrel=$1 cloud=$2 companion=$3

source "$(dirname "$0")/../lib/process-test.sh" ombrel-headless
start_dev_cloud "$cloud"
forget_signed_in_tokens

"$ombrel" --headless </dev/null >"$work/host.log" 2>&1 &
host=$!
pids+=($host)
eventually 30 host_answers || fail "the host never answered on its socket"

# The socket: folder 0700, socket 0600.
expect "socket folder mode" "$(stat -c %a "$XDG_RUNTIME_DIR/ombrel")" 700
expect "socket mode" "$(stat -c %a "$XDG_RUNTIME_DIR/ombrel/control.sock")" 600

# One instance per user.
"$ombrel" --headless </dev/null >"$work/second.out" 2>&1
second=$?
[[ $second != 0 ]] || fail "a second instance exited 0"
grep -q "already running" "$work/second.out" || fail "the second instance did not say one runs"
kill -0 "$host" 2>/dev/null || fail "the first instance died when a second started"

expect "phase before sign-in" "$(ctl status | member phase)" signedOut
ctl pair >/dev/null
expect "pair while signed out" $? 1

# The developer sign-in: the run's answer carries the URL it would have opened, the wait its
# outcome.
out=$(ctl sign-in --dev-email dev@localhost)
expect "sign-in exit" $? 0
echo "$out" | head -n1 | grep -q "\"url\":\"$base/dev/authorize?" || fail "sign-in URL: $out"
echo "$out" | tail -n1 | grep -q '"ok":true' || fail "sign-in outcome: $out"
expect "phase after sign-in" "$(ctl status | member phase)" ready
online() { [[ "$(ctl status | member signalingState)" == online ]]; }
eventually 60 online || fail "the host did not come online"
ctl sign-in --dev-email dev@localhost >/dev/null
expect "a second sign-in" $? 1

# Pairing: the link comes at once, the waiting pair hears that the code was withdrawn, and the
# pairing question's verbs are refused while nobody asks.
ctl pair >"$work/pair.out" 2>&1 &
pair=$!
pids+=($pair)
has_link() { grep -q '"link":"ombrel://pair?v=1&mac=' "$work/pair.out"; }
eventually 30 has_link || fail "pair printed no link: $(cat "$work/pair.out")"
for verb in approve deny disconnect; do
  ctl $verb >/dev/null
  expect "$verb with nothing to answer" $? 1
done
ctl cancel >/dev/null || fail "cancel was refused"
wait "$pair"
expect "the waiting pair after cancel" $? 1
tail -n1 "$work/pair.out" | grep -q '"ok":false' || fail "pair outcome: $(cat "$work/pair.out")"

# Devices: this Mac is on the account, online; a device that is not there cannot be removed.
devices=$(ctl devices)
echo "$devices" | grep -q '"paired":\[\]' || fail "paired devices: $devices"
echo "$devices" | grep -q '"kind":"mac","online":true' || fail "account devices: $devices"
ctl remove no-such-device >/dev/null
expect "remove of an unknown device" $? 1

# A phone on the same account pairs from the link once the user approves through ctl, although
# the code was withdrawn while the question was open: the answer still goes out, and the waiting
# pair reports it.
phone() { "$companion" --profile "$work/phone" --server "$base" "$@"; }
phone sign-in --dev-email dev@localhost --name "Test Phone" >"$work/phone.log" 2>&1 ||
  fail "the phone did not sign in: $(cat "$work/phone.log")"
pair_phone_through_approve cancel
wait "$pair"
expect "the waiting pair after cancel then approve" $? 0
tail -n1 "$work/pair.out" | grep -q '"message":"Paired with Test Phone."' ||
  fail "pair outcome: $(cat "$work/pair.out")"
devices=$(ctl devices)
echo "$devices" | grep -q '"paired":\[{[^]]*"name":"Test Phone"' || fail "paired devices: $devices"
phone_id=$(echo "$devices" | grep -o '"paired":\[{"id":"[^"]*"' | sed -e 's/.*"id":"//' -e 's/"$//')

# A session: the phone sees the display and ends after its first frame.
phone connect --frames 1 --save "$work/frame.png" --loopback-only --json >>"$work/phone.log" 2>&1
expect "the phone's session" $? 0
[[ -s "$work/frame.png" ]] || fail "the phone saved no frame"
grep -q '"hello"' "$work/phone.log" || fail "the phone heard no hello: $(cat "$work/phone.log")"

out=$(ctl remove "$phone_id" 2>&1) || fail "removing the paired phone ($phone_id) was refused: $out"
ctl devices | grep -q '"paired":\[\]' || fail "the phone is still paired: $(ctl devices)"

# Settings verbs answer with the status they leave behind, and it holds afterwards.
while IFS='|' read -r verb field value; do
  answer=$(ctl $verb) || fail "$verb was refused: $answer"
  expect "$field after ctl $verb (answer)" "$(echo "$answer" | member "$field")" "$value"
  expect "$field after ctl $verb (status)" "$(ctl status | member "$field")" "$value"
done <<'CASES'
pause|paused|true
pause|signalingState|offline
stay-awake off|stayAwake|false
stay-awake on|stayAwake|true
resume|paused|false
CASES
eventually 60 online || fail "the host did not come back online after resume"

ctl sign-out >/dev/null || fail "sign-out was refused"
expect "phase after sign-out" "$(ctl status | member phase)" signedOut

kill -TERM "$host"
wait "$host"
expect "exit status after SIGTERM" $? 0

# Standard output went to a file, as a user unit's goes to the journal: the one-time links (with
# their secrets) and QR codes went only to whoever ran `ctl pair`.
grep -q "Pairing code offered" "$work/host.log" || fail "the host never mentioned a code"
if grep -q -e "ombrel://pair" -e "▀" -e "▄" "$work/host.log"; then
  fail "the host wrote a pairing link or QR code to a file"
fi
[[ -e "$XDG_RUNTIME_DIR/ombrel/control.sock" ]] && fail "the socket outlived the host"

if ((failures > 0)); then
  echo "--- host log" >&2
  cat "$work/host.log" >&2
  echo "--- phone log" >&2
  cat "$work/phone.log" >&2 2>/dev/null
  exit 1
fi
echo "headless host: all checks passed"
