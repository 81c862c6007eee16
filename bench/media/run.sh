#!/usr/bin/env bash
# The streaming benchmark: 1920x1080 at 30 and 60 fps from a private Xvfb to an offerer on
# loopback, then the ffmpeg reference on the same screen. ffmpeg is needed only here, so it is
# installed here rather than by scripts/setup. Usage: bench/media/run.sh [SECONDS] [RSS_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/build.sh
source scripts/lib/services.sh

seconds=${1:-10}
rss_seconds=${2:-0}

if ! command -v ffmpeg >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends ffmpeg
fi

scripts/setup
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ombrel-stream-bench ombrel-tool
start_services

for fps in 30 60; do
  build/bench/media/ombrel-stream-bench --fps "$fps" --seconds "$seconds" \
    --idle-seconds "$seconds" --rss-seconds "$([ "$fps" = 30 ] && echo "$rss_seconds" || echo 0)" \
    2>/dev/null
  build/bench/media/ombrel-stream-bench --ffmpeg --fps "$fps" --seconds "$seconds" 2>/dev/null
done
