#!/usr/bin/env bash
# The browser latency benchmark: how long a change on the host's screen takes to reach Debian's
# chromium and to be presented there, with and without the playout-delay extension, at 30 and 60
# fps (see latency.mjs). A private 1920x1080 Xvfb; the host is `ombrel-tool stream --loopback`;
# chromium runs in a network namespace of its own with only loopback up (this needs root, as the
# web test does). Never run by the tests.
# Usage: bench/web/run.sh [SECONDS] [FPS_LIST]   (defaults 20 and 30,60)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/services.sh

seconds=${1:-20}
rates=${2:-30,60}

scripts/setup
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ombrel-tool ombrel-timecode-painter
start_services

cd TovrandWeb
OMBREL_TOOL=$PWD/../build/ombrel-tool/ombrel-tool OMBREL_PAINTER=$PWD/../build/bench/web/ombrel-timecode-painter \
  OMBREL_BENCH_SECONDS=$seconds OMBREL_BENCH_FPS=$rates \
  unshare --net -- sh -c 'ip link set lo up && exec node ../bench/web/latency.mjs'
