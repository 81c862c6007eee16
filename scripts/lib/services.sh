# Starts the services the tests run against, each private to this run, and stops them on exit:
# an X server (Xvfb) and a D-Bus session bus with an unlocked gnome-keyring Secret Service.
# Sourced by scripts/test; exports DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME and the XDG folders.

OMBREL_SERVICE_PIDS=()

stop_services() {
  local pid
  for pid in "${OMBREL_SERVICE_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${OMBREL_SERVICE_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  OMBREL_SERVICE_PIDS=()
  [ -n "${OMBREL_RUN_DIR:-}" ] && rm -rf "$OMBREL_RUN_DIR"
}

start_services() {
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

  local bus
  bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 \
    --address="unix:path=$XDG_RUNTIME_DIR/bus")
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
  OMBREL_SERVICE_PIDS+=($(echo "$bus" | sed -n 2p))

  # A throwaway password creates and unlocks the login keyring of this private home.
  local keyring
  keyring=$(printf 'ombrel-test' | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null) || true
  eval "$(echo "$keyring" | sed -n 's/^\(GNOME_KEYRING_CONTROL=.*\)$/export \1/p')"
  local keyring_pid
  keyring_pid=$(pgrep -u "$(id -u)" -n gnome-keyring-d || true)
  [ -n "$keyring_pid" ] && OMBREL_SERVICE_PIDS+=("$keyring_pid")
  trap stop_services EXIT
}
