#!/usr/bin/env bash
# The capture path on GNOME Wayland beside X11 on the same content (ombrel-wayland-capture-bench):
# a private Xvfb for the X11 side, a private headless mutter for the Wayland side.
# Usage: bench/media/run-wayland.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/services.sh

seconds=${1:-10}
scripts/setup
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ombrel-wayland-capture-bench
start_services
build/bench/media/ombrel-wayland-capture-bench --seconds "$seconds" 2>/dev/null
