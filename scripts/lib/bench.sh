# Sourced by the benchmark drivers. ffmpeg is the reference they compare the host with; only the
# benchmarks need it, so it is installed here rather than by scripts/setup.
ensure_ffmpeg() {
  command -v ffmpeg >/dev/null && return 0
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends ffmpeg
}
