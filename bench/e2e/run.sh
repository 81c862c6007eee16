#!/usr/bin/env bash
# The end-to-end benchmark: cloud, headless host and companion on loopback under a private Xvfb
# with a scrolling 1920x1080 screen, beside ffmpeg on the same screen. ffmpeg is installed here
# for benchmarks only, as bench/media/run.sh does. Usage: bench/e2e/run.sh [SESSIONS] [KEYS] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/build.sh
source scripts/lib/services.sh
source scripts/lib/bench.sh

ensure_ffmpeg

scripts/setup
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ombrel-e2e-bench
start_services
build/bench/e2e/ombrel-e2e-bench --sessions "${1:-30}" --keys "${2:-1000}" --seconds "${3:-10}"
