#!/usr/bin/env bash
# The streaming benchmark: the host and ffmpeg's x11grab + libx264 side by side on one private
# 1920x1080 Xvfb, at 30 and 60 fps, with typing, pointer-only and unchanged-screen workloads at
# 30 fps. ffmpeg is needed only here, so it is installed here rather than by scripts/setup.
# Usage: bench/media/run.sh [SECONDS] [IDLE_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/build.sh
source scripts/lib/services.sh
source scripts/lib/bench.sh

seconds=${1:-10}
idle_seconds=${2:-$seconds}

ensure_ffmpeg

scripts/setup
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ombrel-stream-bench ombrel-tool
start_services

OMBREL_XSERVER_PID=${OMBREL_SERVICE_PIDS[0]} build/bench/media/ombrel-stream-bench --fps 30,60 --seconds "$seconds" \
  --idle-seconds "$idle_seconds" 2>/dev/null
