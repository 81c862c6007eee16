// Run under an X server: bash -c 'source scripts/lib/services.sh; start_services;
// build/bench/input/InputBenchmarks'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Tovrand/Displays/Linux/X11Connection.h"
#include "Tovrand/Displays/Linux/X11DisplayList.h"
#include "Tovrand/Input/InputInjector.h"
#include "Tovrand/Input/Linux/X11EventPoster.h"
#include "TovrandKit/Input/InputPlanner.h"
#include "TovrandKit/Protocol/ChannelCoding.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/XKBlib.h>

#include "Tovrand/Input/Linux/X11RecordingWindow.h"

namespace ombrel {
namespace {

using Recorder = testing::X11RecordingWindow;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 1000;

std::vector<std::string> moveDocuments() {
  std::vector<std::string> documents;
  for (int i = 0; i < kBurst; ++i) {
    const double x = (i % 100) / 100.0;
    const double y = static_cast<double>(i / 100) / 10.0;  // rows of 100 moves
    documents.push_back("{\"moveTo\":{\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
                        "}}");
  }
  return documents;
}

std::string textDocument(bool unicode) {
  std::string text;
  const std::string ascii = "The quick brown fox jumps over the lazy dog. ";
  const std::u8string mixed = u8"Grüße, déjà vu: 1 € → 日本 😀 ";
  const std::string chunk = unicode ? std::string(mixed.begin(), mixed.end()) : ascii;
  std::size_t characters = 0;
  std::size_t offset = 0;
  while (characters < kBurst) {
    if (offset >= chunk.size()) offset = 0;
    std::size_t before = offset;
    (void)Utf8Text::next(chunk, offset);
    text += chunk.substr(before, offset - before);
    ++characters;
  }
  return "{\"text\":{\"_0\":" + JsonCoding::dump(Json(text)) + "}}";
}

RemoteInput decode(const std::string& document) {
  auto input = ChannelCoding::decodeRemoteInput(
      {reinterpret_cast<const std::uint8_t*>(document.data()), document.size()});
  return input ? *input : RemoteInput{RemoteInput::ReleaseAll{}};
}

struct Session {
  Session() {
    auto opened = X11EventPoster::open();
    if (!opened) return;
    sender = opened->display();
    auto displays = std::make_unique<X11DisplayList>(sender);
    mainId = displays->mainDisplay().value_or(DisplayDescription{}).id;
    injector = std::make_unique<InputInjector>(queue, std::move(opened), std::move(displays));
  }
  // Runs the injector's later turns; the pauses between them pass in virtual time.
  void finish() {
    while (injector->isPosting()) queue.advance(InputInjector::kRebindPause);
  }
  ManualMainQueue queue;
  std::unique_ptr<InputInjector> injector;
  Display* sender = nullptr;
  std::uint32_t mainId = 0;
};

void BM_PlanMoveBurst(benchmark::State& state) {
  InputPlanner planner;
  const DisplayRect bounds{0, 0, 1920, 1080};
  std::vector<RemoteInput> inputs;
  for (const auto& document : moveDocuments()) inputs.push_back(decode(document));
  for (auto _ : state) {
    for (const auto& input : inputs) benchmark::DoNotOptimize(planner.plan(input, {}, bounds));
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PlanMoveBurst);

// Decode, plan and post 1000 moves; done when the server has taken them all. Each move on a turn
// of its own, or all of them queued up behind a busy turn (argument 1), when only the last one is
// posted.
void BM_DecodePlanPostMoveBurst(benchmark::State& state) {
  Session session;
  if (!session.injector) return state.SkipWithError("needs DISPLAY with XTEST");
  const bool queued = state.range(0) != 0;
  const auto documents = moveDocuments();
  for (auto _ : state) {
    for (const auto& document : documents) {
      session.injector->handle(decode(document), session.mainId);
      if (!queued) session.queue.runUntilIdle();
    }
    session.queue.runUntilIdle();
    XSync(session.sender, False);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetLabel(queued ? "queued behind a busy turn" : "a turn each");
}
BENCHMARK(BM_DecodePlanPostMoveBurst)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Decode, plan and post 1000 key strokes (key down and up); done when the server has taken them.
void BM_DecodePlanPostKeyStrokes(benchmark::State& state) {
  Session session;
  if (!session.injector) return state.SkipWithError("needs DISPLAY with XTEST");
  const auto input = decode("{\"key\":{\"code\":0,\"down\":true}}");
  const auto release = decode("{\"key\":{\"code\":0,\"down\":false}}");
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      session.injector->handle(input, session.mainId);
      session.injector->handle(release, session.mainId);
    }
    XSync(session.sender, False);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_DecodePlanPostKeyStrokes)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DecodePlanPostText(benchmark::State& state) {
  Session session;
  if (!session.injector) return state.SkipWithError("needs DISPLAY with XTEST");
  const auto document = textDocument(state.range(0) != 0);
  for (auto _ : state) {
    session.injector->handle(decode(document), session.mainId);
    session.finish();
    XSync(session.sender, False);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetLabel(state.range(0) ? "1000 characters, mixed Unicode" : "1000 ASCII characters");
}
BENCHMARK(BM_DecodePlanPostText)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// From the decode of one move to a client window reading the motion it caused.
void BM_MoveDecodeToReadBack(benchmark::State& state) {
  Session session;
  Recorder recorder;
  if (!session.injector || !recorder.isOpen()) return state.SkipWithError("needs DISPLAY");
  int i = 0;
  for (auto _ : state) {
    const double x = (i++ % 2) ? 0.25 : 0.75;
    const std::string document = "{\"moveTo\":{\"x\":" + std::to_string(x) + ",\"y\":0.5}}";
    const int expectedX = static_cast<int>(x * 1920);
    recorder.clear();
    const auto start = Clock::now();
    session.injector->handle(decode(document), session.mainId);
    session.queue.runUntilIdle();
    const bool seen = recorder.waitFor(
        [&](const auto& events) { return !events.empty() && events.back().x == expectedX; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!seen) return state.SkipWithError("motion never arrived");
  }
}
BENCHMARK(BM_MoveDecodeToReadBack)->UseManualTime()->Unit(benchmark::kMicrosecond);

// From the decode of a 1000-character text to the client reading its last character.
void BM_TextDecodeToReadBack(benchmark::State& state) {
  Session session;
  Recorder recorder;
  if (!session.injector || !recorder.isOpen()) return state.SkipWithError("needs DISPLAY");
  const auto document = textDocument(state.range(0) != 0);
  for (auto _ : state) {
    recorder.clear();
    const auto start = Clock::now();
    session.injector->handle(decode(document), session.mainId);
    session.finish();
    const bool seen = recorder.waitFor([](const auto& events) {
      std::size_t characters = 0;
      for (const auto& e : events) {
        if (e.kind == Recorder::Kind::keyPress && !e.text.empty()) ++characters;
      }
      return characters >= kBurst;
    });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!seen) return state.SkipWithError("text never arrived");
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetLabel(state.range(0) ? "mixed Unicode" : "ASCII");
}
BENCHMARK(BM_TextDecodeToReadBack)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Another client on the desktop while text is typed: how long its round trips to the server take
// at worst, and how many keymap changes it has to follow.
class DesktopProbe {
 public:
  DesktopProbe() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    int opcode = 0;
    int error = 0;
    if (XkbQueryExtension(display_, &opcode, &xkbEvent_, &error, nullptr, nullptr)) {
      XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~DesktopProbe() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  DesktopProbe(const DesktopProbe&) = delete;
  DesktopProbe& operator=(const DesktopProbe&) = delete;

  [[nodiscard]] double longestRoundTripMs() const { return longestMicros_ / 1000.0; }
  [[nodiscard]] std::size_t keymapChanges() const { return keymapChanges_; }

 private:
  void run() {
    while (!stop_) {
      const auto start = Clock::now();
      XSync(display_, False);
      const auto micros =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      longestMicros_ = std::max<std::int64_t>(longestMicros_, micros);
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        // An XKB client hears of a change as XkbMapNotify, others as MappingNotify; either
        // fetches the keymap anew.
        const bool xkbChange = xkbEvent_ != 0 && event.type == xkbEvent_ &&
                               reinterpret_cast<const XkbAnyEvent&>(event).xkb_type == XkbMapNotify;
        const bool coreChange =
            event.type == MappingNotify && event.xmapping.request == MappingKeyboard;
        if (xkbChange || coreChange) {
          ++keymapChanges_;
          if (coreChange) XRefreshKeyboardMapping(&event.xmapping);
          (void)XKeysymToKeycode(display_, XK_a);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Display* display_;
  int xkbEvent_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> longestMicros_{0};
  std::atomic<std::size_t> keymapChanges_{0};
};

// A 64 KB message of distinct characters, none of them on the keymap: every spare key is bound
// anew for each part. The window reads between turns, as a live client does; the pauses between
// parts pass in virtual time and are reported, not waited for.
void BM_DistinctText64K(benchmark::State& state) {
  Session session;
  Recorder recorder;
  if (!session.injector || !recorder.isOpen()) return state.SkipWithError("needs DISPLAY");
  std::string text;
  std::size_t characters = 0;
  for (char32_t c = 0x4E00; text.size() + 3 <= 64 * 1024; ++c, ++characters) {
    text += Utf8Text::encode(c);
  }
  const RemoteInput input = RemoteInput::Text{text};
  double longestTurn = 0;
  std::size_t turns = 0;
  std::size_t keymapChanges = 0;
  double longestRoundTrip = 0;
  bool complete = true;
  for (auto _ : state) {
    DesktopProbe probe;
    recorder.clear();
    auto turn = [&](const std::function<void()>& work) {
      const auto start = Clock::now();
      work();
      longestTurn = std::max(
          longestTurn, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      ++turns;
      recorder.sync(session.sender);
    };
    turn([&] { session.injector->handle(input, session.mainId); });
    while (session.injector->isPosting()) {
      turn([&] { session.queue.advance(InputInjector::kRebindPause); });
    }
    complete = complete && recorder.typedText() == text;
    keymapChanges = probe.keymapChanges();
    longestRoundTrip = std::max(longestRoundTrip, probe.longestRoundTripMs());
    // Given back before the next round, so that every round binds from scratch.
    session.queue.advance(InputInjector::kKeymapRestoreDelay);
    XSync(session.sender, False);
  }
  if (!complete) state.SkipWithError("the window read other characters than were typed");
  state.counters["turns"] = static_cast<double>(turns) / static_cast<double>(state.iterations());
  state.counters["longest_turn_ms"] = longestTurn;
  state.counters["paused_s"] = static_cast<double>(turns) *
                               std::chrono::duration<double>(InputInjector::kRebindPause).count() /
                               static_cast<double>(state.iterations());
  state.counters["keymap_changes"] = static_cast<double>(keymapChanges);
  state.counters["other_client_longest_round_trip_ms"] = longestRoundTrip;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(characters));
}
BENCHMARK(BM_DistinctText64K)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace ombrel

int main(int argc, char** argv) {
  // Before the benchmark library or any X connection starts.
  ombrel::initializeXlib();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
