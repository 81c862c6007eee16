// Complete sessions measured from outside, on loopback: ombrel-cloud, `ombrel --headless` and
// ombrel-companion as processes, the X client of the end-to-end tests scrolling the whole
// 1920x1080 screen. Reports the time from launching `connect` to its first decoded frame (and
// from the host's acceptance to that frame), the input round trip from a key written to the
// companion to the X client reading it, and the host's CPU per delivered frame at 30 and 60 fps
// beside ffmpeg x11grab + libx264 on the same screen. Usage (see run.sh):
//   ombrel-e2e-bench [--sessions N] [--keys N] [--seconds S]
#include <X11/Xlib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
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
        break;
      }
      roundTrips.push_back(millisSince(start));
    }
    report("key written to companion -> X client read it:", roundTrips, 0.99);
    // Each key must have been read once: a stray extra line would pass for the next key's.
    std::size_t readKeys = 0;
    for (const auto& line : client.process().lines()) readKeys += line == "text a" ? 1 : 0;
    std::printf("  %zu keys read by the X client for %d sent\n", readKeys, keys);
    session->closeInput();
    session->signal(SIGINT);
    session->wait(30s);
  }

  // Host CPU per delivered frame, then ffmpeg on the same screen.
  for (int fps : {30, 60}) {
    const int frames = fps * seconds;
    auto session =
        phone.connect({"--fps", std::to_string(fps), "--frames", std::to_string(frames + 1)});
    session->closeInput();
    if (!session->waitForLine([](auto& l) { return isEvent(l, "video"); }, 60s)) {
      std::fprintf(stderr, "no video at %d fps:\n%s", fps, session->output().c_str());
      return 1;
    }
    auto cpu0 = ProcessStats::cpuSeconds(host.process().pid());
    auto start = Clock::now();
    auto ended = session->waitForLine([](auto& l) { return isEvent(l, "ended"); }, seconds * 10s);
    // The end waits a short grace after the last frame; that time is not the frames'.
    auto elapsed = millisSince(start) / 1000 - 0.75;
    auto cpu = ProcessStats::cpuSeconds(host.process().pid()) - cpu0;
    session->wait(30s);
    if (!ended) {
      std::fprintf(stderr, "the %d fps session did not end\n", fps);
      continue;
    }
    auto reference = FfmpegReference::cpuSeconds(fps, seconds, size);
    std::printf(
        "  %d fps: host %.1f frames/s delivered, %.2f ms CPU per frame (%.0f %% of a core)"
        "; ffmpeg %.2f ms CPU per frame (%.0f %% of a core)\n",
        fps, frames / elapsed, 1000 * cpu / frames, 100 * cpu / elapsed,
        reference < 0 ? 0.0 : 1000 * reference / (fps * seconds),
        reference < 0 ? 0.0 : 100 * reference / seconds);
    if (reference < 0) std::printf("    (ffmpeg failed: is it installed?)\n");
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
