// Streams the X display from `ombrel-tool stream --loopback` (the host, a separate process) to an
// offerer session here, and runs ffmpeg's x11grab + libx264 (ultrafast, zerolatency, to null)
// on the same screen at the same rate as the reference. Workloads: a changing screen (a
// scrolling document with a frame counter stamped in the top-left corner) at 30 and 60 fps,
// then, at the first rate, typing (one caret and a few characters a second), pointer moves
// only, and an unchanged screen. Reports, side by side, the host's and the X server's CPU (the
// grab copy runs in the server), frames delivered, paint-to-decoded latency (read back from
// the counter) and, for the host, where each frame's time goes (grab, convert, encode,
// packetize, and decode here). Usage:
//   ombrel-stream-bench [--fps N[,M]] [--seconds S] [--idle-seconds S] [--no-ffmpeg]
// OMBREL_STREAM_TOOL names another ombrel-tool to run as the host (a build to compare with).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FfmpegReference.h"
#include "ProcessStats.h"
#include "Tovrand/Displays/Linux/X11Connection.h"
#include "TovrandKit/Protocol/IceCandidateInfo.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandRTC/Peer/PeerSession.h"
#include "TovrandRTC/Video/FrameTiming.h"
#include "TovrandRTC/Video/RemoteVideoTrack.h"

namespace {

using namespace ombrel;
using Clock = std::chrono::steady_clock;
using ProcessStats::cpuSeconds;
using ProcessStats::percentile;

// Paint and decode times both come from this monotonic clock in this one process, so their
// difference is a latency; a wall clock could be set back in between.
std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// The counter strip is 16 cells of 32 pixels, 512 by 32 in all. Painter draws it and Host::decoded
// reads it back, so both depend on these two values. The counter repeats after 65536 frames, about
// 18 minutes at 60 fps.
constexpr int kBits = 16;
constexpr int kCell = 32;

enum class Workload { changing, typing, pointer, idle };

const char* nameOf(Workload w) {
  switch (w) {
    case Workload::changing:
      return "changing";
    case Workload::typing:
      return "typing";
    case Workload::pointer:
      return "pointer";
    case Workload::idle:
      return "idle";
  }
  return "?";
}

// Paints one workload on a window over the whole screen: the scrolling "document" with the frame
// counter as black and white cells (remembering when each counter value reached the screen), or
// typing: a character cell every quarter second and a caret that blinks twice a second.
class Painter {
 public:
  Painter() : display_(XOpenDisplay(nullptr)) {
    screen_ = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen_);
    height_ = DisplayHeight(display_, screen_);
    XSetWindowAttributes attributes{};
    // Override-redirect keeps a window manager from moving or framing the window, so the counter
    // stays at the screen's origin, where the decoder looks for it.
    attributes.override_redirect = True;
    window_ =
        XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, static_cast<unsigned>(width_),
                      static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect, &attributes);
    // One GC serves the window and both pixmaps because all three have the screen's default depth,
    // which XCopyArea also needs.
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    // Text-like texture, twice the screen's height so it can scroll.
    texture_ = XCreatePixmap(display_, window_, static_cast<unsigned>(width_),
                             static_cast<unsigned>(height_ * 2),
                             static_cast<unsigned>(DefaultDepth(display_, screen_)));
    XSetForeground(display_, gc_, 0xF0F0F0);
    XFillRectangle(display_, texture_, gc_, 0, 0, static_cast<unsigned>(width_),
                   static_cast<unsigned>(height_ * 2));
    // The fixed seed gives the same texture on every run at a given screen size, so the encoders
    // get the same picture to work on.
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
  // The painting thread uses the display and the pixmaps, so it is joined before they are freed.
  ~Painter() {
    stop();
    XFreePixmap(display_, back_);
    XFreePixmap(display_, texture_);
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }

  // Ends the previous workload's thread first, so one thread at a time uses the display connection
  // and the plain members. The rate matters for the changing screen only. Pointer and idle start
  // no thread and leave the last picture standing.
  void run(Workload workload, int perSecond) {
    stop();
    if (workload == Workload::typing) {
      // A fresh page: the document's text area stays as it is, the typing goes on below it.
      XCopyArea(display_, texture_, window_, gc_, 0, 0, static_cast<unsigned>(width_),
                static_cast<unsigned>(height_), 0, 0);
      XSetForeground(display_, gc_, 0xFFFFFF);
      XFillRectangle(display_, window_, gc_, 0, height_ / 2, static_cast<unsigned>(width_), 40);
      XSync(display_, False);
      caretX_ = 40;
    }
    if (workload != Workload::changing && workload != Workload::typing) return;
    stop_ = false;
    thread_ = std::thread([this, workload, perSecond] {
      // Each deadline is the previous one plus a fixed period, not the current time plus a period,
      // so the time spent painting does not slow the rate.
      auto next = Clock::now();
      int tick = 0;
      while (!stop_) {
        if (workload == Workload::changing) {
          paintOne();
          next += std::chrono::microseconds(1'000'000 / perSecond);
        } else {
          typeOne(tick++);
          next += std::chrono::milliseconds(250);
        }
        std::this_thread::sleep_until(next);
      }
    });
  }
  // May be called repeatedly, or when nothing runs. It returns once the thread wakes from its
  // current sleep, so it can take up to one period.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] std::uint32_t painted() const { return paintedCount_.load(); }
  // Zero means that no frame with this counter was painted yet. Once the counter has passed 65535,
  // a slot holds the time of its latest use.
  [[nodiscard]] std::int64_t paintedAt(std::uint32_t counter) const {
    return painted_[counter % painted_.size()].load();
  }

 private:
  // The frame is composed off screen and shown with one request, which the server carries out
  // whole: a grab never sees half a counter.
  void paintOne() {
    ++counter_;
    // The offset stays below the screen height and the texture is two heights tall, so the copy
    // never runs past its end: at 1080 rows the last offset, 1079, reads rows 1079 to 2158.
    scroll_ = (scroll_ + 3) % height_;
    XCopyArea(display_, texture_, back_, gc_, 0, scroll_, static_cast<unsigned>(width_),
              static_cast<unsigned>(height_), 0, 0);
    // The lowest bit is the leftmost cell: counter 5 paints cells 0 and 2 white and the rest
    // black.
    for (int bit = 0; bit < kBits; ++bit) {
      XSetForeground(display_, gc_, (counter_ >> bit) & 1 ? 0xFFFFFF : 0x000000);
      XFillRectangle(display_, back_, gc_, bit * kCell, 0, kCell, kCell);
    }
    // Waits until the server has composed the frame, so that this work is not counted as latency.
    // The time is stored before the copy that shows the frame; the other way round, a fast decoder
    // could look up a counter that has no time yet.
    XSync(display_, False);
    painted_[counter_ % painted_.size()] = nowMicros();
    XCopyArea(display_, back_, window_, gc_, 0, 0, static_cast<unsigned>(width_),
              static_cast<unsigned>(height_), 0, 0);
    XSync(display_, False);
    ++paintedCount_;
  }

  // Every tick types a character; every other tick the caret changes state.
  void typeOne(int tick) {
    const int top = height_ / 2 + 10;
    XSetForeground(display_, gc_, 0xFFFFFF);
    XFillRectangle(display_, window_, gc_, caretX_, top, 2, 18);
    XSetForeground(display_, gc_, 0x202020);
    XFillRectangle(display_, window_, gc_, caretX_ + 1, top + 4, 7, 12);
    // On a screen 1920 wide the caret goes as far as 1880; the next step would be 1890, so it
    // returns to 40 and the line is wiped for reuse.
    caretX_ = caretX_ + 10 > width_ - 40 ? 40 : caretX_ + 10;
    if (caretX_ == 40) {
      XSetForeground(display_, gc_, 0xFFFFFF);
      XFillRectangle(display_, window_, gc_, 0, top, static_cast<unsigned>(width_), 20);
    }
    // Ticks 0 and 1 show the caret, 2 and 3 leave it erased: a full blink takes four ticks, one
    // second.
    if ((tick / 2) % 2 == 0) {
      XSetForeground(display_, gc_, 0x000000);
      XFillRectangle(display_, window_, gc_, caretX_, top, 2, 18);
    }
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
  int caretX_ = 40;
  // Not reset between workloads, so a late frame from an earlier one cannot be taken for a new
  // frame with the same number until the counter wraps.
  std::uint32_t counter_ = 0;
  std::atomic<std::uint32_t> paintedCount_{0};
  // Written by the painting thread and read where frames are decoded, hence the atomic slots. They
  // start at zero.
  std::array<std::atomic<std::int64_t>, 1 << kBits> painted_{};
  std::atomic<bool> stop_{true};
  std::thread thread_;
};

// Moves the pointer in a circle through XTEST, 60 moves a second, as a phone's drag would.
class PointerMover {
 public:
  void run() {
    stop();
    stop_ = false;
    thread_ = std::thread([this] {
      // The thread opens a connection of its own, so it never shares the painter's Display.
      Display* display = XOpenDisplay(nullptr);
      const int cx = DisplayWidth(display, DefaultScreen(display)) / 2;
      const int cy = DisplayHeight(display, DefaultScreen(display)) / 2;
      auto next = Clock::now();
      for (int step = 0; !stop_; ++step) {
        // A circle takes 2π / 0.05, about 126 steps, so roughly 2.1 seconds at 60 moves a second.
        const double angle = step * 0.05;
        XTestFakeMotionEvent(display, -1, cx + static_cast<int>(300 * std::cos(angle)),
                             cy + static_cast<int>(300 * std::sin(angle)), CurrentTime);
        XFlush(display);
        next += std::chrono::microseconds(1'000'000 / 60);
        std::this_thread::sleep_until(next);
      }
      XCloseDisplay(display);
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~PointerMover() { stop(); }

 private:
  std::atomic<bool> stop_{true};
  std::thread thread_;
};

// The X server's process: OMBREL_XSERVER_PID, else from the lock file it keeps for its display
// number.
pid_t xServerPid() {
  if (const char* pid = std::getenv("OMBREL_XSERVER_PID"); pid && *pid) return std::atoi(pid);
  const char* display = std::getenv("DISPLAY");
  if (!display) return -1;
  const char* colon = std::strchr(display, ':');
  if (!colon) return -1;
  // atoi stops at the dot, so ":1.0" gives display 1 and the lock file /tmp/.X1-lock. If that file
  // cannot be opened the result stays -1, and main then reports that there is no server CPU
  // figure.
  const int number = std::atoi(colon + 1);
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  long pid = -1;
  lock >> pid;
  return static_cast<pid_t>(pid);
}

std::string option(int argc, char** argv, const char* name, const char* fallback) {
  // Stops one short of the end, so a name given last, without a value, falls back to the default.
  // The first occurrence wins.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

bool hasFlag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

// What one workload cost over its window.
struct Figures {
  Workload workload = Workload::idle;
  int fps = 0;
  double seconds = 0;
  std::optional<double> ownCpu;     // the streaming process; nothing when unreadable
  std::optional<double> serverCpu;  // the X server; nothing when unknown or unreadable
  double frames = 0;                // frames delivered (decoded here, or encoded by ffmpeg)
  double painted = 0;               // screen changes the painter made
  std::vector<double> latencies;
  std::size_t unreadCounters = 0;  // decoded frames whose counter named no painted frame
  std::optional<FrameTiming::Snapshot> hostBefore, hostAfter;
  FrameTiming::Snapshot localBefore{}, localAfter{};
};

class Host {
 public:
  explicit Host(int fps, Painter& painter) : painter_(painter) {
    // Another build of the tool (an earlier version, to compare with) may stand in.
    const char* tool = std::getenv("OMBREL_STREAM_TOOL");
    if (!tool || !*tool) tool = OMBREL_TOOL_PATH;
    try {
      process_ = std::make_unique<test::ChildProcess>(test::ChildProcess::Options{
          .program = tool,
          .arguments = {"stream", "--loopback", "--fps", std::to_string(fps)},
          .onLine = [this](const std::string& line) { handleLine(line); },
          .stopGrace = std::chrono::minutes(1),
      });
    } catch (const std::runtime_error&) {
      process_.reset();
    }
  }

  ~Host() {
    if (offerer_) offerer_->close();
    if (!process_) return;
    // It ends with its input; asked with SIGTERM only when it does not.
    process_->closeInput();
    (void)process_->waitForExit(std::chrono::seconds(5));
    process_.reset();
  }

  bool connect() {
    if (!process_) return false;
    auto factory = PeerSession::sharedFactory();
    offerer_ = PeerSession::create(queue_, PeerRole::offerer, {}, factory, {.loopbackOnly = true});
    offerer_->onLocalSDP = [this](const std::string& sdp) { send({{"sdpOffer", {{"sdp", sdp}}}}); };
    offerer_->onLocalCandidate = [this](const IceCandidateInfo& c) {
      send({{"iceCandidate", {{"candidate", c.toJson()}}}});
    };
    offerer_->onRemoteVideo = [this](std::shared_ptr<RemoteVideoTrack> track) {
      track->setFrameHandler([this](const DecodedFrame& frame) { decoded(frame); });
    };
    offerer_->start();
    return queue_.waitUntil([this] { return offerer_->state() == PeerState::connected; },
                            std::chrono::seconds(20));
  }

  void pump(std::chrono::milliseconds d) {
    // The condition never holds, so this lasts the whole of d; it waits on the queue instead of
    // sleeping so that posted signalling is still handled.
    queue_.waitUntil([] { return false; }, d);
  }

  Figures measure(Workload workload, int fps, int seconds, pid_t server) {
    Figures f;
    f.workload = workload;
    f.fps = fps;
    f.hostBefore = stageTimes();
    f.localBefore = FrameTiming::process().snapshot();
    {
      std::lock_guard lock(mutex_);
      latencies_.clear();
      unreadCounters_ = 0;
    }
    measuring_ = workload == Workload::changing;
    const auto frames0 = frames_.load();
    const auto painted0 = painter_.painted();
    const auto own0 = cpuSeconds(process_->pid()), server0 = cpuSeconds(server);
    const auto t0 = Clock::now();
    pump(std::chrono::seconds(seconds));
    f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    f.ownCpu = ProcessStats::cpuSince(process_->pid(), own0);
    f.serverCpu = ProcessStats::cpuSince(server, server0);
    f.frames = static_cast<double>(frames_.load() - frames0);
    f.painted = static_cast<double>(painter_.painted() - painted0);
    measuring_ = false;
    {
      std::lock_guard lock(mutex_);
      f.latencies = latencies_;
      f.unreadCounters = unreadCounters_;
    }
    f.hostAfter = stageTimes();
    f.localAfter = FrameTiming::process().snapshot();
    return f;
  }

 private:
  void send(const Json& json) {
    std::string line = JsonCoding::dump(json) + "\n";
    process_->write(line);
  }

  // The host's stage figures so far; nothing from a host that does not report them.
  std::optional<FrameTiming::Snapshot> stageTimes() {
    std::unique_lock lock(mutex_);
    // The number to wait for is fixed before the request goes out: after three answers so far, the
    // wait ends at the fourth. The predicate looks at the count and not just the signal, so a very
    // quick answer is not lost.
    const auto wanted = stageAnswers_ + 1;
    send({{"stageTimes", Json::object()}});
    if (!answered_.wait_for(lock, std::chrono::seconds(2),
                            [&] { return stageAnswers_ >= wanted; })) {
      return std::nullopt;
    }
    return stages_;
  }

  void decoded(const DecodedFrame& frame) {
    ++frames_;
    if (!measuring_ || frame.width < kBits * kCell) return;
    std::uint32_t counter = 0;
    for (int bit = 0; bit < kBits; ++bit) {
      auto luma = frame.y[(kCell / 2) * frame.strideY + bit * kCell + kCell / 2];
      if (luma > 128) counter |= 1u << bit;
    }
    auto painted = painter_.paintedAt(counter);
    auto latency = static_cast<double>(nowMicros() - painted) / 1000.0;
    // Every frame counts, however late; one whose counter names no painted frame is told apart.
    std::lock_guard lock(mutex_);
    if (painted > 0 && latency >= 0) {
      latencies_.push_back(latency);
    } else {
      ++unreadCounters_;
    }
  }

  // On the process's reader thread: the figures are answered at once, the rest goes to the queue.
  void handleLine(const std::string& line) {
    auto json = JsonCoding::parse(line);
    if (!json) return;
    if (const auto* stages = JsonCoding::optionalMember(*json, "stageTimes")) {
      auto snapshot = FrameTiming::fromJson(*stages);
      std::lock_guard lock(mutex_);
      if (snapshot) stages_ = *snapshot;
      ++stageAnswers_;
      answered_.notify_all();
      return;
    }
    queue_.post([this, json = std::move(*json)] {
      if (const auto* answer = JsonCoding::optionalMember(json, "sdpAnswer")) {
        if (auto sdp = JsonCoding::string(*answer, "sdp")) offerer_->handleRemoteSDP(*sdp);
      } else if (const auto* ice = JsonCoding::optionalMember(json, "iceCandidate")) {
        if (const auto* c = JsonCoding::optionalMember(*ice, "candidate")) {
          if (auto info = IceCandidateInfo::fromJson(*c)) offerer_->addCandidate(*info);
        }
      }
    });
  }

  Painter& painter_;
  ManualMainQueue queue_;
  std::shared_ptr<PeerSession> offerer_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::uint64_t stageAnswers_ = 0;
  FrameTiming::Snapshot stages_{};
  std::vector<double> latencies_;
  std::size_t unreadCounters_ = 0;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<bool> measuring_{false};
  // Last, so that its reader (which reaches the members above) ends before they go.
  std::unique_ptr<test::ChildProcess> process_;
};

// ffmpeg's x11grab + libx264 on the same screen for `seconds` after its start-up, its frames
// and CPU and the server's over that window.
std::expected<Figures, std::string> ffmpegRun(Workload workload, int fps, int seconds,
                                              const std::string& size, pid_t server) {
  auto window = FfmpegReference::run(fps, seconds, size, server);
  if (!window) return std::unexpected(window.error());
  Figures f;
  f.workload = workload;
  f.fps = fps;
  f.seconds = window->seconds;
  f.ownCpu = window->cpuSeconds;
  f.serverCpu = window->watchedCpuSeconds;
  f.frames = window->frames;
  return f;
}

void printStages(const Figures& f) {
  struct Row {
    FrameStage stage;
    const FrameTiming::Stage* before;
    const FrameTiming::Stage* after;
  };
  std::vector<Row> rows;
  // These stages happen in the host and need both of its snapshots; without them only decode is
  // printed, which is timed in this process.
  for (auto stage : {FrameStage::grab, FrameStage::convert, FrameStage::encode,
                     FrameStage::packetize, FrameStage::grabToSent}) {
    if (!f.hostBefore || !f.hostAfter) break;
    const auto i = static_cast<std::size_t>(stage);
    rows.push_back({stage, &(*f.hostBefore)[i], &(*f.hostAfter)[i]});
  }
  const auto d = static_cast<std::size_t>(FrameStage::decode);
  rows.push_back({FrameStage::decode, &f.localBefore[d], &f.localAfter[d]});
  for (const auto& row : rows) {
    const auto count = row.after->count - row.before->count;
    // A stage that did not run in the window has no mean, and dividing by its count would fail.
    if (count == 0) continue;
    const double mean =
        static_cast<double>(row.after->totalNs - row.before->totalNs) / static_cast<double>(count);
    std::printf(
        "      %-11s %6.1f /s  mean %7.3f ms  p50 %7.3f ms  p95 %7.3f ms\n",
        std::string(toString(row.stage)).c_str(), static_cast<double>(count) / f.seconds,
        mean / 1e6,
        static_cast<double>(FrameTiming::percentileNs(*row.before, *row.after, 0.5)) / 1e6,
        static_cast<double>(FrameTiming::percentileNs(*row.before, *row.after, 0.95)) / 1e6);
  }
}

std::string percentOfACore(std::optional<double> cpu, double seconds) {
  if (!cpu) return "unreadable";
  char text[32];
  std::snprintf(text, sizeof text, "%6.2f %%", 100 * *cpu / seconds);
  return text;
}

std::string perFrame(std::optional<double> cpu, double frames) {
  if (!cpu) return "?";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", 1000 * *cpu / frames);
  return text;
}

void printFigures(const char* who, const Figures& f) {
  std::printf("  %-6s %-8s %3d fps: own %s of a core, X server %s, %5.1f frames/s", who,
              nameOf(f.workload), f.fps, percentOfACore(f.ownCpu, f.seconds).c_str(),
              percentOfACore(f.serverCpu, f.seconds).c_str(), f.frames / f.seconds);
  if (f.frames > 0) {
    std::printf(", per frame %s + %s ms", perFrame(f.ownCpu, f.frames).c_str(),
                perFrame(f.serverCpu, f.frames).c_str());
  }
  std::printf("\n");
  if (f.painted > 0) std::printf("      screen changes %.1f/s\n", f.painted / f.seconds);
  if (!f.latencies.empty()) {
    std::printf("      paint-to-decoded p50 %.1f ms, p95 %.1f ms (%zu samples)\n",
                percentile(f.latencies, 0.5), percentile(f.latencies, 0.95), f.latencies.size());
  }
  if (f.unreadCounters > 0) {
    std::printf("      %zu decoded frames showed no counter that was painted\n", f.unreadCounters);
  }
}

std::vector<int> rates(const std::string& list) {
  std::vector<int> out;
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    // Entries that are not positive numbers are dropped, so "30,x,60" gives 30 and 60. If nothing
    // is left, main prints its requirements and exits.
    if (int fps = std::atoi(item.c_str()); fps > 0) out.push_back(fps);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  ombrel::initializeXlib();
  const auto fpsList = rates(option(argc, argv, "--fps", "30,60"));
  const int seconds = std::atoi(option(argc, argv, "--seconds", "10").c_str());
  const int idleSeconds = std::atoi(option(argc, argv, "--idle-seconds", "10").c_str());
  const bool withFfmpeg = !hasFlag(argc, argv, "--no-ffmpeg");
  if (!std::getenv("DISPLAY") || fpsList.empty() || seconds <= 0 || idleSeconds <= 0) {
    std::fprintf(stderr, "needs DISPLAY, --fps N[,M], --seconds S > 0, --idle-seconds S > 0\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  const pid_t server = xServerPid();
  if (server <= 0) std::fprintf(stderr, "the X server's process is unknown: no server CPU\n");

  Painter painter;
  PointerMover pointer;
  const std::string size = std::to_string(painter.width()) + "x" + std::to_string(painter.height());
  // The first rate runs every workload; further rates only the changing screen.
  auto workloads = [&](int fps) {
    return fps == fpsList.front() ? std::vector{Workload::changing, Workload::typing,
                                                Workload::pointer, Workload::idle}
                                  : std::vector{Workload::changing};
  };
  auto start = [&](Workload w, int fps) {
    pointer.stop();
    painter.run(w, fps);
    if (w == Workload::pointer) pointer.run();
  };
  auto windowOf = [&](Workload w) { return w == Workload::idle ? idleSeconds : seconds; };

  std::vector<Figures> ours, theirs;
  for (int fps : fpsList) {
    Host host(fps, painter);
    painter.run(Workload::changing, fps);
    if (!host.connect()) {
      std::fprintf(stderr, "no connection\n");
      return 1;
    }
    host.pump(std::chrono::milliseconds(2000));  // warm up
    for (auto w : workloads(fps)) {
      start(w, fps);
      host.pump(std::chrono::milliseconds(1000));  // the change of workload settles
      ours.push_back(host.measure(w, fps, windowOf(w), server));
    }
    pointer.stop();
    painter.stop();
  }
  if (withFfmpeg) {
    for (int fps : fpsList) {
      for (auto w : workloads(fps)) {
        start(w, fps);
        auto f = ffmpegRun(w, fps, windowOf(w), size, server);
        if (!f) {
          // On standard output: run.sh keeps only that.
          std::printf("ffmpeg at %d fps (%s): %s\n", fps, nameOf(w), f.error().c_str());
          return 1;
        }
        theirs.push_back(*f);
      }
      pointer.stop();
      painter.stop();
    }
  }

  std::printf("%s Xvfb, loopback; %d s per workload (%d s idle); own = the streaming process\n",
              size.c_str(), seconds, idleSeconds);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    printFigures("ombrel", ours[i]);
    printStages(ours[i]);
    if (i < theirs.size()) printFigures("ffmpeg", theirs[i]);
  }
  std::fflush(stdout);
  return 0;
}
