/*
 * Feeds remote inputs to a planner and compares the whole list of events it returns, including
 * order, position, click state and flags. Many tests send several inputs in a row, because what a
 * move, button or key yields depends on what earlier inputs left held. The held state is checked
 * as well, often at the end, to show that nothing stays pressed by mistake. Expected events are
 * built by small helpers whose flags default to none, so flags appear in an expectation only where
 * a modifier is held.
 */
#include "TovrandKit/Input/InputPlanner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "TovrandKit/Input/MacKey.h"

namespace ombrel {

// GoogleTest finds this through the argument's namespace, so it has to stand in ombrel itself and
// not in the unnamed namespace below. Failures then show the event as text.
void PrintTo(const PlannedEvent& event, std::ostream* out) {
  *out << describe(event);
}

namespace {

using Events = std::vector<PlannedEvent>;
using Type = MouseEventType;
using Button = EventMouseButton;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A display away from the origin, so that a mapping that forgets the origin shows.
const DisplayRect kBounds{100, 50, 800, 600};
// Lies inside kBounds, so relative moves from here are not pulled onto the display first.
const DisplayPoint kCursor{300, 200};

PlannedEvent mouse(Type type, DisplayPoint at, Button button, std::int64_t clickState,
                   EventFlags flags = 0) {
  return PlannedEvent{PlannedEvent::Mouse{type, at, button, clickState, flags}};
}
PlannedEvent key(std::uint16_t code, bool down, EventFlags flags = 0) {
  return PlannedEvent{PlannedEvent::Key{code, down, flags}};
}
PlannedEvent scroll(std::int32_t dx, std::int32_t dy) {
  return PlannedEvent{PlannedEvent::Scroll{dx, dy}};
}

class InputPlannerTest : public ::testing::Test {
 protected:
  // Wraps one kind of input and plans it against kBounds. Unlike the planner's own method it is
  // not [[nodiscard]], so tests can call it just to set up held state.
  template <typename T>
  Events plan(T value, DisplayPoint cursor = kCursor) {
    return planner.plan(RemoteInput{std::move(value)}, cursor, kBounds);
  }

  // Keeps its held state between the calls of one test; each test gets a new fixture and so starts
  // with nothing held.
  InputPlanner planner;
};

struct MoveToCase {
  double x, y;
  DisplayPoint expected;
};

TEST_F(InputPlannerTest, MoveToMapsNormalizedCoordinatesIntoTheDisplay) {
  // For 0.5 and 0.25 the point is 100 + 0.5 × 800 = 500 and 50 + 0.25 × 600 = 200. For 1 and 1 it
  // would be 900 and 650, which the clamp takes back to 899 and 649.
  const MoveToCase cases[] = {
      {0, 0, {100, 50}},           // top-left corner
      {1, 1, {899, 649}},          // one point inside the bottom-right corner
      {-3, 2, {100, 649}},         // outside 0...1 lands on the edge
      {0.5, 0.25, {500, 200}},     //
      {kNaN, kNaN, {100, 50}},     // not-a-number lands on the top-left edge
      {kInf, -kInf, {899, 50}},    //
      {1e300, -1e300, {899, 50}},  //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "moveTo(" << c.x << ", " << c.y << ")");
    EXPECT_EQ(plan(RemoteInput::MoveTo{c.x, c.y}),
              Events{mouse(Type::mouseMoved, c.expected, Button::left, 0)});
  }
  EXPECT_TRUE(planner.held().isEmpty());
}

struct MoveByCase {
  DisplayPoint cursor;
  double dx, dy;
  DisplayPoint expected;
};

TEST_F(InputPlannerTest, MoveByStartsFromTheCursorPulledOntoTheDisplay) {
  // The cursor at 2000, 2000 is first pulled to 899, 649, and the step of −10 then gives 889, 639.
  // A step that is not a number makes the sum one too, which lands on the lower edge: x = 100. A
  // cursor that is not a number starts from 100, 50.
  const MoveByCase cases[] = {
      {{300, 200}, 10, -20, {310, 180}},    {{300, 200}, 0.5, 0, {300.5, 200}},
      {{-500, 300}, 10, 0, {110, 300}},      // pointer on a display to the left
      {{2000, 2000}, -10, -10, {889, 639}},  // pointer beyond the bottom-right corner
      {{300, 200}, 1e9, 1e9, {899, 649}},   {{300, 200}, kNaN, kInf, {100, 649}},
      {{kNaN, kNaN}, 1, 1, {101, 51}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "moveBy(" << c.dx << ", " << c.dy << ") from (" << c.cursor.x
                                    << ", " << c.cursor.y << ")");
    EXPECT_EQ(plan(RemoteInput::MoveBy{c.dx, c.dy}, c.cursor),
              Events{mouse(Type::mouseMoved, c.expected, Button::left, 0)});
  }
}

TEST_F(InputPlannerTest, MovesBecomeDragsOfTheHeldButtonWithLeftWinning) {
  // The top-left corner of kBounds, where MoveTo{0, 0} lands and where MoveBy{0, 0} stays.
  const DisplayPoint origin{100, 50};
  plan(RemoteInput::Button{MouseButton::right, true});
  EXPECT_EQ(plan(RemoteInput::MoveTo{0, 0}),
            Events{mouse(Type::rightMouseDragged, origin, Button::right, 0)});
  // Right is still held, so this shows that left wins even when it was pressed second.
  plan(RemoteInput::Button{MouseButton::left, true});
  EXPECT_EQ(plan(RemoteInput::MoveTo{0, 0}),
            Events{mouse(Type::leftMouseDragged, origin, Button::left, 0)});
  EXPECT_EQ(plan(RemoteInput::MoveBy{0, 0}, origin),
            Events{mouse(Type::leftMouseDragged, origin, Button::left, 0)});
  // Right was never released, so the drag goes back to it instead of ending.
  plan(RemoteInput::Button{MouseButton::left, false});
  EXPECT_EQ(plan(RemoteInput::MoveTo{0, 0}),
            Events{mouse(Type::rightMouseDragged, origin, Button::right, 0)});
  plan(RemoteInput::Button{MouseButton::right, false});
  EXPECT_EQ(plan(RemoteInput::MoveTo{0, 0}),
            Events{mouse(Type::mouseMoved, origin, Button::left, 0)});
}

TEST_F(InputPlannerTest, ButtonEventsFollowTheHeldState) {
  // A release without a press yields nothing, and neither does the second press or second release
  // of left below.
  EXPECT_EQ(plan(RemoteInput::Button{MouseButton::right, false}), Events{});
  EXPECT_EQ(plan(RemoteInput::Button{MouseButton::left, true}),
            Events{mouse(Type::leftMouseDown, kCursor, Button::left, 1)});
  EXPECT_EQ(plan(RemoteInput::Button{MouseButton::left, true}), Events{});
  EXPECT_EQ(plan(RemoteInput::Button{MouseButton::right, true}),
            Events{mouse(Type::rightMouseDown, kCursor, Button::right, 1)});
  // Press order: left went down before right.
  EXPECT_EQ(planner.held().buttons, (std::vector{MouseButton::left, MouseButton::right}));
  EXPECT_EQ(plan(RemoteInput::Button{MouseButton::left, false}),
            Events{mouse(Type::leftMouseUp, kCursor, Button::left, 1)});
  EXPECT_EQ(plan(RemoteInput::Button{MouseButton::left, false}), Events{});
  EXPECT_EQ(plan(RemoteInput::Button{MouseButton::right, false}),
            Events{mouse(Type::rightMouseUp, kCursor, Button::right, 1)});
  EXPECT_TRUE(planner.held().isEmpty());
}

TEST_F(InputPlannerTest, ClickCountIsLimitedToOneToThreePairs) {
  // Each pair is the requested count and the number of down and up pairs expected. The extreme
  // values show that the count is limited before it is used in the loop.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 1},
      {-5, 1},
      {1, 1},
      {2, 2},
      {3, 3},
      {7, 3},
      {std::numeric_limits<std::int64_t>::min(), 1},
      {std::numeric_limits<std::int64_t>::max(), 3},
  };
  for (auto [count, pairs] : cases) {
    SCOPED_TRACE(testing::Message() << "click count " << count);
    Events expected;
    for (std::int64_t i = 1; i <= pairs; ++i) {
      // Both halves of a pair carry the same click state, which rises by one from pair to pair.
      expected.insert(expected.end(), {mouse(Type::rightMouseDown, kCursor, Button::right, i),
                                       mouse(Type::rightMouseUp, kCursor, Button::right, i)});
    }
    EXPECT_EQ(plan(RemoteInput::Click{MouseButton::right, count}), expected);
  }
  // Clicks leave no button held, so the cases above could share one planner without affecting each
  // other.
  EXPECT_TRUE(planner.held().isEmpty());
}

TEST_F(InputPlannerTest, ScrollIsLimitedAndRoundedHalfAwayFromZero) {
  struct Case {
    double dx, dy;
    std::int32_t expectedX, expectedY;
  };
  // 10000.4 is cut to the limit before rounding, while −9999.5 is within the limit and reaches
  // −10000 by rounding away from zero.
  const Case cases[] = {
      {2.5, -2.5, 3, -3},
      {1e12, -1e12, 10000, -10000},
      {kNaN, 7, 0, 7},
      {kInf, -kInf, 10000, -10000},
      {0, -120, 0, -120},
      {0.49, -0.49, 0, 0},
      {10000.4, -9999.5, 10000, -10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "scroll(" << c.dx << ", " << c.dy << ")");
    EXPECT_EQ(plan(RemoteInput::Scroll{c.dx, c.dy}), Events{scroll(c.expectedX, c.expectedY)});
  }
}

TEST_F(InputPlannerTest, ModifierKeysSetTheirFlagOnEveryFollowingEvent) {
  EXPECT_EQ(plan(RemoteInput::Key{MacKey::shift, true}),
            Events{key(MacKey::shift, true, EventFlag::shift)});
  EXPECT_EQ(plan(RemoteInput::Key{0, true}), Events{key(0, true, EventFlag::shift)});
  EXPECT_EQ(plan(RemoteInput::Button{MouseButton::left, true}),
            Events{mouse(Type::leftMouseDown, kCursor, Button::left, 1, EventFlag::shift)});
  // The right-hand key sets the same control flag as the left one would.
  EXPECT_EQ(plan(RemoteInput::Key{MacKey::rightControl, true}),
            Events{key(MacKey::rightControl, true, EventFlag::shift | EventFlag::control)});
  // The release of shift no longer carries the shift flag; control remains because its key is
  // still down.
  EXPECT_EQ(plan(RemoteInput::Key{MacKey::shift, false}),
            Events{key(MacKey::shift, false, EventFlag::control)});
  // Code 0 is a key like the others here, not a sign for "no key", and it stays held until its own
  // release.
  EXPECT_EQ(planner.held().keys, std::vector<std::uint16_t>{0});
  EXPECT_EQ(planner.held().modifiers, std::vector<std::uint16_t>{MacKey::rightControl});
}

TEST_F(InputPlannerTest, CapsLockIsAnOrdinaryKeyWithoutAFlag) {
  // Caps lock is not among the modifier keys, so it goes into the ordinary list and adds no flag
  // even to its own press.
  EXPECT_EQ(plan(RemoteInput::Key{MacKey::capsLock, true}), Events{key(MacKey::capsLock, true)});
  EXPECT_EQ(planner.held().keys, std::vector<std::uint16_t>{MacKey::capsLock});
  EXPECT_TRUE(planner.held().modifiers.empty());
}

TEST_F(InputPlannerTest, EveryKeyInputYieldsOneEventAndNoDuplicateInTheHeldState) {
  // Keys differ from buttons here: a release without a press, and a repeated press, each still
  // yield an event.
  EXPECT_EQ(plan(RemoteInput::Key{12, false}), Events{key(12, false)});
  EXPECT_EQ(plan(RemoteInput::Key{12, true}), Events{key(12, true)});
  EXPECT_EQ(plan(RemoteInput::Key{13, true}), Events{key(13, true)});
  EXPECT_EQ(plan(RemoteInput::Key{12, true}), Events{key(12, true)});
  // The second press of 12 moved it behind 13 instead of adding it again.
  EXPECT_EQ(planner.held().keys, (std::vector<std::uint16_t>{13, 12}));
  EXPECT_EQ(plan(RemoteInput::Key{65535, true}), Events{key(65535, true)});
  EXPECT_EQ(planner.held().keys, (std::vector<std::uint16_t>{13, 12, 65535}));
}

TEST_F(InputPlannerTest, KeyPressWrapsTheKeyInTheMissingModifiers) {
  // Command's own press already has its flag and its release has none, while both events of the
  // key in between carry it.
  EXPECT_EQ(plan(RemoteInput::KeyPress{0, KeyModifiers::command}),
            (Events{key(55, true, EventFlag::command), key(0, true, EventFlag::command),
                    key(0, false, EventFlag::command), key(55, false)}));

  // 15 sets the four low bits, which stand for command, shift, option and control together.
  const auto all = KeyModifiers{15};
  const auto allFlags =
      EventFlag::command | EventFlag::shift | EventFlag::alternate | EventFlag::control;
  // The modifiers go down as control, option, shift, command and come up the other way round, so
  // the flags grow by one with each press and shrink by one with each release.
  EXPECT_EQ(plan(RemoteInput::KeyPress{12, all}),
            (Events{key(59, true, EventFlag::control),
                    key(58, true, EventFlag::control | EventFlag::alternate),
                    key(56, true, EventFlag::control | EventFlag::alternate | EventFlag::shift),
                    key(55, true, allFlags), key(12, true, allFlags), key(12, false, allFlags),
                    key(55, false, EventFlag::control | EventFlag::alternate | EventFlag::shift),
                    key(56, false, EventFlag::control | EventFlag::alternate),
                    key(58, false, EventFlag::control), key(59, false)}));

  // Bits without a meaning press nothing.
  EXPECT_EQ(plan(RemoteInput::KeyPress{12, KeyModifiers{16}}),
            (Events{key(12, true), key(12, false)}));
  EXPECT_TRUE(planner.held().isEmpty());
}

TEST_F(InputPlannerTest, KeyPressLeavesModifiersHeldByTheSameCodeAlone) {
  plan(RemoteInput::Key{MacKey::shift, true});
  const auto shiftCommand =
      KeyModifiers{KeyModifiers::shift.rawValue | KeyModifiers::command.rawValue};
  const auto both = EventFlag::shift | EventFlag::command;
  // Shift is already down, so only command is wrapped around the key. Command's release still
  // shows shift, which the key press must leave held.
  EXPECT_EQ(plan(RemoteInput::KeyPress{1, shiftCommand}),
            (Events{key(55, true, both), key(1, true, both), key(1, false, both),
                    key(55, false, EventFlag::shift)}));
  EXPECT_EQ(planner.held().modifiers, std::vector<std::uint16_t>{MacKey::shift});

  // The right-side key does not stand in for the left one.
  plan(RemoteInput::Key{MacKey::shift, false});
  plan(RemoteInput::Key{MacKey::rightShift, true});
  // Left shift is pressed and released although right shift is down. Its release keeps the shift
  // flag, because the right key still supplies it.
  EXPECT_EQ(plan(RemoteInput::KeyPress{1, KeyModifiers::shift}),
            (Events{key(56, true, EventFlag::shift), key(1, true, EventFlag::shift),
                    key(1, false, EventFlag::shift), key(56, false, EventFlag::shift)}));
  EXPECT_EQ(planner.held().modifiers, std::vector<std::uint16_t>{MacKey::rightShift});
}

TEST_F(InputPlannerTest, TextAndHostInputsChangeNothingHeld) {
  // Something has to be held here, or an input that cleared the held state would go unnoticed.
  plan(RemoteInput::Key{MacKey::option, true});
  const auto before = planner.held();
  EXPECT_EQ(plan(RemoteInput::Text{""}), Events{});
  EXPECT_EQ(plan(RemoteInput::Text{"héllo"}), Events{PlannedEvent{PlannedEvent::Text{"héllo"}}});
  EXPECT_EQ(plan(RemoteInput::SelectDisplay{7}), Events{});
  EXPECT_EQ(plan(RemoteInput::SetFrameRate{60}), Events{});
  EXPECT_EQ(planner.held(), before);
}

TEST_F(InputPlannerTest, ReleaseAllLiftsButtonsThenKeysThenModifiersLastPressedFirst) {
  plan(RemoteInput::Button{MouseButton::left, true});
  plan(RemoteInput::Key{0, true});
  plan(RemoteInput::Key{MacKey::shift, true});
  plan(RemoteInput::Key{MacKey::command, true});
  // This point is outside kBounds, and the button is expected to go up exactly there: button
  // events use the cursor as given, without clamping.
  const DisplayPoint at{1, 2};
  const auto both = EventFlag::shift | EventFlag::command;
  // The button and the ordinary key go up with both flags still set. Command, pressed last, then
  // goes first and leaves shift, whose own release has no flags.
  EXPECT_EQ(plan(RemoteInput::ReleaseAll{}, at),
            (Events{mouse(Type::leftMouseUp, at, Button::left, 1, both), key(0, false, both),
                    key(MacKey::command, false, EventFlag::shift), key(MacKey::shift, false)}));
  EXPECT_TRUE(planner.held().isEmpty());
  // With nothing held any more, a second release yields no events.
  EXPECT_EQ(plan(RemoteInput::ReleaseAll{}), Events{});
}

TEST_F(InputPlannerTest, ReleaseAllReleasesEveryHeldKeyInPressOrder) {
  plan(RemoteInput::Button{MouseButton::right, true});
  plan(RemoteInput::Button{MouseButton::left, true});
  plan(RemoteInput::Key{65535, true});
  plan(RemoteInput::Key{MacKey::capsLock, true});
  plan(RemoteInput::Key{3, true});
  // Buttons and ordinary keys go up in the order they were pressed, right before left here. Caps
  // lock counts as an ordinary key, so it keeps its place between the other two.
  EXPECT_EQ(plan(RemoteInput::ReleaseAll{}),
            (Events{mouse(Type::rightMouseUp, kCursor, Button::right, 1),
                    mouse(Type::leftMouseUp, kCursor, Button::left, 1), key(65535, false),
                    key(MacKey::capsLock, false), key(3, false)}));
  EXPECT_TRUE(planner.held().isEmpty());
}

}  // namespace
}  // namespace ombrel
