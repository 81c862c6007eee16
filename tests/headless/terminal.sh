#!/usr/bin/env bash
# The headless host on a terminal, as a person runs it: `ombrel --headless &` from a shell with
# job control on a pseudo-terminal (util-linux's `script`), in a login without XDG_RUNTIME_DIR.
# In the background a key stroke must not stop it; brought to the foreground it takes the answer
# to the pairing question typed on the terminal. The terminal shows the link and QR code, and a
# phone's name only without its control characters. Usage: terminal.sh OMBREL OMBREL_CLOUD
# OMBREL_COMPANION. Needs the test session's D-Bus (Secret Service) and X display.
set -uo pipefail
ombrel=$1 cloud=$2 companion=$3

source "$(dirname "$0")/../lib/process-test.sh" ombrel-terminal
start_dev_cloud "$cloud"

# The host and `ombrel ctl` must find the same replacement folder; TMPDIR keeps it in this run.
unset XDG_RUNTIME_DIR
export TMPDIR=$work/tmp OMBREL_LOG_STDERR=1
mkdir -p "$TMPDIR"
folder=$TMPDIR/ombrel-$(id -u)

# What is typed on the terminal goes through this pipe, held open so that it never ends.
mkfifo "$work/keys"
exec 3<>"$work/keys"
cat >"$work/shell.sh" <<SHELL
set -m
"$ombrel" --headless &
echo "host pid \$!"
until [ -e "$work/foreground" ]; do sleep 0.1; done
fg %1
SHELL
script -qfec "bash $work/shell.sh" /dev/null <&3 >"$work/terminal.log" 2>&1 &
pids+=($!)

started() { grep -q "^host pid [0-9]" "$work/terminal.log"; }
eventually 30 started || fail "the shell never started the host: $(cat "$work/terminal.log")"
host=$(grep -o "^host pid [0-9]*" "$work/terminal.log" | grep -o "[0-9]*$")
stop_host() {
  kill -TERM "$host" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$host" 2>/dev/null || return 0; sleep 0.2; done
  return 1
}
trap 'stop_host; cleanup' EXIT

eventually 30 host_answers || fail "the host never answered on its socket"
expect "replacement folder mode" "$(stat -c %a "$folder")" 700
expect "replacement folder owner" "$(stat -c %u "$folder")" "$(id -u)"
expect "warnings about XDG_RUNTIME_DIR" "$(grep -c "XDG_RUNTIME_DIR is not set" "$work/terminal.log")" 1

ctl sign-in --dev-email dev@localhost >/dev/null || fail "sign-in was refused"
online() { [[ "$(ctl status | member signalingState)" == online ]]; }
eventually 60 online || fail "the host did not come online"

# A key stroke while the host runs in the background: nobody in the foreground reads it, and the
# host must leave it alone rather than be stopped for reading the terminal.
printf '\n' >&3
sleep 1
state=$(awk '{print $3}' "/proc/$host/stat" 2>/dev/null)
[[ "$state" == T ]] && fail "a key stroke stopped the background host"
timeout 20 "$ombrel" ctl status --json >/dev/null || fail "the background host stopped answering"

touch "$work/foreground"
foreground() {
  [[ "$(ps -o tpgid= -p "$host" | tr -d ' ')" == "$(ps -o pgid= -p "$host" | tr -d ' ')" ]]
}
eventually 30 foreground || fail "the host never came to the foreground"

# A phone whose name carries a terminal title sequence and a C1 control asks to pair; the
# question is answered on the terminal.
name=$'Test\e]0;owned\aPhone\xc2\x9b2J'
phone() { "$companion" --profile "$work/phone" --server "$base" "$@"; }
phone sign-in --dev-email dev@localhost --name "$name" >"$work/phone.log" 2>&1 ||
  fail "the phone did not sign in: $(cat "$work/phone.log")"
ctl pair >"$work/pair.out" 2>&1 &
pair=$!
pids+=($pair)
eventually 30 grep -qs '"link":"ombrel://pair?' "$work/pair.out" ||
  fail "pair printed no link: $(cat "$work/pair.out")"
link=$(head -n1 "$work/pair.out" | grep -o '"link":"[^"]*"' | sed -e 's/^"link":"//' -e 's/"$//')
phone pair "$link" >>"$work/phone.log" 2>&1 &
phone_pair=$!
pids+=($phone_pair)
asked() { grep -q "Allow? \[y/N\]" "$work/terminal.log"; }
eventually 60 asked || fail "the terminal never asked: $(cat "$work/terminal.log")"
printf 'y\n' >&3
wait "$pair"
expect "the waiting pair after y on the terminal" $? 0
wait "$phone_pair" || fail "the phone did not pair: $(cat "$work/phone.log")"

# The terminal, standard output included, is a person's: the link and its code are shown there.
grep -qF "Pairing link: $link" "$work/terminal.log" || fail "the terminal did not show the link"
grep -q "▀" "$work/terminal.log" || fail "the terminal did not show the QR code"
r=$'\xef\xbf\xbd'  # U+FFFD, the replacement character
shown="Test$r]0;owned${r}Phone$r${r}2J"
grep -qF "Allow “$shown” to control this Mac?" "$work/terminal.log" ||
  fail "the question did not show the name made safe: $(cat -v "$work/terminal.log")"
grep -qF "Paired with $shown." "$work/terminal.log" || fail "the terminal did not say it paired"
devices=$("$ombrel" ctl devices)
echo "$devices" | grep -qF "$shown" || fail "ctl devices did not show the name made safe: $devices"
for text in "$(cat "$work/terminal.log")" "$devices"; do
  [[ "$text" == *$'\e]0;owned'* || "$text" == *$'\xc2\x9b'* ]] &&
    fail "a phone's control characters reached a terminal"
done

stop_host || fail "the host did not stop on SIGTERM"
grep -q "Ombrel host stopped." "$work/terminal.log" || fail "the host did not stop cleanly"

if ((failures > 0)); then
  echo "--- terminal" >&2
  cat -v "$work/terminal.log" >&2
  echo "--- phone log" >&2
  cat "$work/phone.log" >&2 2>/dev/null
  exit 1
fi
echo "headless host on a terminal: all checks passed"
