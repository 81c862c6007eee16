#include "FfmpegReference.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "ChildProcess.h"
#include "ProcessStats.h"

namespace ombrel::FfmpegReference {

namespace {

using Clock = std::chrono::steady_clock;

// ffmpeg's progress reports on a pipe: a block of key=value lines ending with "progress=...".
class Progress {
 public:
  explicit Progress(test::ChildProcess& ffmpeg) : ffmpeg_(ffmpeg) {}
  // The frame count of the next complete report; nothing at the end of the output or when none
  // comes before `deadline`.
  std::optional<long> next(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto end = ffmpeg_.waitForLine(
        [](const std::string& line) { return line.starts_with("progress="); }, left, from_);
    if (!end) return std::nullopt;
    const auto lines = ffmpeg_.lines();
    for (; from_ < *end; ++from_) {
      if (lines[from_].starts_with("frame=")) frame_ = std::atol(lines[from_].c_str() + 6);
    }
    from_ = *end + 1;
    return frame_;
  }

 private:
  test::ChildProcess& ffmpeg_;
  std::size_t from_ = 0;
  long frame_ = 0;
};

std::expected<Window, std::string> measure(pid_t pid, Progress& progress, int seconds,
                                           pid_t watched) {
  // Start-up (the grab's set-up, the encoder's first frames) stays outside the window.
  const auto startLimit = Clock::now() + std::chrono::seconds(30);
  std::optional<long> frames0;
  while ((frames0 = progress.next(startLimit)) && *frames0 == 0) {
  }
  if (!frames0) return std::unexpected("ffmpeg encoded no frame");
  const auto t0 = Clock::now();
  const auto own0 = ProcessStats::cpuSeconds(pid);
  const auto watched0 = watched > 0 ? ProcessStats::cpuSeconds(watched) : std::nullopt;
  const auto end = t0 + std::chrono::seconds(seconds);
  std::optional<long> frames1;
  for (;;) {
    frames1 = progress.next(end + std::chrono::seconds(10));
    if (!frames1) return std::unexpected("ffmpeg stopped reporting within the window");
    if (Clock::now() >= end) break;
  }
  Window window;
  window.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  auto own = ProcessStats::cpuSince(pid, own0);
  if (!own) return std::unexpected("ffmpeg's CPU time could not be read from /proc");
  window.cpuSeconds = *own;
  window.frames = static_cast<double>(*frames1 - *frames0);
  if (watched > 0) window.watchedCpuSeconds = ProcessStats::cpuSince(watched, watched0);
  return window;
}

}  // namespace

std::expected<Window, std::string> run(int fps, int seconds, const std::string& size,
                                       pid_t watched) {
  std::string rate = std::to_string(fps);
  // Long enough for any window; the run is ended once the window is over.
  std::string limit = std::to_string(seconds + 60);
  const char* display = std::getenv("DISPLAY");
  if (!display) return std::unexpected("no DISPLAY");
  const char* argv[] = {"ffmpeg",
                        "-nostdin",
                        "-hide_banner",
                        "-loglevel",
                        "error",
                        "-nostats",
                        "-progress",
                        "pipe:1",
                        "-stats_period",
                        "0.1",
                        "-f",
                        "x11grab",
                        "-framerate",
                        rate.c_str(),
                        "-video_size",
                        size.c_str(),
                        "-i",
                        display,
                        "-t",
                        limit.c_str(),
                        "-c:v",
                        "libx264",
                        "-preset",
                        "ultrafast",
                        "-tune",
                        "zerolatency",
                        "-f",
                        "null",
                        "-"};
  std::optional<test::ChildProcess> ffmpeg;
  try {
    ffmpeg.emplace(test::ChildProcess::Options{
        .program = argv[0],
        .arguments = {std::begin(argv) + 1, std::end(argv)},
        .input = test::ChildProcess::Input::inherit,
        // Asked to end as at a terminal's Ctrl-C, it finishes its output first.
        .stopSignal = SIGINT,
        .stopGrace = std::chrono::hours(1),
    });
  } catch (const std::runtime_error&) {
    return std::unexpected("ffmpeg could not be started (is it installed?)");
  }
  Progress progress(*ffmpeg);
  auto window = measure(ffmpeg->pid(), progress, seconds, watched);
  const int status = ffmpeg->stop();
  // Ended by us, it exits 255; anything else before the window was over is a failure.
  if (window && status > 0 && status != 255) {
    return std::unexpected("ffmpeg failed with status " + std::to_string(status));
  }
  return window;
}

}  // namespace ombrel::FfmpegReference
