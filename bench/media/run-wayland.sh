#!/usr/bin/env bash
# The capture path on GNOME Wayland beside X11 on the same content (ombrel-wayland-capture-bench),
# then paint to decoded frame through a host process and a peer session on both paths
# (ombrel-paint-latency-bench): a private Xvfb for the X11 side, a private headless mutter for the
# Wayland side. Usage: bench/media/run-wayland.sh [SECONDS] [LATENCY_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/services.sh

seconds=${1:-10}
latency_seconds=${2:-20}
scripts/setup
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ombrel-wayland-capture-bench ombrel-paint-latency-bench
start_services
build/bench/media/ombrel-wayland-capture-bench --seconds "$seconds" 2>/dev/null
OMBREL_XSERVER_PID=${OMBREL_SERVICE_PIDS[0]} \
  build/bench/media/ombrel-paint-latency-bench --seconds "$latency_seconds" 2>/dev/null
