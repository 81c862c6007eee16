// The reference the streaming benchmarks compare the host with: ffmpeg grabbing the X display
// with x11grab and encoding it with libx264 (ultrafast, zerolatency) to nothing. ffmpeg is
// installed by the benchmark scripts, never by scripts/setup.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

namespace ombrel::FfmpegReference {

// One run, over its window only: from the first frame ffmpeg reports encoded, so that its
// start-up is left out, to the first report `seconds` later.
struct Window {
  double seconds = 0;
  double frames = 0;                        // frames ffmpeg encoded within the window
  double cpuSeconds = 0;                    // ffmpeg's user and system CPU within the window
  std::optional<double> watchedCpuSeconds;  // `watched`'s, when given and readable
};

// ffmpeg grabbing `size` ("1920x1080") of $DISPLAY at `fps`; `watched` (the X server, say) is
// measured over the same window. An error says what failed: ffmpeg missing, exiting early,
// reporting nothing, or its CPU unreadable.
[[nodiscard]] std::expected<Window, std::string> run(int fps, int seconds, const std::string& size,
                                                     pid_t watched = 0);

}  // namespace ombrel::FfmpegReference
