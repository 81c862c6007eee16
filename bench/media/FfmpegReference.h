// The reference the streaming benchmarks compare the host with: ffmpeg grabbing the X display
// with x11grab and encoding it with libx264 (ultrafast, zerolatency) to nothing. ffmpeg is
// installed by the benchmark scripts, never by scripts/setup.
#pragma once

#include <string>

namespace ombrel::FfmpegReference {

// CPU seconds (user and system) of one ffmpeg run over `seconds` at `fps`, grabbing `size`
// ("1920x1080") of $DISPLAY; negative when ffmpeg failed or is missing.
[[nodiscard]] double cpuSeconds(int fps, int seconds, const std::string& size);

}  // namespace ombrel::FfmpegReference
