#!/usr/bin/env bash
# `ombrel` as the desktop application, as a process on the test X display and D-Bus session:
# without a tray it says so once and opens the window titled "Ombrel"; with a tray (our own
# StatusNotifierWatcher) its icon registers, carries "Ombrel: " and the status as its tooltip,
# opens the panel when activated and shows the radio-waves symbol while a phone is connected;
# quitting during a session (the tray menu's Quit, SIGTERM) tells the phone "hostQuit"; signed
# in, only the icon shows at launch. The control socket answers `ombrel ctl` throughout.
# Usage: desktop-app.sh OMBREL OMBREL_CLOUD OMBREL_COMPANION TRAY_WATCHER.
set -uo pipefail
ombrel=$1 cloud=$2 companion=$3 watcher=$4

source "$(dirname "$0")/../lib/process-test.sh" ombrel-desktop
export OMBREL_LOG_STDERR=1

# The mapped top-level windows of process $1 on the display, one "popup|TITLE" (override-redirect,
# as the panel) or "window|TITLE" line each.
mapped_windows() {
  local id info kind
  for id in $(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p'); do
    [[ $(xprop -id "$id" _NET_WM_PID 2>/dev/null) == *" = $1" ]] || continue
    info=$(xwininfo -id "$id" 2>/dev/null)
    grep -q "Map State: IsViewable" <<<"$info" || continue
    kind=window
    grep -q "Override Redirect State: yes" <<<"$info" && kind=popup
    echo "$kind|$(xprop -id "$id" WM_NAME | sed -n 's/^WM_NAME([A-Z_]*) = "\(.*\)"$/\1/p')"
  done
}
# (The listing is read whole: grep -q leaving early would break the pipe under pipefail.)
main_window_shown() { [[ $'\n'$(mapped_windows "$1")$'\n' == *$'\nwindow|Ombrel\n'* ]]; }
panel_shown() { [[ $'\n'$(mapped_windows "$1") == *$'\npopup|'* ]]; }

start_dev_cloud "$cloud"

# --- No tray on this desktop: said once, and the settings window opens instead.
"$ombrel" >"$work/no-tray.log" 2>&1 &
app=$!
pids+=($app)
eventually 60 host_answers || fail "the application never answered on its socket"
eventually 30 main_window_shown "$app" || fail "without a tray no window titled Ombrel opened"
count=$(grep -c "shows no tray icons" "$work/no-tray.log")
[[ $count == 1 ]] || fail "the missing tray was reported $count times"
kill -TERM "$app"
wait "$app"
status=$?
[[ $status == 0 ]] || fail "exit status after SIGTERM without a tray: $status"

# --- A tray: our watcher on the session bus.
"$watcher" >"$work/watcher.out" 2>"$work/watcher.err" &
pids+=($!)
watcher_ready() { grep -q '^ready$' "$work/watcher.out"; }
eventually 30 watcher_ready || fail "the test watcher did not get its name: $(cat "$work/watcher.err")"

"$ombrel" >"$work/app.log" 2>&1 &
app=$!
pids+=($app)
eventually 60 host_answers || fail "the application never answered on its socket"
registered() { grep -q '^registered ' "$work/watcher.out"; }
eventually 30 registered || fail "the tray icon never registered with the watcher"
read -r _ item path < <(grep '^registered ' "$work/watcher.out" | head -n1)
item_property() {
  gdbus call --session --dest "$item" --object-path "$path" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
}
# The tooltip (what tray hosts show and read aloud) follows the model's status title.
tooltip_matches() {
  local title
  title=$(ctl status | member title)
  item_property ToolTip | grep -qF "'Ombrel: $title'"
}
eventually 30 tooltip_matches ||
  fail "tooltip: $(item_property ToolTip), status title: $(ctl status | member title)"
grep -q "shows no tray icons" "$work/app.log" && fail "a tray was there, yet it said there was none"
# Signed out: the model needs attention, so the window titled "Ombrel" opens at launch.
eventually 30 main_window_shown "$app" || fail "signed out, the window titled Ombrel did not open"
panel_shown "$app" && fail "the panel opened before the icon was activated"
gdbus call --session --dest "$item" --object-path "$path" \
  --method org.kde.StatusNotifierItem.Activate 40 10 >/dev/null || fail "Activate was refused"
eventually 30 panel_shown "$app" || fail "activating the tray icon did not open the panel"

# The icon's images as the tray host receives them, as one digest.
icon_digest() { item_property IconPixmap | md5sum | cut -d' ' -f1; }
template_icon=$(icon_digest)

# Signed in and online, a phone pairs through ctl approve and connects.
out=$(ctl sign-in --dev-email dev@localhost) || fail "sign-in was refused: $out"
online() { [[ "$(ctl status | member signalingState)" == online ]]; }
eventually 60 online || fail "the application did not come online"
phone() { "$companion" --profile "$work/phone" --server "$base" "$@"; }
phone sign-in --dev-email dev@localhost --name "Test Phone" >"$work/phone.log" 2>&1 ||
  fail "the phone did not sign in: $(cat "$work/phone.log")"
pair_phone_through_approve
wait "$pair"

connected() { ctl status | grep -q '"connected":{[^}]*"state":"\(connected\|relayed\)"'; }
icon_is() { [[ $(icon_digest) == "$1" ]]; }
icon_is_not() { [[ $(icon_digest) != "$1" ]]; }
connect_phone() {
  phone connect --loopback-only --json >"$work/session.out" 2>"$work/session.err" &
  session=$!
  pids+=($session)
  eventually 90 connected || fail "the phone's session never connected: $(cat "$work/session.err")"
}

# While the phone is connected the icon carries the radio-waves symbol; after the session it is
# the template image again.
connect_phone
eventually 30 icon_is_not "$template_icon" || fail "while connected the icon did not change"
eventually 30 tooltip_matches || fail "connected tooltip: $(item_property ToolTip)"
ctl disconnect >/dev/null || fail "disconnect was refused"
wait "$session"
eventually 30 icon_is "$template_icon" || fail "after the session the icon is not the template"

# Quitting during a session tells the phone why it ended, whichever way the quit comes: the tray
# menu's "Quit Ombrel" here, SIGTERM in the next run.
ended() { grep -q '"event":"ended"' "$work/session.out"; }
quit_ends_session() {  # quit_ends_session HOW
  # Without the host's word the phone would wait for its connection to time out.
  eventually 60 ended || kill -TERM "$session"
  wait "$session"
  grep -q '"event":"ended","reason":"hostQuit"' "$work/session.out" ||
    fail "quitting by $1, the phone did not hear hostQuit: $(cat "$work/session.out")"
  wait "$app"
  status=$?
  [[ $status == 0 ]] || fail "exit status after quitting by $1: $status"
  [[ -e "$XDG_RUNTIME_DIR/ombrel/control.sock" ]] && fail "the socket outlived the application"
}
connect_phone
menu_path=$(item_property Menu | grep -o "'/[^']*'" | tr -d "'")
layout=$(gdbus call --session --dest "$item" --object-path "$menu_path" \
  --method com.canonical.dbusmenu.GetLayout 0 -- -1 '[]')
quit_id=$(grep -o "(\([0-9]*\), {'enabled': <true>, 'label': <'Quit Ombrel'>" <<<"$layout" |
  grep -o '^([0-9]*' | tr -d '(')
if [[ -n $quit_id ]]; then
  gdbus call --session --dest "$item" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.Event -- "$quit_id" clicked '<0>' 0 >/dev/null ||
    fail "the tray menu's Quit was refused"
else
  fail "the tray menu has no \"Quit Ombrel\": $layout"
  kill -TERM "$app"
fi
quit_ends_session "the tray menu"

# Signed in again with the tray: the model needs no attention unless a permission is missing, so
# only the icon shows; SIGTERM during a session ends it as the host quitting.
"$ombrel" >"$work/app2.log" 2>&1 &
app=$!
pids+=($app)
eventually 60 host_answers || fail "the second run never answered on its socket"
eventually 60 online || fail "the second run did not come online"
connect_phone
permissions=$(ctl status | grep -o '"permissions":{[^}]*}')
# By now the launch, its post-launch check and a whole session are past.
if [[ $permissions == *'"accessibility":true'* && $permissions == *'"screenRecording":true'* ]] &&
  main_window_shown "$app"; then
  fail "signed in with both permissions, the window titled Ombrel opened at launch"
fi
kill -TERM "$app"
quit_ends_session SIGTERM

if ((failures > 0)); then
  for log in no-tray.log app.log app2.log session.out session.err phone.log watcher.err; do
    echo "--- $log" >&2
    cat "$work/$log" >&2 2>/dev/null
  done
  exit 1
fi
echo "desktop application: all checks passed"
