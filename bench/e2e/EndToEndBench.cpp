// Complete sessions measured from outside, on loopback: ombrel-cloud, `ombrel --headless` and
// ombrel-companion as processes, the X client of the end-to-end tests scrolling the whole
// 1920x1080 screen. Reports the time from launching `connect` to its first decoded frame (and
// from the host's acceptance to that frame), the input round trip from a key written to the
// companion to the X client reading it, and the host's CPU per delivered frame at 30 and 60 fps
// beside ffmpeg x11grab + libx264 on the same screen. Usage (see run.sh):
//   ombrel-e2e-bench [--sessions N] [--keys N] [--seconds S]
#include <X11/Xlib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CloudProcess.h"
#include "EndToEnd.h"
#include "FfmpegReference.h"
#include "ProcessStats.h"

namespace {

using namespace ombrel;
using namespace ombrel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int intOption(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool isEvent(const std::string& line, const char* name) {
  return eventOf(line) == name;
}

// A process's CPU time, read every few milliseconds on a thread of its own, so that a window
// whose end is known only afterwards can be cut out of it.
class CpuTrace {
 public:
  explicit CpuTrace(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            auto cpu = ProcessStats::cpuSeconds(pid);
            {
              std::lock_guard lock(mutex_);
              samples_.emplace_back(Clock::now(), cpu);
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~CpuTrace() {
    stop_ = true;
    thread_.join();
  }
  // The CPU seconds of the last reading at or before `t`; nothing when that one failed.
  std::optional<double> at(Clock::time_point t) {
    std::lock_guard lock(mutex_);
    std::optional<double> found;
    for (const auto& [when, cpu] : samples_) {
      if (when > t) break;
      found = cpu;
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::optional<double>>> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void report(const char* what, const std::vector<double>& values, double upper) {
  std::printf("  %-46s median %.1f ms, p%.0f %.1f ms (n=%zu)\n", what,
              ProcessStats::percentile(values, 0.5), upper * 100,
              ProcessStats::percentile(values, upper), values.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = intOption(argc, argv, "--sessions", 30);
  const int keys = intOption(argc, argv, "--keys", 1000);
  const int seconds = intOption(argc, argv, "--seconds", 10);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs DISPLAY (run.sh starts a private Xvfb)\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  // Each figure as it comes, also when the output is a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto folder = makeScratchFolder("ombrel-e2e-bench");
  auto cloud = CloudProcess::start();
  XClientProcess client(16, true);
  if (!client.ready()) {
    std::fprintf(stderr, "the X client did not start\n");
    return 1;
  }
  std::string size;
  {
    Display* display = XOpenDisplay(nullptr);
    size = std::to_string(DisplayWidth(display, DefaultScreen(display))) + "x" +
           std::to_string(DisplayHeight(display, DefaultScreen(display)));
    XCloseDisplay(display);
  }
  HostProcess host(folder / "host", cloud->url());
  host.start();
  PhoneProcess phone(folder / "phone", cloud->url());
  if (!host.signIn("bench@localhost") || !phone.signIn("bench@localhost", "Bench Phone") ||
      pairThroughCtl(host, phone, "approve").status != 0) {
    std::fprintf(stderr, "could not set up the host and the phone:\n%s\n", host.log().c_str());
    return 1;
  }
  std::printf("end-to-end on loopback, %s scrolling screen, %d sessions, %d keys\n", size.c_str(),
              sessions, keys);

  // Connect to first frame.
  std::vector<double> launchToFrame;
  std::vector<double> acceptToFrame;
  for (int i = 0; i < sessions; ++i) {
    auto start = Clock::now();
    auto session = phone.connect({"--frames", "1"});
    session->closeInput();
    auto accepted = session->waitForLine([](auto& l) { return isEvent(l, "accepted"); }, 60s);
    auto acceptedAt = Clock::now();
    auto video = session->waitForLine([](auto& l) { return isEvent(l, "video"); }, 60s);
    if (!accepted || !video) {
      std::fprintf(stderr, "session %d showed no frame:\n%s", i, session->output().c_str());
      return 1;
    }
    launchToFrame.push_back(millisSince(start));
    acceptToFrame.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - acceptedAt).count());
    session->wait(60s);
  }
  report("connect launched -> first decoded frame:", launchToFrame, 0.95);
  report("connect accepted -> first decoded frame:", acceptToFrame, 0.95);

  int failures = 0;
  // Input round trip: one keystroke at a time, each waited for in the X client.
  {
    auto session = phone.connect({"--input", "-"});
    if (!session->waitForLine([](auto& l) { return isEvent(l, "hello"); }, 60s)) {
      std::fprintf(stderr, "no session for the input round trip:\n%s", session->output().c_str());
      return 1;
    }
    std::vector<double> roundTrips;
    for (int i = 0; i < keys; ++i) {
      const auto from = client.process().lines().size();
      auto start = Clock::now();
      session->write("{\"keyPress\":{\"code\":0,\"modifiers\":0}}\n");
      auto read = client.process().waitForLine([](auto& l) { return l == "text a"; }, 10s, from);
      if (!read) {
        std::fprintf(stderr, "key %d did not arrive\n", i);
        ++failures;
        break;
      }
      roundTrips.push_back(millisSince(start));
    }
    report("key written to companion -> X client read it:", roundTrips, 0.99);
    // Each key must have been read once: a stray extra line would pass for the next key's.
    std::size_t readKeys = 0;
    for (const auto& line : client.process().lines()) readKeys += line == "text a" ? 1 : 0;
    std::printf("  %zu keys read by the X client for %d sent\n", readKeys, keys);
    if (readKeys != static_cast<std::size_t>(keys)) ++failures;
    session->closeInput();
    session->signal(SIGINT);
    session->wait(30s);
  }

  // Host CPU per delivered frame, then ffmpeg on the same screen. The window runs from the
  // first decoded frame to the last of `frames` more: the companion ends the session by itself
  // once it decoded them all, a fixed grace after the last one (CompanionSession::kDrainGrace).
  constexpr auto kDrainGrace = 750ms;
  for (int fps : {30, 60}) {
    const int frames = fps * seconds;
    CpuTrace hostCpu(host.process().pid());
    auto session =
        phone.connect({"--fps", std::to_string(fps), "--frames", std::to_string(frames + 1)});
    session->closeInput();
    auto first = session->waitForLine([](auto& l) { return isEvent(l, "video"); }, 60s);
    const auto start = Clock::now();
    if (!first) {
      std::fprintf(stderr, "no video at %d fps:\n%s", fps, session->output().c_str());
      return 1;
    }
    auto ended = session->waitForEvent("ended", seconds * 10s);
    const auto end = Clock::now() - kDrainGrace;
    session->wait(30s);
    // Only an end of the companion's own, not the host's or an error's, means every frame came.
    if (!ended || ended->value("reason", "") != "userEnded" || ended->value("byHost", true)) {
      std::fprintf(stderr, "the %d fps session did not end after its %d frames: %s\n", fps, frames,
                   ended ? ended->dump().c_str() : "no end");
      ++failures;
      continue;
    }
    const double elapsed = std::chrono::duration<double>(end - start).count();
    const auto cpu0 = hostCpu.at(start), cpu1 = hostCpu.at(end);
    if (cpu0 && cpu1) {
      const double cpu = *cpu1 - *cpu0;
      std::printf(
          "  %d fps: host %d frames decoded in %.2f s = %.1f frames/s, %.2f ms CPU per "
          "frame (%.0f %% of a core)\n",
          fps, frames, elapsed, frames / elapsed, 1000 * cpu / frames, 100 * cpu / elapsed);
    } else {
      std::fprintf(stderr, "the host's CPU time could not be read at %d fps\n", fps);
      ++failures;
    }
    auto reference = FfmpegReference::run(fps, seconds, size);
    if (reference && reference->frames > 0) {
      std::printf(
          "  %d fps: ffmpeg %.0f frames encoded in %.2f s = %.1f frames/s, %.2f ms CPU per "
          "frame (%.0f %% of a core)\n",
          fps, reference->frames, reference->seconds, reference->frames / reference->seconds,
          1000 * reference->cpuSeconds / reference->frames,
          100 * reference->cpuSeconds / reference->seconds);
    } else {
      std::fprintf(stderr, "ffmpeg at %d fps: %s\n", fps,
                   reference ? "no frame in the window" : reference.error().c_str());
      ++failures;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return failures == 0 ? 0 : 1;
}
