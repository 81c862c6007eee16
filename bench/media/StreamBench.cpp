// Streams the X display from `ombrel-tool stream --loopback` (the host, a separate process) to an
// offerer session here, while a painter changes the screen like a scrolling document with a
// frame counter stamped in the top-left corner. Reports frames received per second, paint-to-
// decoded latency (read back from the counter), the host's CPU, the same for an unchanged screen,
// and the host's resident memory. Usage:
//   ombrel-stream-bench [--fps N] [--seconds S] [--idle-seconds S] [--rss-seconds S]
//   ombrel-stream-bench --ffmpeg [--fps N] [--seconds S]   (the reference: the same screen
//     grabbed and encoded by ffmpeg's x11grab and libx264 ultrafast/zerolatency to null)
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FfmpegReference.h"
#include "ProcessStats.h"
#include "Tovrand/Displays/Linux/X11Connection.h"
#include "TovrandKit/Protocol/IceCandidateInfo.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandRTC/Peer/PeerSession.h"
#include "TovrandRTC/Video/RemoteVideoTrack.h"

extern char** environ;

namespace {

using namespace ombrel;
using Clock = std::chrono::steady_clock;

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

constexpr int kBits = 16;
constexpr int kCell = 32;

// Paints a scrolling "document" over the whole screen and the frame counter as black and white
// cells; remembers when each counter value reached the screen.
class Painter {
 public:
  Painter() : display_(XOpenDisplay(nullptr)) {
    screen_ = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen_);
    height_ = DisplayHeight(display_, screen_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ =
        XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(width_),
                      static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect, &attributes);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    // Text-like texture, twice the screen's height so it can scroll.
    texture_ = XCreatePixmap(display_, window_, static_cast<unsigned>(width_),
                             static_cast<unsigned>(height_ * 2),
                             static_cast<unsigned>(DefaultDepth(display_, screen_)));
    XSetForeground(display_, gc_, 0xF0F0F0);
    XFillRectangle(display_, texture_, gc_, 0, 0, static_cast<unsigned>(width_),
                   static_cast<unsigned>(height_ * 2));
    std::mt19937 random(7);
    for (int y = 20; y < height_ * 2 - 20; y += 18) {
      for (int x = 40; x < width_ - 60;) {
        int word = 10 + static_cast<int>(random() % 60);
        XSetForeground(display_, gc_, random() % 8 == 0 ? 0x2040A0 : 0x202020);
        XFillRectangle(display_, texture_, gc_, x, y, static_cast<unsigned>(word), 11);
        x += word + 7;
      }
    }
    back_ = XCreatePixmap(display_, window_, static_cast<unsigned>(width_),
                          static_cast<unsigned>(height_),
                          static_cast<unsigned>(DefaultDepth(display_, screen_)));
    XMapRaised(display_, window_);
    XSync(display_, False);
  }
  ~Painter() {
    stop();
    XFreePixmap(display_, back_);
    XFreePixmap(display_, texture_);
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  void run(int perSecond) {
    stop();
    stop_ = false;
    thread_ = std::thread([this, perSecond] {
      auto next = Clock::now();
      while (!stop_) {
        paintOne();
        next += std::chrono::microseconds(1'000'000 / perSecond);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] std::uint32_t painted() const { return paintedCount_.load(); }
  [[nodiscard]] std::int64_t paintedAt(std::uint32_t counter) const {
    return painted_[counter % painted_.size()].load();
  }

 private:
  // The frame is composed off screen and shown with one request, which the server carries out
  // whole: a grab never sees half a counter.
  void paintOne() {
    ++counter_;
    scroll_ = (scroll_ + 3) % height_;
    XCopyArea(display_, texture_, back_, gc_, 0, scroll_, static_cast<unsigned>(width_),
              static_cast<unsigned>(height_), 0, 0);
    for (int bit = 0; bit < kBits; ++bit) {
      XSetForeground(display_, gc_, (counter_ >> bit) & 1 ? 0xFFFFFF : 0x000000);
      XFillRectangle(display_, back_, gc_, bit * kCell, 0, kCell, kCell);
    }
    XSync(display_, False);
    painted_[counter_ % painted_.size()] = nowMicros();
    XCopyArea(display_, back_, window_, gc_, 0, 0, static_cast<unsigned>(width_),
              static_cast<unsigned>(height_), 0, 0);
    XSync(display_, False);
    ++paintedCount_;
  }

  Display* display_;
  int screen_ = 0;
  int width_ = 0;
  int height_ = 0;
  Window window_ = 0;
  GC gc_ = nullptr;
  Pixmap texture_ = 0;
  Pixmap back_ = 0;
  int scroll_ = 0;
  std::uint32_t counter_ = 0;
  std::atomic<std::uint32_t> paintedCount_{0};
  std::array<std::atomic<std::int64_t>, 1 << kBits> painted_{};
  std::atomic<bool> stop_{true};
  std::thread thread_;
};

struct Host {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

Host spawnHost(int fps) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string rate = std::to_string(fps);
  const char* argv[] = {OMBREL_TOOL_PATH, "stream", "--loopback", "--fps", rate.c_str(), nullptr};
  Host host;
  if (posix_spawn(&host.pid, OMBREL_TOOL_PATH, &actions, nullptr, const_cast<char**>(argv),
                  environ) != 0) {
    host.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  host.input = in[1];
  host.output = out[0];
  return host;
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int intOption(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

bool hasFlag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

int runFfmpegReference(int fps, int seconds) {
  Painter painter;
  Display* display = XOpenDisplay(nullptr);
  std::string size = std::to_string(DisplayWidth(display, DefaultScreen(display))) + "x" +
                     std::to_string(DisplayHeight(display, DefaultScreen(display)));
  XCloseDisplay(display);
  painter.run(fps);
  double changing = FfmpegReference::cpuSeconds(fps, seconds, size);
  painter.stop();
  double unchanged = FfmpegReference::cpuSeconds(fps, seconds, size);
  if (changing < 0 || unchanged < 0) {
    std::fprintf(stderr, "ffmpeg failed (is it installed?)\n");
    return 1;
  }
  std::printf("ffmpeg x11grab + libx264 ultrafast/zerolatency to null, %d fps, %d s, %s\n", fps,
              seconds, size.c_str());
  std::printf("  CPU, changing screen:         %.1f %% of a core, %.2f ms per frame\n",
              100 * changing / seconds, 1000 * changing / (fps * seconds));
  std::printf("  CPU, unchanged screen:        %.1f %% of a core\n", 100 * unchanged / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ombrel::initializeXlib();
  const int fps = intOption(argc, argv, "--fps", 30);
  const int seconds = intOption(argc, argv, "--seconds", 10);
  const int idleSeconds = intOption(argc, argv, "--idle-seconds", 10);
  const int rssSeconds = intOption(argc, argv, "--rss-seconds", 0);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs DISPLAY\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  if (hasFlag(argc, argv, "--ffmpeg")) return runFfmpegReference(fps, seconds);
  Painter painter;
  Host host = spawnHost(fps);
  if (host.pid <= 0) return 1;

  ManualMainQueue queue;
  auto factory = PeerSession::sharedFactory();
  auto offerer = PeerSession::create(queue, PeerRole::offerer, {}, factory, {.loopbackOnly = true});
  auto send = [&](const Json& json) {
    std::string line = JsonCoding::dump(json) + "\n";
    [[maybe_unused]] auto n = write(host.input, line.data(), line.size());
  };
  offerer->onLocalSDP = [&](const std::string& sdp) { send({{"sdpOffer", {{"sdp", sdp}}}}); };
  offerer->onLocalCandidate = [&](const IceCandidateInfo& c) {
    send({{"iceCandidate", {{"candidate", c.toJson()}}}});
  };

  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<bool> measuring{false};
  offerer->onRemoteVideo = [&](std::shared_ptr<RemoteVideoTrack> track) {
    track->setFrameHandler([&](const DecodedFrame& frame) {
      ++frames;
      if (!measuring || frame.width < kBits * kCell) return;
      std::uint32_t counter = 0;
      for (int bit = 0; bit < kBits; ++bit) {
        auto luma = frame.y[(kCell / 2) * frame.strideY + bit * kCell + kCell / 2];
        if (luma > 128) counter |= 1u << bit;
      }
      auto painted = painter.paintedAt(counter);
      auto latency = static_cast<double>(nowMicros() - painted) / 1000.0;
      if (painted > 0 && latency >= 0 && latency < 2000) {
        std::lock_guard lock(mutex);
        latencies.push_back(latency);
      }
    });
  };

  std::thread reader([&] {
    std::string pending;
    char buffer[8192];
    for (;;) {
      auto n = read(host.output, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        auto line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        queue.post([&offerer, line] {
          auto json = JsonCoding::parse(line);
          if (!json) return;
          if (const auto* answer = JsonCoding::optionalMember(*json, "sdpAnswer")) {
            if (auto sdp = JsonCoding::string(*answer, "sdp")) offerer->handleRemoteSDP(*sdp);
          } else if (const auto* ice = JsonCoding::optionalMember(*json, "iceCandidate")) {
            if (const auto* c = JsonCoding::optionalMember(*ice, "candidate")) {
              if (auto info = IceCandidateInfo::fromJson(*c)) offerer->addCandidate(*info);
            }
          }
        });
      }
    }
  });

  offerer->start();
  painter.run(fps);
  bool up = queue.waitUntil([&] { return offerer->state() == PeerState::connected; },
                            std::chrono::seconds(20));
  if (!up) {
    std::fprintf(stderr, "no connection\n");
    kill(host.pid, SIGTERM);
    return 1;
  }
  auto pump = [&](std::chrono::milliseconds d) { queue.waitUntil([] { return false; }, d); };
  pump(std::chrono::milliseconds(2000));  // warm up
  const long rssStart = residentKiB(host.pid);

  // Changing screen.
  measuring = true;
  auto frames0 = frames.load();
  auto painted0 = painter.painted();
  auto cpu0 = ProcessStats::cpuSeconds(host.pid);
  auto t0 = Clock::now();
  pump(std::chrono::seconds(seconds));
  auto elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  auto received = static_cast<double>(frames.load() - frames0);
  auto paintedFrames = static_cast<double>(painter.painted() - painted0);
  auto cpu = ProcessStats::cpuSeconds(host.pid) - cpu0;
  measuring = false;
  std::vector<double> measured;
  {
    std::lock_guard lock(mutex);
    measured = latencies;
  }

  // Unchanged screen.
  painter.stop();
  pump(std::chrono::milliseconds(1000));
  auto idleFrames0 = frames.load();
  auto idleCpu0 = ProcessStats::cpuSeconds(host.pid);
  auto i0 = Clock::now();
  pump(std::chrono::seconds(idleSeconds));
  auto idleElapsed = std::chrono::duration<double>(Clock::now() - i0).count();
  auto idleCpu = ProcessStats::cpuSeconds(host.pid) - idleCpu0;
  auto idleReceived = static_cast<double>(frames.load() - idleFrames0);

  long rssEnd = residentKiB(host.pid);
  if (rssSeconds > 0) {
    painter.run(fps);
    pump(std::chrono::seconds(rssSeconds));
    painter.stop();
    rssEnd = residentKiB(host.pid);
  }

  std::printf("stream %d fps, %d s changing, %d s unchanged (1920x1080 Xvfb, loopback)\n", fps,
              seconds, idleSeconds);
  std::printf("  screen changes per second:    %.1f (the painter's own rate)\n",
              paintedFrames / elapsed);
  std::printf("  frames received per second:   %.1f\n", received / elapsed);
  std::printf("  paint-to-decoded latency:     p50 %.1f ms, p95 %.1f ms (%zu samples)\n",
              ProcessStats::percentile(measured, 0.5), ProcessStats::percentile(measured, 0.95),
              measured.size());
  std::printf("  host CPU, changing screen:    %.1f %% of a core, %.2f ms per frame\n",
              100 * cpu / elapsed, received > 0 ? 1000 * cpu / received : 0.0);
  std::printf("  host CPU, unchanged screen:   %.2f %% of a core, %.1f frames per second\n",
              100 * idleCpu / idleElapsed, idleReceived / idleElapsed);
  std::printf("  host resident memory:         %ld KiB after connecting, %ld KiB after %d s\n",
              rssStart, rssEnd, seconds + idleSeconds + 3 + rssSeconds);
  std::fflush(stdout);

  offerer->close();
  close(host.input);
  int status = 0;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (waitpid(host.pid, &status, WNOHANG) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waitpid(host.pid, &status, WNOHANG) == 0) {
    kill(host.pid, SIGTERM);
    waitpid(host.pid, &status, 0);
  }
  close(host.output);
  reader.join();
  return 0;
}
