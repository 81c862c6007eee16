/*
 * Drives an injector on a manual main queue, with a fake poster that writes each event it gets
 * into a log and fake displays that count how often they are asked. Time stands still until a test
 * advances the queue, so a test can tell what goes out inside handle, what needs a further turn
 * and what needs a pause to pass. The log and the query count belong to the fixture and outlive
 * the injector, so they can still be read after it is destroyed. Tests that split text set the
 * part size after make or after resetting the log, and before the text is handled.
 */
#include "Tovrand/Input/InputInjector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "TovrandKit/Runtime/ManualMainQueue.h"

namespace ombrel {

// Stays outside the unnamed namespace below: GoogleTest finds it by argument-dependent lookup in
// the namespace of PlannedEvent, and that lookup does not reach into unnamed namespaces. Without
// it, a failed comparison would not print events through describe.
void PrintTo(const PlannedEvent& event, std::ostream* out) {
  *out << describe(event);
}

namespace {

using namespace std::chrono_literals;

// Assigning {} clears the counts and also puts textPart back to "never split", so a loop that
// resets the log has to set textPart again for each case.
struct PosterLog {
  std::vector<PlannedEvent> posted;
  int pointerQueries = 0;
  int flushes = 0;
  int syncs = 0;
  int restores = 0;
  // Text longer than this is posted in parts of this many bytes, each waiting for readers.
  std::size_t textPart = SIZE_MAX;
};

// The pointer it reports is fixed at construction and does not follow posted moves. Expected
// positions build on that: after a move to (0, 0), a click is still expected at the starting (5,
// 6).
class FakePoster final : public EventPoster {
 public:
  FakePoster(PosterLog& log, std::optional<DisplayPoint> pointer) : log_(log), pointer_(pointer) {}
  std::optional<DisplayPoint> pointerLocation() override {
    ++log_.pointerQueries;
    return pointer_;
  }
  // With textPart 3, "abcdefgh" logs "abc" and hands back "defgh", then "def" and "gh"; "gh" fits,
  // so nothing is handed back. The cut counts bytes and could split a multibyte character, so
  // tests that split use ASCII. A textPart of zero would hand back the same text for ever.
  std::optional<Rest> post(const PlannedEvent& event) override {
    const auto* text = std::get_if<PlannedEvent::Text>(&event.value);
    if (!text || text->text.size() <= log_.textPart) {
      log_.posted.push_back(event);
      return std::nullopt;
    }
    log_.posted.push_back(PlannedEvent{PlannedEvent::Text{text->text.substr(0, log_.textPart)}});
    return Rest{PlannedEvent{PlannedEvent::Text{text->text.substr(log_.textPart)}}, true};
  }
  void flush() override { ++log_.flushes; }
  void sync() override { ++log_.syncs; }
  void restoreKeymap() override { ++log_.restores; }

 private:
  PosterLog& log_;
  std::optional<DisplayPoint> pointer_;
};

// Both queries add to one counter held by reference, so a test can show that an input was planned
// without looking at the displays at all.
class FakeDisplays final : public DisplayList {
 public:
  explicit FakeDisplays(std::vector<DisplayDescription> all, int& queries)
      : all_(std::move(all)), queries_(queries) {}
  std::vector<DisplayDescription> displays() override {
    ++queries_;
    return all_;
  }
  // Falls back to the first display when none is marked primary, and to nothing when the list is
  // empty.
  std::optional<DisplayDescription> mainDisplay() override {
    ++queries_;
    for (const auto& d : all_) {
      if (d.primary) return d;
    }
    if (all_.empty()) return std::nullopt;
    return all_.front();
  }

 private:
  std::vector<DisplayDescription> all_;
  int& queries_;
};

// The primary display is listed second, so that "main" is not simply "first".
const std::vector<DisplayDescription> kTwoDisplays{
    {7, "left", -1280, 0, 1280, 1024, false},
    {9, "main", 0, 0, 1920, 1080, true},
};

PlannedEvent mouse(MouseEventType type, DisplayPoint at, EventMouseButton button,
                   std::int64_t clickState) {
  return PlannedEvent{PlannedEvent::Mouse{type, at, button, clickState, 0}};
}
PlannedEvent text(std::string s) {
  return PlannedEvent{PlannedEvent::Text{std::move(s)}};
}
PlannedEvent key(std::uint16_t code, bool down, EventFlags flags = 0) {
  return PlannedEvent{PlannedEvent::Key{code, down, flags}};
}

class InputInjectorTest : public ::testing::Test {
 protected:
  // The new injector is built before the assignment destroys the old one, so for a moment both
  // refer to the same queue and log. The log is not cleared here, nor is the query count.
  void make(std::optional<DisplayPoint> pointer, std::vector<DisplayDescription> displays) {
    injector = std::make_unique<InputInjector>(
        queue, std::make_unique<FakePoster>(log, pointer),
        std::make_unique<FakeDisplays>(std::move(displays), displayQueries));
  }

  ManualMainQueue queue;
  PosterLog log;
  int displayQueries = 0;
  // Declared last so that it is destroyed first: it holds a reference to the queue, and its fakes
  // hold references to the log and the counter.
  std::unique_ptr<InputInjector> injector;
};

// The relative move starts from the real pointer, (500, 500), and would reach (510, 510). The
// session's display spans x from -1280 to -1, so x is held at -1 while y stays 510.
TEST_F(InputInjectorTest, MovesLandOnTheSessionDisplay) {
  make(DisplayPoint{500, 500}, kTwoDisplays);
  injector->handle(RemoteInput::MoveTo{0, 0}, 7);
  // Only the absolute move needs this turn; the relative one after it is posted inside handle.
  queue.runUntilIdle();
  injector->handle(RemoteInput::MoveBy{10, 10}, 7);  // pointer on the other display
  EXPECT_EQ(log.posted,
            (std::vector{mouse(MouseEventType::mouseMoved, {-1280, 0}, EventMouseButton::left, 0),
                         mouse(MouseEventType::mouseMoved, {-1, 510}, EventMouseButton::left, 0)}));
  EXPECT_EQ(log.flushes, 2);
}

// The fallback is display 9, though display 7 is listed first. The far corner (1, 1) is its last
// pixel, 1920 - 1 and 1080 - 1, not a point just outside it.
TEST_F(InputInjectorTest, ADisplayThatIsGoneFallsBackToTheMainDisplay) {
  make(DisplayPoint{500, 500}, kTwoDisplays);
  injector->handle(RemoteInput::MoveTo{1, 1}, 12345);
  queue.runUntilIdle();
  EXPECT_EQ(log.posted, std::vector{mouse(MouseEventType::mouseMoved, {1919, 1079},
                                          EventMouseButton::left, 0)});
}

// The centre of display 7 is (-1280 + 640, 512) = (-640, 512), so the move by (1, 2) ends at
// (-639, 514). The button press starts from the centre again, as the fake still reports no
// pointer. releaseAll is given no display and uses (0, 0).
TEST_F(InputInjectorTest,
       WithoutAPointerPositionHandlePlansFromTheCentreAndReleaseAllFromTheOrigin) {
  make(std::nullopt, kTwoDisplays);
  injector->handle(RemoteInput::MoveBy{1, 2}, 7);
  injector->handle(RemoteInput::Button{MouseButton::right, true}, 7);
  injector->releaseAll();
  EXPECT_EQ(
      log.posted,
      (std::vector{mouse(MouseEventType::mouseMoved, {-639, 514}, EventMouseButton::left, 0),
                   mouse(MouseEventType::rightMouseDown, {-640, 512}, EventMouseButton::right, 1),
                   mouse(MouseEventType::rightMouseUp, {0, 0}, EventMouseButton::right, 1)}));
  EXPECT_TRUE(injector->planner().held().isEmpty());
}

TEST_F(InputInjectorTest, ReleaseAllWithNothingHeldTouchesNothing) {
  make(DisplayPoint{1, 1}, kTwoDisplays);
  injector->releaseAll();
  EXPECT_TRUE(log.posted.empty());
  EXPECT_EQ(log.pointerQueries, 0);
  EXPECT_EQ(log.flushes, 0);
  EXPECT_EQ(displayQueries, 0);
}

// None of these inputs needs a position or a display's bounds, so planning them must not pay for a
// query. They also go out inside handle, with no turn run.
TEST_F(InputInjectorTest, KeysAndTextAskTheWindowSystemForNothing) {
  make(DisplayPoint{1, 1}, kTwoDisplays);
  injector->handle(RemoteInput::KeyPress{0, KeyModifiers::command}, 9);
  injector->handle(RemoteInput::Text{"x"}, 9);
  injector->handle(RemoteInput::Scroll{0, 40}, 9);
  EXPECT_EQ(log.posted.size(), 6u);
  EXPECT_EQ(log.pointerQueries, 0);
  EXPECT_EQ(displayQueries, 0);
}

// One query for each input, not for each event: the click posts a press and a release at the
// position found once.
TEST_F(InputInjectorTest, ButtonsAskForThePointerOnly) {
  make(DisplayPoint{5, 6}, kTwoDisplays);
  injector->handle(RemoteInput::Click{MouseButton::left, 1}, 9);
  injector->handle(RemoteInput::Button{MouseButton::left, true}, 9);
  EXPECT_EQ(log.pointerQueries, 2);
  EXPECT_EQ(displayQueries, 0);
  EXPECT_EQ(log.posted.back(),
            mouse(MouseEventType::leftMouseDown, {5, 6}, EventMouseButton::left, 1));
}

// The press already carries the flag of the modifier it sets, and the release no longer does. With
// nothing waiting ahead of it, this input is posted at once.
TEST_F(InputInjectorTest, ReleaseAllFromTheRemoteSideIsPlannedLikeAnyInput) {
  make(DisplayPoint{3, 4}, kTwoDisplays);
  injector->handle(RemoteInput::Key{56, true}, 9);
  injector->handle(RemoteInput::ReleaseAll{}, 9);
  EXPECT_EQ(log.posted, (std::vector{PlannedEvent{PlannedEvent::Key{56, true, EventFlag::shift}},
                                     PlannedEvent{PlannedEvent::Key{56, false, 0}}}));
  EXPECT_TRUE(injector->planner().held().isEmpty());
}

// Every input that may bind keys starts the delay over. The first comes at 0 s and the second at 1
// s, so the restore is due at 3 s, not 2 s.
TEST_F(InputInjectorTest, KeymapIsRestoredOnceTypingHasPaused) {
  // Keys the keymap lacks are bound for key strokes too, not only for text.
  const std::pair<const char*, std::vector<RemoteInput>> cases[] = {
      {"text", {RemoteInput::Text{"é"}, RemoteInput::Text{"€"}}},
      {"keys", {RemoteInput::Key{50, true}, RemoteInput::Key{50, false}}},
      {"key stroke", {RemoteInput::KeyPress{50, KeyModifiers::shift}, RemoteInput::Text{"x"}}},
  };
  for (const auto& [name, inputs] : cases) {
    SCOPED_TRACE(name);
    log = {};
    make(DisplayPoint{1, 1}, kTwoDisplays);
    injector->handle(inputs[0], 9);
    queue.advance(1s);
    injector->handle(inputs[1], 9);
    // Brings the clock to 2.999 s, past the moment at which a delay counted from the first input
    // would have run out.
    queue.advance(InputInjector::kKeymapRestoreDelay - 1ms);
    EXPECT_EQ(log.restores, 0);
    queue.advance(1ms);
    EXPECT_EQ(log.restores, 1);
    // The restore happens once for each pause in typing and does not repeat.
    queue.advance(1h);
    EXPECT_EQ(log.restores, 1);
  }
}

TEST_F(InputInjectorTest, MovesAndClicksLeaveTheKeymapAlone) {
  make(DisplayPoint{1, 1}, kTwoDisplays);
  injector->handle(RemoteInput::MoveTo{0.5, 0.5}, 9);
  injector->handle(RemoteInput::Click{MouseButton::left, 2}, 9);
  injector->handle(RemoteInput::Scroll{0, 80}, 9);
  queue.advance(1h);
  EXPECT_EQ(log.restores, 0);
}

// The part size of 3 gives three parts with a pause after the first two. Each part that leaves a
// rest is followed by a sync, hence one sync after "abc" and two after "def".
TEST_F(InputInjectorTest, TheRestOfATextComesOnLaterTurnsAndWhatFollowsWaitsBehindIt) {
  make(DisplayPoint{5, 6}, kTwoDisplays);
  log.textPart = 3;
  injector->handle(RemoteInput::Text{"abcdefgh"}, 9);
  injector->handle(RemoteInput::Click{MouseButton::left, 1}, 9);
  injector->handle(RemoteInput::Key{0, true}, 9);
  injector->handle(RemoteInput::ReleaseAll{}, 9);
  EXPECT_EQ(log.posted, std::vector{text("abc")});
  EXPECT_EQ(log.syncs, 1);
  EXPECT_TRUE(injector->isPosting());
  EXPECT_EQ(log.pointerQueries, 0) << "the click is planned when its turn comes";

  // Runs what is due now without moving the clock, so the rest, which waits for kRebindPause, must
  // not go out yet.
  queue.runUntilIdle();
  EXPECT_EQ(log.posted.size(), 1u) << "readers get a moment before the next part";
  queue.advance(InputInjector::kRebindPause);
  EXPECT_EQ(log.posted, (std::vector{text("abc"), text("def")}));
  EXPECT_EQ(log.syncs, 2);
  // The last part leaves no rest, so the same advance also drains the click, the key and the
  // remote release, which lifts key 0.
  queue.advance(InputInjector::kRebindPause);
  EXPECT_FALSE(injector->isPosting());
  EXPECT_EQ(log.posted,
            (std::vector{text("abc"), text("def"), text("gh"),
                         mouse(MouseEventType::leftMouseDown, {5, 6}, EventMouseButton::left, 1),
                         mouse(MouseEventType::leftMouseUp, {5, 6}, EventMouseButton::left, 1),
                         key(0, true), key(0, false)}));
  EXPECT_TRUE(injector->planner().held().isEmpty());

  // Idle again: input goes out at once.
  injector->handle(RemoteInput::Text{"xy"}, 9);
  EXPECT_EQ(log.posted.back(), text("xy"));
}

// The session ended, the connection dropped or the control channel closed: what the phone sent
// is not typed on into a desktop nobody controls any more.
TEST_F(InputInjectorTest, ReleaseAllDropsWhatWaitsAndReleasesAtOnce) {
  make(DisplayPoint{5, 6}, kTwoDisplays);
  log.textPart = 3;
  injector->handle(RemoteInput::Key{56, true}, 9);
  injector->handle(RemoteInput::Text{"abcdefgh"}, 9);
  injector->handle(RemoteInput::Button{MouseButton::left, true}, 9);
  injector->handle(RemoteInput::MoveTo{0.5, 0.5}, 9);
  injector->releaseAll();
  // Holds no mouse release: the button press was still waiting and was never planned, so the
  // planner does not count it as held. Only key 56, pressed before the text, has to be lifted.
  const std::vector expected{key(56, true, EventFlag::shift), text("abc"), key(56, false)};
  EXPECT_EQ(log.posted, expected);
  EXPECT_FALSE(injector->isPosting());
  EXPECT_TRUE(injector->planner().held().isEmpty());
  // Neither the pause after "abc" nor a turn for the dropped move may bring anything back later.
  queue.advance(1h);
  EXPECT_EQ(log.posted, expected);

  // Input that comes afterwards goes out at once again.
  injector->handle(RemoteInput::Text{"xy"}, 9);
  EXPECT_EQ(log.posted.back(), text("xy"));
}

// While a long text rests between its parts, a phone can send without end: what waits is
// bounded, and a key whose release was dropped does not stay down.
TEST_F(InputInjectorTest, WhatWaitsIsBoundedAndNothingStaysHeldForWhatWasDropped) {
  // Shorter than the textPart of 2048 set below, so each of these texts is posted whole and can be
  // counted. The byte limit allows 64 * 1024 / 1024 = 64 of them.
  const std::string kilobyte(1024, 'k');
  struct Case {
    const char* name;
    RemoteInput input;  // sent many times over
    std::function<bool(const PlannedEvent&)> isOne;
    std::size_t most;  // of those, at most this many are posted
  };
  // The moves are relative because waiting absolute moves are merged and would not fill the queue.
  // The expected key events carry shift because key 56 is held throughout.
  const Case cases[] = {
      {"keys", RemoteInput::Key{0, true},
       [](const PlannedEvent& e) { return e == key(0, true, EventFlag::shift); },
       InputInjector::kMaxPending},
      {"moves", RemoteInput::MoveBy{1, 1},
       [](const PlannedEvent& e) { return std::holds_alternative<PlannedEvent::Mouse>(e.value); },
       InputInjector::kMaxPending},
      {"texts", RemoteInput::Text{kilobyte},
       [&](const PlannedEvent& e) { return e == text(kilobyte); },
       InputInjector::kMaxPendingTextBytes / kilobyte.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log = {};
    make(DisplayPoint{5, 6}, kTwoDisplays);
    log.textPart = 2048;
    injector->handle(RemoteInput::Key{56, true}, 9);
    // Posts 2048 bytes and leaves 2048 waiting, which keeps the queue blocked while the flood
    // below arrives.
    injector->handle(RemoteInput::Text{std::string(4096, 'a')}, 9);
    ASSERT_TRUE(injector->isPosting());
    for (std::size_t i = 0; i < 4 * InputInjector::kMaxPending; ++i) injector->handle(c.input, 9);
    // The count only keeps a queue that never drains from hanging the test; the assertion after it
    // reports that case.
    for (int i = 0; i < 10000 && injector->isPosting(); ++i) queue.advance(1ms);
    ASSERT_FALSE(injector->isPosting());

    const auto posted = std::ranges::count_if(log.posted, c.isOne);
    // Guards against passing by dropping everything: input that arrives before the limit is
    // reached still has to be posted.
    EXPECT_GT(posted, 0);
    EXPECT_LE(static_cast<std::size_t>(posted), c.most);
    // No case sends a release for key 56 or key 0, so only the release put at the end of the queue
    // after an overflow can have lifted them.
    EXPECT_TRUE(injector->planner().held().isEmpty());
  }
}

PlannedEvent moved(DisplayPoint at) {
  return mouse(MouseEventType::mouseMoved, at, EventMouseButton::left, 0);
}

// Exactly one task runs, and the clock does not move.
TEST_F(InputInjectorTest, AMoveWhileIdleIsPostedOnTheNextTurnWithoutWaitingForTime) {
  make(DisplayPoint{5, 6}, kTwoDisplays);
  injector->handle(RemoteInput::MoveTo{0, 0}, 9);
  EXPECT_TRUE(log.posted.empty());
  EXPECT_EQ(queue.runUntilIdle(), 1u);
  EXPECT_EQ(log.posted, std::vector{moved({0, 0})});
  EXPECT_EQ(log.flushes, 1);
  EXPECT_FALSE(injector->isPosting());
}

// Only the last x counts: 0.5 of the 1920 pixel width is 960. The single display query shows that
// the waiting moves were replaced before planning, not filtered after it.
TEST_F(InputInjectorTest, MovesQueuedBehindABusyTurnArePostedOnceAtTheLatestPosition) {
  make(DisplayPoint{5, 6}, kTwoDisplays);
  // Handled one after another in one go, as tasks that queued up while the main thread was busy.
  for (double x : {0.1, 0.2, 0.3, 0.4, 0.5}) injector->handle(RemoteInput::MoveTo{x, 0}, 9);
  queue.runUntilIdle();
  EXPECT_EQ(log.posted, std::vector{moved({960, 0})});
  EXPECT_EQ(log.flushes, 1);
  EXPECT_EQ(displayQueries, 1) << "the moves left out are not planned either";
}

// Absolute moves merge only with a neighbouring absolute move. Any other input between them keeps
// both, since a click or key has to find the pointer where the phone had put it. The relative move
// is expected at (6, 7), one step from the fake's fixed (5, 6).
TEST_F(InputInjectorTest, MovesKeepTheirPlaceAmongOtherInputs) {
  using Step = std::variant<RemoteInput, std::monostate>;  // monostate: the queued turns run
  const auto down = mouse(MouseEventType::leftMouseDown, {5, 6}, EventMouseButton::left, 1);
  const auto up = mouse(MouseEventType::leftMouseUp, {5, 6}, EventMouseButton::left, 1);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<PlannedEvent> posted;
  };
  const Case cases[] = {
      {"move, click, move",
       {RemoteInput::MoveTo{0, 0}, RemoteInput::Click{MouseButton::left, 1},
        RemoteInput::MoveTo{1, 1}, std::monostate{}},
       {moved({0, 0}), down, up, moved({1919, 1079})}},
      {"moves around a key",
       {RemoteInput::MoveTo{0, 0}, RemoteInput::MoveTo{0.5, 0}, RemoteInput::Key{0, true},
        RemoteInput::MoveTo{0, 0.5}, RemoteInput::MoveTo{0, 1}, RemoteInput::Key{0, false},
        std::monostate{}},
       {moved({960, 0}), key(0, true), moved({0, 1079}), key(0, false)}},
      {"a relative move after an absolute one",
       {RemoteInput::MoveTo{0, 0}, RemoteInput::MoveBy{1, 1}, std::monostate{}},
       {moved({0, 0}), moved({6, 7})}},
      {"a turn in between",
       {RemoteInput::MoveTo{0, 0}, std::monostate{}, RemoteInput::MoveTo{0.5, 0}, std::monostate{}},
       {moved({0, 0}), moved({960, 0})}},
      {"text and a drag",
       {RemoteInput::Button{MouseButton::left, true}, RemoteInput::MoveTo{0, 0},
        RemoteInput::Text{"x"}, RemoteInput::MoveTo{0.5, 0}, RemoteInput::MoveTo{1, 0},
        RemoteInput::Button{MouseButton::left, false}, std::monostate{}},
       {down, mouse(MouseEventType::leftMouseDragged, {0, 0}, EventMouseButton::left, 0), text("x"),
        mouse(MouseEventType::leftMouseDragged, {1919, 0}, EventMouseButton::left, 0), up}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log = {};
    make(DisplayPoint{5, 6}, kTwoDisplays);
    for (const auto& step : c.steps) {
      if (const auto* input = std::get_if<RemoteInput>(&step)) {
        injector->handle(*input, 9);
      } else {
        queue.runUntilIdle();
      }
    }
    EXPECT_EQ(log.posted, c.posted);
    EXPECT_FALSE(injector->isPosting());
  }
}

// The two moves before the key become one at (1919, 0), while the one after it stays separate.
// None of them may overtake "cd", although a move on its own would need only the next turn.
TEST_F(InputInjectorTest, MovesBehindTheRestOfATextWaitForItAndAreMerged) {
  make(DisplayPoint{5, 6}, kTwoDisplays);
  log.textPart = 2;
  injector->handle(RemoteInput::Text{"abcd"}, 9);
  injector->handle(RemoteInput::MoveTo{0, 0}, 9);
  injector->handle(RemoteInput::MoveTo{1, 0}, 9);
  injector->handle(RemoteInput::Key{0, true}, 9);
  injector->handle(RemoteInput::MoveTo{0, 1}, 9);
  queue.runUntilIdle();
  EXPECT_EQ(log.posted, std::vector{text("ab")});
  queue.advance(InputInjector::kRebindPause);
  EXPECT_EQ(log.posted, (std::vector{text("ab"), text("cd"), moved({1919, 0}), key(0, true),
                                     moved({0, 1079})}));
  EXPECT_FALSE(injector->isPosting());
}

// The turn was already queued when the injector went away, so destroying the injector has to
// cancel it; otherwise it would run on a dead object.
TEST_F(InputInjectorTest, ADestroyedInjectorPostsNoWaitingMove) {
  make(DisplayPoint{1, 1}, kTwoDisplays);
  injector->handle(RemoteInput::MoveTo{0.5, 0.5}, 9);
  injector.reset();
  queue.runUntilIdle();
  EXPECT_TRUE(log.posted.empty());
}

// Only "a" goes out inside handle; "bc" waits for a pause that outlasts the injector.
TEST_F(InputInjectorTest, ADestroyedInjectorPostsNoRestOfItsText) {
  make(DisplayPoint{1, 1}, kTwoDisplays);
  log.textPart = 1;
  injector->handle(RemoteInput::Text{"abc"}, 9);
  injector.reset();
  queue.advance(1h);
  EXPECT_EQ(log.posted, std::vector{text("a")});
}

// The text has started the restore delay, which must end with the injector.
TEST_F(InputInjectorTest, ADestroyedInjectorRestoresNothingLater) {
  make(DisplayPoint{1, 1}, kTwoDisplays);
  injector->handle(RemoteInput::Text{"é"}, 9);
  injector.reset();
  queue.advance(1h);
  EXPECT_EQ(log.restores, 0);
}

// With a null poster and null displays, planning still has to keep the held state right: the
// button counts as held until releaseAll, which also drops the waiting move. The final advance
// lets any timer left over show itself.
TEST_F(InputInjectorTest, WithoutAWindowSystemInputIsPlannedButGoesNowhere) {
  InputInjector lonely(queue, nullptr, nullptr);
  EXPECT_FALSE(lonely.canPost());
  lonely.handle(RemoteInput::Button{MouseButton::left, true}, 1);
  lonely.handle(RemoteInput::MoveTo{0.5, 0.5}, 1);
  lonely.handle(RemoteInput::Text{"x"}, 1);
  lonely.releaseAll();
  EXPECT_TRUE(lonely.planner().held().isEmpty());
  queue.advance(1h);
}

}  // namespace
}  // namespace ombrel
