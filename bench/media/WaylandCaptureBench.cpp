// The capture path on GNOME Wayland beside the X11 one, on the same content: a 1920x1080 screen
// of four quadrants whose middle square changes shade every 33 ms, captured at 30 fps into the
// video source (conversion to I420 included, no encoder, no network). Prints the frames
// delivered and the host process's CPU time per delivered frame for each path.
//   ombrel-wayland-capture-bench [--seconds S]
// The Wayland side runs in a private headless mutter (as the Wayland tests do); the X11 side
// needs DISPLAY (bench/media/run-wayland.sh starts an Xvfb).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "Tovrand/Capture/Linux/MutterScreenCast.h"
#include "Tovrand/Capture/Linux/X11DisplayCapture.h"
#include "Tovrand/Displays/Linux/X11Connection.h"
#include "TovrandRTC/Video/VideoSource.h"
#include "tests/wayland/MutterEnvironment.h"

namespace {

using namespace std::chrono_literals;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Result {
  std::uint64_t frames = 0;
  double cpu = 0;
};

Result measure(ombrel::DisplayCapture& capture, int seconds) {
  auto displays = capture.shareableDisplays();
  if (!displays || displays->empty()) {
    std::fprintf(stderr, "no display to capture\n");
    return {};
  }
  ombrel::VideoSource source;
  std::atomic<std::uint64_t> frames{0};
  auto stream = capture.makeStream(
      displays->front(),
      ombrel::StreamConfiguration{
          .width = displays->front().width, .height = displays->front().height, .frameRate = 30},
      [&](const ombrel::CapturedFrame& frame) {
        source.pushFrame(frame);
        ++frames;
      },
      [] {},
      [](const ombrel::CaptureError& e) { std::fprintf(stderr, "%s\n", e.description.c_str()); });
  if (!stream || !(*stream)->start()) {
    std::fprintf(stderr, "the capture did not start\n");
    return {};
  }
  // The first picture and the start itself are left out.
  std::this_thread::sleep_for(1s);
  const auto startFrames = frames.load();
  const auto startCpu = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Result result{frames.load() - startFrames, cpuSeconds() - startCpu};
  (*stream)->stop();
  return result;
}

void report(const char* name, const Result& r, int seconds) {
  std::printf("%-8s %6.1f frames/s  %6.2f ms CPU per frame  (%llu frames in %d s)\n", name,
              static_cast<double>(r.frames) / seconds,
              r.frames ? 1000.0 * r.cpu / static_cast<double>(r.frames) : 0.0,
              static_cast<unsigned long long>(r.frames), seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atoi(argv[++i]);
  }
  ombrel::initializeXlib();
  const char* display = std::getenv("DISPLAY");
  const std::string xDisplay = display ? display : "";

  if (!xDisplay.empty()) {
    ombrel::test::ChildProcess client(ombrel::test::ChildProcess::Options{
        .program = OMBREL_E2E_XCLIENT, .arguments = {"--animate", "33"}});
    client.waitForLine([](const std::string& l) { return l.starts_with("ready "); }, 20s);
    ombrel::X11DisplayCapture capture(xDisplay);
    report("X11", measure(capture, seconds), seconds);
  } else {
    std::printf("X11      skipped (no DISPLAY)\n");
  }

  auto& mutter = ombrel::testing::MutterEnvironment::instance();
  mutter.SetUp();
  if (!mutter.ready()) {
    std::fprintf(stderr, "no headless mutter: %s\n", mutter.reason().c_str());
    return 1;
  }
  {
    ombrel::test::ChildProcess client(
        ombrel::test::ChildProcess::Options{.program = OMBREL_WAYLAND_CLIENT});
    client.waitForLine([](const std::string& l) { return l.starts_with("ready "); }, 20s);
    client.write("animate 33\n");
    ombrel::MutterScreenCast capture;
    report("Wayland", measure(capture, seconds), seconds);
  }
  mutter.TearDown();
  return 0;
}
