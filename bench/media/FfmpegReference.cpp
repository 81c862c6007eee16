/*
 * Runs ffmpeg as a child process, waits for it to end and turns the CPU time the kernel booked to
 * that child into seconds.
 */
#include "FfmpegReference.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>

extern char** environ;

namespace ombrel::FfmpegReference {

double cpuSeconds(int fps, int seconds, const std::string& size) {
  std::string rate = std::to_string(fps);
  std::string duration = std::to_string(seconds);
  const char* display = std::getenv("DISPLAY");
  const char* argv[] = {"ffmpeg",  "-hide_banner", "-loglevel",  "error",          "-f",
                        "x11grab", "-framerate",   rate.c_str(), "-video_size",    size.c_str(),
                        "-i",      display,        "-t",         duration.c_str(), "-c:v",
                        "libx264", "-preset",      "ultrafast",  "-tune",          "zerolatency",
                        "-f",      "null",         "-",          nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and reports its usage alone, so CPU spent by this process or its other
  // children stays out of the figure.
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // A timeval of 1 s and 250000 µs becomes 1.25.
  auto seconds_ = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds_(usage.ru_utime) + seconds_(usage.ru_stime);
}

}  // namespace ombrel::FfmpegReference
