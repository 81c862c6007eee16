# Shared by the shell tests that run the host as a process: private folders, clean-up, checks and
# a reference cloud in developer mode on a free loopback port. Source it with the folder's name
# prefix as $1, for example `source .../process-test.sh ombrel-headless`; it sets `work`, `pids`
# and `failures`.

work=$(mktemp -d "/tmp/$1.XXXXXX")
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_CONFIG_HOME/Ombrel" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
pids=()
# Asked first: a host killed outright cannot give back the keys it bound in the shared X server's
# keymap, and later tests would find them still bound.
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect() {  # expect WHAT ACTUAL EXPECTED
  [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"
}
# A JSON member of the last line of stdin, by a jq-less grep: strings and scalars only.
member() {
  tail -n1 | grep -o "\"$1\":\(\"[^\"]*\"\|[a-z0-9]*\)" | head -n1 | sed -e "s/^\"$1\"://" -e 's/"//g'
}
eventually() {  # eventually SECONDS COMMAND...: retries the command until it succeeds
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.2
  done
}

# The hosts of these tests keep their tokens in the run's one keyring, and a test that ends during
# a session cannot sign out first: a test that starts signed out drops what an earlier one left.
forget_signed_in_tokens() {
  local found path
  found=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.SearchItems \
    "{'xdg:schema': 'com.ombrel.Keychain', 'service': 'com.ombrel.tokens'}" 2>/dev/null) || return 0
  for path in $(grep -o "/org/freedesktop/secrets/collection/[^']*" <<<"$found" | sort -u); do
    gdbus call --session --dest org.freedesktop.secrets --object-path "$path" \
      --method org.freedesktop.Secret.Item.Delete >/dev/null 2>&1
  done
}

# The host's control socket, for the program in $ombrel; host_answers is false until it listens.
ctl() { "$ombrel" ctl "$@" --json; }
host_answers() { ctl status >/dev/null 2>&1; [[ $? != 2 ]]; }

# start_dev_cloud CLOUD: starts it on a free loopback port, writes the host's settings for it
# into the private profile and sets `port` and `base`; exits when the cloud never listens.
start_dev_cloud() {
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  base=http://127.0.0.1:$port
  cat >"$XDG_CONFIG_HOME/Ombrel/settings.json" <<JSON
{"serverURL":"$base","appleAuthorizeURL":"$base/dev/authorize",
 "appleRedirectURI":"$base/v1/auth/apple/callback","iceLoopbackOnly":true}
JSON
  "$1" --dev --listen "127.0.0.1:$port" --data "$work/cloud" >"$work/cloud.log" 2>&1 &
  pids+=($!)
  eventually 30 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || {
    cat "$work/cloud.log"
    exit 1
  }
}

# pair_phone_through_approve [VERB...]: `ctl pair` in the background (its pid in `pair`, for the
# caller to wait on), the phone pairing from the printed link, and the question approved through
# ctl, after `ctl VERB` for each VERB given. Needs a `phone` function that runs the companion with
# its profile.
pair_phone_through_approve() {
  ctl pair >"$work/pair.out" 2>&1 &
  pair=$!
  pids+=($pair)
  eventually 30 grep -q '"link":"ombrel://pair?' "$work/pair.out" ||
    fail "pair printed no link: $(cat "$work/pair.out")"
  local link phone_pair
  link=$(head -n1 "$work/pair.out" | grep -o '"link":"[^"]*"' | sed -e 's/^"link":"//' -e 's/"$//')
  phone pair "$link" >>"$work/phone.log" 2>&1 &
  phone_pair=$!
  pids+=($phone_pair)
  eventually 60 pairing_asked || fail "the host never asked about the phone"
  local verb
  for verb in "$@"; do ctl "$verb" >/dev/null || fail "$verb during the question was refused"; done
  ctl approve >/dev/null || fail "approve was refused"
  wait "$phone_pair" || fail "the phone did not pair: $(cat "$work/phone.log")"
}
pairing_asked() { ctl status | grep -q '"pairingQuestion":"'; }
