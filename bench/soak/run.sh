#!/usr/bin/env bash
# The soak benchmark: cloud, headless host and companion on loopback under a private Xvfb with a
# scrolling 1920x1080 screen, for an hour by default. Usage: bench/soak/run.sh [MINUTES] [RECONNECT_MINUTES]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/services.sh

scripts/setup
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ombrel-soak-bench
start_services
build/bench/soak/ombrel-soak-bench --minutes "${1:-60}" --reconnect-minutes "${2:-5}"
