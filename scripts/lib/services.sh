# Starts the services the tests run against, each private to this run, and stops them on exit:
# an X server (Xvfb) and a D-Bus session bus with an unlocked gnome-keyring Secret Service.
# Sourced by scripts/test; exports DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME and the XDG folders.
# Only processes started here are stopped, by the ids they had when started: the user's own
# desktop keyring, bus or X server are never touched.

OMBREL_SERVICE_PIDS=()

stop_services() {
  local pid tries
  for pid in "${OMBREL_SERVICE_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${OMBREL_SERVICE_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
    # The bus daemon forks away from us, so wait cannot reap it; give it a moment to go.
    tries=50
    while kill -0 "$pid" 2>/dev/null && [ $((tries--)) -gt 0 ]; do sleep 0.1; done
  done
  OMBREL_SERVICE_PIDS=()
  [ -n "${OMBREL_RUN_DIR:-}" ] && rm -rf "$OMBREL_RUN_DIR"
  OMBREL_RUN_DIR=
}

# Waits up to 20 seconds for a name on the private session bus.
_ombrel_wait_for_bus_name() {
  local tries=200
  while [ $((tries--)) -gt 0 ]; do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true' && return 0
    sleep 0.1
  done
  return 1
}

start_services() {
  # Installed before anything starts, so a failure half-way still stops what did start.
  trap stop_services EXIT
  OMBREL_RUN_DIR=$(mktemp -d /tmp/ombrel-test.XXXXXX)
  # Nothing the tests write may land in the user's real home or settings.
  export HOME="$OMBREL_RUN_DIR/home"
  export XDG_DATA_HOME="$HOME/.local/share"
  export XDG_CONFIG_HOME="$HOME/.config"
  export XDG_RUNTIME_DIR="$OMBREL_RUN_DIR/runtime"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"

  # Xvfb picks a free display number and tells us through the pipe.
  local displayfd="$OMBREL_RUN_DIR/display"
  mkfifo "$displayfd"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 +extension RANDR -nolisten tcp -noreset 3>"$displayfd" \
    >"$OMBREL_RUN_DIR/xvfb.log" 2>&1 &
  OMBREL_SERVICE_PIDS+=($!)
  local number
  read -r -t 20 number <"$displayfd" || { echo "Xvfb did not start" >&2; cat "$OMBREL_RUN_DIR/xvfb.log" >&2; return 1; }
  export DISPLAY=":$number"
  # The tests' session is this Xvfb's, whatever desktop runs around them: a Wayland desktop's
  # variables would choose the Wayland layers (the Wayland tests start a compositor of their own).
  export XDG_SESSION_TYPE=x11
  unset WAYLAND_DISPLAY

  local bus
  bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 \
    --address="unix:path=$XDG_RUNTIME_DIR/bus") || { echo "dbus-daemon did not start" >&2; return 1; }
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
  OMBREL_SERVICE_PIDS+=($(echo "$bus" | sed -n 2p))

  # A throwaway password creates and unlocks the login keyring of this private home. In the
  # foreground (as our background job) its pid is $!; its control folder is under our runtime dir.
  printf 'ombrel-test' | gnome-keyring-daemon --unlock --components=secrets --foreground \
    >"$OMBREL_RUN_DIR/keyring.log" 2>&1 &
  OMBREL_SERVICE_PIDS+=($!)
  export GNOME_KEYRING_CONTROL="$XDG_RUNTIME_DIR/keyring"
  _ombrel_wait_for_bus_name org.freedesktop.secrets ||
    { echo "gnome-keyring-daemon did not start" >&2; cat "$OMBREL_RUN_DIR/keyring.log" >&2; return 1; }
}
