#include "FfmpegReference.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "ProcessStats.h"

extern char** environ;

namespace ombrel::FfmpegReference {

namespace {

using Clock = std::chrono::steady_clock;

// ffmpeg's progress reports on a pipe: a block of key=value lines ending with "progress=...".
class Progress {
 public:
  explicit Progress(int fd) : fd_(fd) {}
  // The frame count of the next complete report; nothing at the end of the output or when none
  // comes before `deadline`.
  std::optional<long> next(Clock::time_point deadline) {
    for (;;) {
      for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        const auto line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (line.starts_with("frame=")) frame_ = std::atol(line.c_str() + 6);
        if (line.starts_with("progress=")) return frame_;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd watch{fd_, POLLIN, 0};
      if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      const auto n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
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
  const char* argv[] = {"ffmpeg",     "-nostdin",    "-hide_banner",
                        "-loglevel",  "error",       "-nostats",
                        "-progress",  "pipe:1",      "-stats_period",
                        "0.1",        "-f",          "x11grab",
                        "-framerate", rate.c_str(),  "-video_size",
                        size.c_str(), "-i",          display,
                        "-t",         limit.c_str(), "-c:v",
                        "libx264",    "-preset",     "ultrafast",
                        "-tune",      "zerolatency", "-f",
                        "null",       "-",           nullptr};
  int out[2];
  if (::pipe(out) != 0) return std::unexpected("no pipe for ffmpeg's progress");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int spawned =
      posix_spawnp(&pid, "ffmpeg", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::unexpected("ffmpeg could not be started (is it installed?)");
  }
  Progress progress(out[0]);
  auto window = measure(pid, progress, seconds, watched);
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  // Ended by us, it exits 255; anything else before the window was over is a failure.
  if (window && WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 255) {
    return std::unexpected("ffmpeg failed with status " + std::to_string(WEXITSTATUS(status)));
  }
  return window;
}

}  // namespace ombrel::FfmpegReference
