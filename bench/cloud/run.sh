#!/usr/bin/env bash
# The relay benchmark over its three set-ups, several runs each, and the median of every figure.
#   bench/cloud/run.sh [RUNS] [SETUPS...]      (defaults: 3 runs of sqlite postgres cluster)
# Environment: BUILD (default build), SECONDS_PER_RUN (5), IO_THREADS (the nodes' --io-threads;
# unset: their default), OMBREL_CLOUD_BINARY to measure another build of the service with this
# driver. Everything listens on loopback only.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$here/build}"
runs="${1:-3}"
shift || true
setups=("${@:-sqlite postgres cluster}")
# shellcheck disable=SC2206
setups=(${setups[*]})
seconds="${SECONDS_PER_RUN:-5}"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
status=0
for setup in "${setups[@]}"; do
  for ((run = 1; run <= runs; run++)); do
    echo "== $setup, run $run of $runs" >&2
    "$build/bench/cloud/ombrel-cloud-load" --relay --setup "$setup" --seconds "$seconds" \
      ${IO_THREADS:+--io-threads "$IO_THREADS"} | tee -a "$out" || status=1
  done
done
echo
echo "medians over $runs runs (frames/s; ms):"
# Fields: setup placement saturation sat-p99 paced-delivered paced-p50 paced-p99 paced-lost, then
# the median of each.
sed -E 's/^setup=([a-z]+) placement=([a-z]+) .*saturation=([0-9]+) frames\/s \(p50 [0-9.]+ ms, p99 ([0-9.]+) ms.*paced offered [0-9]+ frames\/s, delivered ([0-9]+) frames\/s: p50 ([0-9.]+) ms, p99 ([0-9.]+) ms \(lost ([0-9]+).*/\1 \2 \3 \4 \5 \6 \7 \8/' "$out" \
  | awk '
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    NF == 8 {
      key = $1 " " $2
      if (!(key in seen)) { seen[key] = 1; order[++count] = key }
      for (f = 3; f <= 8; f++) values[key, f] = values[key, f] " " $f
    }
    END {
      printf "%-8s %-9s %12s %10s %10s %10s %10s %10s\n", "setup", "placement", "saturation", "sat p99", "paced", "p50", "p99", "lost"
      for (i = 1; i <= count; i++) {
        k = order[i]; split(k, parts, " ")
        printf "%-8s %-9s %12.0f %10.2f %10.0f %10.3f %10.3f %10.0f\n", parts[1], parts[2], median(values[k, 3]), median(values[k, 4]), median(values[k, 5]), median(values[k, 6]), median(values[k, 7]), median(values[k, 8])
      }
    }'
exit "$status"
