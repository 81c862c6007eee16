// Paint to decoded frame on both window-system paths, on the same content: a black 1920x1080
// screen with the wall-clock time painted as a bar code in its top left corner about 30 times a
// second (ombrel-timecode-painter on X11, ombrel-wayland-test-client "timecode" on GNOME
// Wayland), captured by the host's capturer on its own path, encoded and sent by an answering
// peer session in a host process of its own, and received and decoded here by an offerer
// session on loopback, which reads the time back from each decoded frame. Prints, per path,
// paint -> decoded (p50, p95, p99, for the first frame that shows each painted time), the frames
// decoded in the window, the host's CPU per decoded frame and the window system's (Xvfb's or
// mutter's), and every failure: no connection, no frame, frames whose code does not read. The
// host reads the time from the captured frames too, so paint -> captured (the window system's
// share) stands beside paint -> decoded.
//   ombrel-paint-latency-bench [--seconds S] [--fps N]
// The painters paint at 99 % of the frame rate, so that their phase against the capture sweeps
// through every value during a run instead of staying wherever it started. The Wayland side runs
// in a private headless mutter (as the Wayland tests do); the X11 side needs DISPLAY
// (bench/media/run-wayland.sh starts an Xvfb). `--host x11|wayland` is the host process's role.
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ChildProcess.h"
#include "ProcessStats.h"
#include "Tovrand/Capture/Linux/MutterScreenCast.h"
#include "Tovrand/Capture/Linux/X11DisplayCapture.h"
#include "Tovrand/Capture/ScreenCapturer.h"
#include "Tovrand/Displays/Linux/X11Connection.h"
#include "TovrandKit/Protocol/IceCandidateInfo.h"
#include "TovrandKit/Runtime/GlibMainQueue.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandRTC/Peer/PeerSession.h"
#include "TovrandRTC/Video/RemoteVideoTrack.h"
#include "tests/wayland/MutterEnvironment.h"

namespace {

using namespace ombrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBits = 32;
constexpr int kBlock = 40;

std::string option(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

void writeLine(const Json& json) {
  std::fprintf(stdout, "%s\n", JsonCoding::dump(json).c_str());
  std::fflush(stdout);
}

std::uint32_t tenthsOfMillisecondsNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 10000 +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 100000);
}

// The painted time of a captured frame (32-bit B, G, R, x pixels); nothing when its two rows
// disagree.
std::optional<std::uint32_t> readCode(const CapturedFrame& frame) {
  if (frame.width < kBits * kBlock || frame.height < 2 * kBlock) return std::nullopt;
  std::uint32_t rows[2] = {0, 0};
  for (int row = 0; row < 2; ++row) {
    const auto* line =
        frame.bgrx + static_cast<std::ptrdiff_t>(row * kBlock + kBlock / 2) * frame.stride;
    for (int bit = 0; bit < kBits; ++bit) {
      rows[row] = (rows[row] << 1) | (line[(bit * kBlock + kBlock / 2) * 4 + 1] > 128 ? 1U : 0U);
    }
  }
  if (rows[1] != ~rows[0]) return std::nullopt;
  return rows[0];
}

// The path's capture, with paint -> captured (the moment the capture thread hands a frame on,
// before the conversion) read from the frames on their way: the window system's share of the
// latency.
class CodeReadingCapture final : public DisplayCapture {
 public:
  explicit CodeReadingCapture(std::shared_ptr<DisplayCapture> inner) : inner_(std::move(inner)) {}

  std::expected<std::vector<DisplayDescription>, CaptureError> shareableDisplays() override {
    return inner_->shareableDisplays();
  }
  std::uint32_t mainDisplayId() override { return inner_->mainDisplayId(); }
  std::expected<std::unique_ptr<DisplayStream>, CaptureError> makeStream(
      const DisplayDescription& display, const StreamConfiguration& configuration, FrameSink sink,
      ChangedHandler onChanged, StoppedHandler onStopped) override {
    return inner_->makeStream(
        display, configuration,
        [this, sink = std::move(sink)](const CapturedFrame& frame) {
          const auto now = tenthsOfMillisecondsNow();
          if (auto code = readCode(frame)) {
            std::lock_guard lock(mutex_);
            if (seen_.insert(*code).second) latencies_.push_back((now - *code) / 10.0);
          }
          sink(frame);
        },
        std::move(onChanged), std::move(onStopped));
  }

  // In the order the painted times were first captured.
  [[nodiscard]] std::vector<double> latencies() {
    std::lock_guard lock(mutex_);
    return latencies_;
  }

 private:
  std::shared_ptr<DisplayCapture> inner_;
  std::mutex mutex_;
  std::unordered_set<std::uint32_t> seen_;
  std::vector<double> latencies_;
};

// The host process: the capturer of one path into an answering peer session, its signaling as
// JSON lines on standard input and output (as `ombrel-tool stream`). Ends at the end of input.
int runHost(const std::string& path, std::int64_t fps) {
  auto factory = PeerSession::sharedFactory();
  if (!factory->usable()) {
    std::fprintf(stderr, "GStreamer elements are missing\n");
    return 1;
  }
  std::shared_ptr<DisplayCapture> inner;
  if (path == "x11") {
    inner = std::make_shared<X11DisplayCapture>();
  } else {
    inner = std::make_shared<MutterScreenCast>();
  }
  auto capture = std::make_shared<CodeReadingCapture>(inner);
  GlibMainQueue queue;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto source = factory->makeScreenVideoSource();
  auto capturer = ScreenCapturer::create(queue, capture, source);
  std::shared_ptr<PeerSession> rtc;
  queue.post([&] {
    rtc = PeerSession::create(queue, PeerRole::answerer, {}, factory, {.loopbackOnly = true});
    rtc->attachVideo(source, static_cast<std::int32_t>(fps));
    rtc->onLocalSDP = [](const std::string& sdp) { writeLine({{"sdpAnswer", {{"sdp", sdp}}}}); };
    rtc->onLocalCandidate = [](const IceCandidateInfo& c) {
      writeLine({{"iceCandidate", {{"candidate", c.toJson()}}}});
    };
    rtc->onState = [loop](PeerState state) {
      if (state == PeerState::failed || state == PeerState::closed) g_main_loop_quit(loop);
    };
    capturer->onError = [loop](const CaptureError& e) {
      std::fprintf(stderr, "capture stopped: %s\n", e.description.c_str());
      g_main_loop_quit(loop);
    };
    capturer->start(capture->mainDisplayId(), fps, [loop](std::expected<void, CaptureError> r) {
      if (!r) {
        std::fprintf(stderr, "capture failed: %s\n", r.error().description.c_str());
        g_main_loop_quit(loop);
      }
    });
  });
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "{\"mark\":{}}") {
        // The window begins: what was captured before it does not count.
        writeLine({{"marked", capture->latencies().size()}});
        continue;
      }
      queue.post([&rtc, line] {
        auto json = JsonCoding::parse(line);
        if (!json || !rtc) return;
        if (const auto* offer = JsonCoding::optionalMember(*json, "sdpOffer")) {
          if (auto sdp = JsonCoding::string(*offer, "sdp")) rtc->handleRemoteSDP(*sdp);
        } else if (const auto* ice = JsonCoding::optionalMember(*json, "iceCandidate")) {
          if (const auto* c = JsonCoding::optionalMember(*ice, "candidate")) {
            if (auto info = IceCandidateInfo::fromJson(*c)) rtc->addCandidate(*info);
          }
        }
      });
    }
    queue.post([loop] { g_main_loop_quit(loop); });
  });
  reader.detach();
  g_main_loop_run(loop);
  writeLine({{"captured", capture->latencies()}});

  auto* context = g_main_context_default();
  g_main_context_acquire(context);
  if (rtc) {
    rtc->onState = nullptr;
    rtc->close();
  }
  bool stopped = false;
  capturer->stop([&] { stopped = true; });
  while (!stopped) g_main_context_iteration(context, TRUE);
  rtc.reset();
  capturer.reset();
  g_main_context_release(context);
  g_main_loop_unref(loop);
  return 0;
}

// The painted time of a decoded frame; nothing when its two rows disagree (a torn, blurred or
// missing code).
std::optional<std::uint32_t> readCode(const DecodedFrame& frame) {
  if (frame.width < kBits * kBlock || frame.height < 2 * kBlock) return std::nullopt;
  std::uint32_t rows[2] = {0, 0};
  for (int row = 0; row < 2; ++row) {
    const auto* line =
        frame.y + static_cast<std::ptrdiff_t>(row * kBlock + kBlock / 2) * frame.strideY;
    for (int bit = 0; bit < kBits; ++bit) {
      rows[row] = (rows[row] << 1) | (line[bit * kBlock + kBlock / 2] > 128 ? 1U : 0U);
    }
  }
  if (rows[1] != ~rows[0]) return std::nullopt;
  return rows[0];
}

struct Figures {
  bool connected = false;
  double seconds = 0;
  std::uint64_t decoded = 0;      // frames decoded in the window
  std::uint64_t unreadable = 0;   // of them, frames whose code did not read
  std::vector<double> latencies;  // ms, one per painted time seen
  std::vector<double> captured;   // paint -> captured in the host, ms, in the window
  std::optional<double> hostCpu;
  std::optional<double> serverCpu;
  std::string hostLog;
};

// One path: the host process, the offerer here, the window of `seconds` after a warm-up.
Figures measure(const std::string& path, int fps, int seconds, pid_t server,
                const std::string& self) {
  Figures f;
  const std::string log = "/tmp/ombrel-paint-latency-host-" + path + ".log";
  test::ChildProcess host(
      test::ChildProcess::Options{.program = self,
                                  .arguments = {"--host", path, "--fps", std::to_string(fps)},
                                  .errorLog = log});
  ManualMainQueue queue;
  auto factory = PeerSession::sharedFactory();
  auto offerer = PeerSession::create(queue, PeerRole::offerer, {}, factory, {.loopbackOnly = true});
  auto send = [&](const Json& json) { host.write(JsonCoding::dump(json) + "\n"); };
  offerer->onLocalSDP = [&](const std::string& sdp) { send({{"sdpOffer", {{"sdp", sdp}}}}); };
  offerer->onLocalCandidate = [&](const IceCandidateInfo& c) {
    send({{"iceCandidate", {{"candidate", c.toJson()}}}});
  };
  std::mutex mutex;
  std::atomic<bool> measuring{false};
  std::uint64_t decoded = 0, unreadable = 0;
  std::unordered_set<std::uint32_t> seen;
  std::vector<double> latencies;
  offerer->onRemoteVideo = [&](std::shared_ptr<RemoteVideoTrack> track) {
    track->setFrameHandler([&](const DecodedFrame& frame) {
      const auto now = tenthsOfMillisecondsNow();
      if (!measuring) return;
      auto code = readCode(frame);
      std::lock_guard lock(mutex);
      ++decoded;
      if (!code) {
        ++unreadable;
        return;
      }
      // The first frame that shows a painted time; repeats of it (an unchanged screen sent
      // again) are not new paints.
      if (seen.insert(*code).second) latencies.push_back((now - *code) / 10.0);
    });
  };
  std::size_t handled = 0;
  auto pump = [&](std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      auto lines = host.lines();
      for (; handled < lines.size(); ++handled) {
        auto json = JsonCoding::parse(lines[handled]);
        if (!json) continue;
        if (const auto* answer = JsonCoding::optionalMember(*json, "sdpAnswer")) {
          if (auto sdp = JsonCoding::string(*answer, "sdp")) offerer->handleRemoteSDP(*sdp);
        } else if (const auto* ice = JsonCoding::optionalMember(*json, "iceCandidate")) {
          if (const auto* c = JsonCoding::optionalMember(*ice, "candidate")) {
            if (auto info = IceCandidateInfo::fromJson(*c)) offerer->addCandidate(*info);
          }
        }
      }
      queue.waitUntil([] { return false; }, 5ms);
    }
  };
  offerer->start();
  for (int i = 0; i < 400 && offerer->state() != PeerState::connected; ++i) pump(50ms);
  f.connected = offerer->state() == PeerState::connected;
  if (f.connected) {
    pump(3000ms);  // warm-up: the first key frame, the encoder's rate settling
    const auto host0 = ProcessStats::cpuSeconds(host.pid());
    const auto server0 = ProcessStats::cpuSeconds(server);
    const auto t0 = Clock::now();
    send({{"mark", Json::object()}});
    measuring = true;
    pump(std::chrono::seconds(seconds));
    measuring = false;
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.hostCpu = ProcessStats::cpuSince(host.pid(), host0);
    f.serverCpu = ProcessStats::cpuSince(server, server0);
  }
  offerer->close();
  queue.runUntilIdle();
  host.closeInput();
  host.wait(20s);
  {
    std::lock_guard lock(mutex);
    f.decoded = decoded;
    f.unreadable = unreadable;
    f.latencies = latencies;
  }
  // The host's own readings of the window: from its mark to its end.
  std::optional<std::size_t> marked;
  for (const auto& line : host.lines()) {
    auto json = JsonCoding::parse(line);
    if (!json) continue;
    if (const auto* m = JsonCoding::optionalMember(*json, "marked")) {
      marked = m->get<std::size_t>();
    } else if (const auto* c = JsonCoding::optionalMember(*json, "captured"); c && marked) {
      auto all = c->get<std::vector<double>>();
      if (*marked < all.size()) f.captured.assign(all.begin() + *marked, all.end());
    }
  }
  std::ifstream in(log);
  f.hostLog.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return f;
}

// Prints the figures; false when the run failed.
bool report(const char* name, const char* server, const Figures& f, int fps) {
  if (!f.connected) {
    std::printf("%-8s FAILED: no connection to the host\n%s", name, f.hostLog.c_str());
    return false;
  }
  if (f.decoded == 0) {
    std::printf("%-8s FAILED: no frame decoded in the window\n%s", name, f.hostLog.c_str());
    return false;
  }
  const auto frames = static_cast<double>(f.decoded);
  auto perFrame = [&](const std::optional<double>& cpu) {
    char text[32];
    if (!cpu) return std::string("unreadable");
    std::snprintf(text, sizeof text, "%.2f ms", 1000 * *cpu / frames);
    return std::string(text);
  };
  std::printf(
      "%-8s paint -> decoded p50 %5.1f ms, p95 %5.1f ms, p99 %5.1f ms over %zu painted times "
      "(%.0f painted); %llu frames decoded in %.1f s (%.1f/s), %llu unreadable; CPU per decoded "
      "frame: host %s, %s %s\n"
      "         of it paint -> captured (in the host, before conversion and encoding) p50 %5.1f "
      "ms, p95 %5.1f ms, p99 %5.1f ms over %zu painted times\n",
      name, ProcessStats::percentile(f.latencies, 0.5), ProcessStats::percentile(f.latencies, 0.95),
      ProcessStats::percentile(f.latencies, 0.99), f.latencies.size(), f.seconds * fps * 0.99,
      static_cast<unsigned long long>(f.decoded), f.seconds, frames / f.seconds,
      static_cast<unsigned long long>(f.unreadable), perFrame(f.hostCpu).c_str(), server,
      perFrame(f.serverCpu).c_str(), ProcessStats::percentile(f.captured, 0.5),
      ProcessStats::percentile(f.captured, 0.95), ProcessStats::percentile(f.captured, 0.99),
      f.captured.size());
  return f.unreadable == 0 && !f.latencies.empty();
}

// The X server's process: OMBREL_XSERVER_PID, else from the lock file it keeps for its display
// number.
pid_t xServerPid() {
  if (const char* pid = std::getenv("OMBREL_XSERVER_PID"); pid && *pid) return std::atoi(pid);
  const char* display = std::getenv("DISPLAY");
  const char* colon = display ? std::strchr(display, ':') : nullptr;
  if (!colon) return -1;
  std::ifstream lock("/tmp/.X" + std::to_string(std::atoi(colon + 1)) + "-lock");
  long pid = -1;
  lock >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace

int main(int argc, char** argv) {
  const int fps = std::atoi(option(argc, argv, "--fps", "30").c_str());
  const std::string hostPath = option(argc, argv, "--host", "");
  initializeXlib();
  if (!hostPath.empty()) return runHost(hostPath, fps);
  const int seconds = std::atoi(option(argc, argv, "--seconds", "20").c_str());
  if (fps <= 0 || seconds <= 0) {
    std::fprintf(stderr, "--fps and --seconds take positive numbers\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string paintRate = std::to_string(fps * 0.99);
  bool ok = true;
  std::printf("paint -> decoded at %d fps, %d s per path, 1920x1080, loopback\n", fps, seconds);

  if (std::getenv("DISPLAY")) {
    test::ChildProcess painter(test::ChildProcess::Options{.program = OMBREL_TIMECODE_PAINTER,
                                                           .arguments = {"--fps", paintRate}});
    painter.waitForLine([](const std::string& l) { return l.starts_with("painting"); }, 20s);
    ok = report("X11", "Xvfb", measure("x11", fps, seconds, xServerPid(), self), fps) && ok;
  } else {
    std::printf("X11      skipped (no DISPLAY)\n");
  }

  auto& mutter = ombrel::testing::MutterEnvironment::instance();
  mutter.SetUp();
  if (!mutter.ready()) {
    std::printf("Wayland  FAILED: no headless mutter: %s\n", mutter.reason().c_str());
    return 1;
  }
  {
    test::ChildProcess client(test::ChildProcess::Options{.program = OMBREL_WAYLAND_CLIENT});
    if (!client.waitForLine([](const std::string& l) { return l.starts_with("ready "); }, 20s)) {
      std::printf("Wayland  FAILED: the client showed no window\n");
      ok = false;
    } else {
      client.write("timecode " + paintRate + "\n");
      ok = report("Wayland", "mutter",
                  measure("wayland", fps, seconds, mutter.compositorPid(), self), fps) &&
           ok;
    }
  }
  mutter.TearDown();
  return ok ? 0 : 1;
}
