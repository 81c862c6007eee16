// The injector posting into a real X server (Xvfb under scripts/test), read back by a real client
// window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "Tovrand/Displays/Linux/X11DisplayList.h"
#include "Tovrand/Input/InputInjector.h"
#include "Tovrand/Input/InputPermission.h"
#include "Tovrand/Input/Linux/X11EventPoster.h"
#include "Tovrand/Input/Linux/X11KeyTable.h"
#include "TovrandKit/Input/MacKey.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"

namespace ombrel {
// Xlib defines KeyPress as a macro; this name survives it.
using KeyStroke = RemoteInput::KeyPress;
}  // namespace ombrel

// Last: Xlib's macros clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include "Tovrand/Input/Linux/X11RecordingWindow.h"
#include "TovrandKit/Testing/RequiredServices.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using Recorder = testing::X11RecordingWindow;
using Kind = Recorder::Kind;

// Fed in as coordinates and distances: each must end up as an ordinary pixel on the display or as
// no movement at all.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Takes a key's symbols off the keymap, as a layout that lacks the key would, and puts them back
// when it goes, even after a failed assertion.
class ScopedUnboundKey {
 public:
  // A keymap without this symbol gives keycode 0. The guard then changes nothing here and restores
  // nothing in its destructor, so tests assert that keycode() is not 0 before relying on it.
  ScopedUnboundKey(Display* display, KeySym keysym)
      : display_(display), keycode_(XKeysymToKeycode(display, keysym)) {
    if (keycode_ == 0) return;
    // Xlib allocates the row and sets its width, perKeycode_. The symbols are copied into saved_
    // because the row itself is freed at once.
    KeySym* row = XGetKeyboardMapping(display_, keycode_, 1, &perKeycode_);
    saved_.assign(row, row + perKeycode_);
    XFree(row);
    // The blank row is as wide as the saved one, so every shift level and group of the key is
    // cleared, not just the first symbol.
    std::vector<KeySym> none(saved_.size(), NoSymbol);
    XChangeKeyboardMapping(display_, keycode_, perKeycode_, none.data(), 1);
    // Waits until the server has made the change. Without it a request on the poster's connection
    // could overtake this one.
    XSync(display_, False);
  }
  // Runs at the end of the test body, before TearDown compares the keymap with the snapshot from
  // SetUp.
  ~ScopedUnboundKey() {
    if (keycode_ == 0) return;
    XChangeKeyboardMapping(display_, keycode_, perKeycode_, saved_.data(), 1);
    XSync(display_, False);
  }
  ScopedUnboundKey(const ScopedUnboundKey&) = delete;
  ScopedUnboundKey& operator=(const ScopedUnboundKey&) = delete;

  [[nodiscard]] KeyCode keycode() const { return keycode_; }

 private:
  // Borrowed: the connection must still be open when the destructor runs. The tests pass the
  // recorder's, which the fixture keeps until after the test body.
  Display* display_;
  KeyCode keycode_;
  int perKeycode_ = 0;
  std::vector<KeySym> saved_;
};

// Two connections to one server: the injector posts through the poster's, and the recorder reads
// events and state through its own. Requests on different connections have no order between them,
// so a test must XSync the one that wrote before it reads through the other.
class X11InputInjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_DISPLAY();
    recorder = std::make_unique<Recorder>();
    ASSERT_TRUE(recorder->isOpen());
    auto poster = X11EventPoster::open();
    ASSERT_TRUE(poster) << "no XTEST";
    // Both raw pointers are taken before the poster is moved into the injector. The move hands
    // over the same object, so they stay valid until the injector is destroyed.
    sender = poster->display();
    posterView = poster.get();
    auto displays = std::make_unique<X11DisplayList>(sender);
    auto main = displays->mainDisplay();
    ASSERT_TRUE(main);
    mainId = main->id;
    injector = std::make_unique<InputInjector>(queue, std::move(poster), std::move(displays));
    // Comes last, so that a SetUp that stopped early leaves keymapBefore empty and TearDown skips
    // its checks.
    XGetKeyboardMappingSnapshot();
  }

  // Also runs when SetUp failed halfway, hence the null checks. The injector goes first because
  // its end gives borrowed keys back. From then on sender and posterView dangle, and only the
  // recorder's connection may be used.
  void TearDown() override {
    if (injector) {
      injector->releaseAll();
      injector.reset();
    }
    if (recorder && recorder->isOpen() && !keymapBefore.empty()) {
      XSync(recorder->display(), False);
      EXPECT_EQ(recorder->pointerButtonMask(), 0u);
      EXPECT_EQ(recorder->keysDown(), std::vector<unsigned>{});
      EXPECT_EQ(keyboardMapping(), keymapBefore) << "the keymap was left changed";
    }
  }

  void handle(const RemoteInput& input) { injector->handle(input, mainId); }
  // Runs the turn that posts a waiting move, then reads what arrived.
  const std::vector<Recorder::Event>& sync() {
    // Runs what is due now without moving the clock, so work that waits for a pause stays queued.
    // finishPosting() is the one that gets past such pauses.
    queue.runUntilIdle();
    return recorder->sync(sender);
  }
  // The poster learns of another client's keymap change when the server's notice reaches its
  // connection, which may be a moment after the other client's own XSync returned.
  void letThePosterHearOfIt() { XSync(sender, False); }

  // Returns one row of symbols per keycode, laid end to end. Keycode k starts at (k - min) * per:
  // with min 8 and 7 symbols per key, keycode 10 starts at index 14. It asks the server each time,
  // so it sees changes made by either connection.
  std::vector<KeySym> keyboardMapping() const {
    Display* d = recorder->display();
    int min = 0;
    int max = 0;
    XDisplayKeycodes(d, &min, &max);
    int per = 0;
    // The + 1 is there because max is itself a valid keycode.
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeySym> all(syms, syms + static_cast<std::ptrdiff_t>(max - min + 1) * per);
    XFree(syms);
    return all;
  }
  void XGetKeyboardMappingSnapshot() { keymapBefore = keyboardMapping(); }
  // Keycodes without any symbol: what the injector can bind characters to.
  std::size_t spareKeycodes() const {
    int min = 0;
    int max = 0;
    XDisplayKeycodes(recorder->display(), &min, &max);
    // The row width is the whole size divided by the number of keycodes: 1736 symbols for keycodes
    // 8 to 255 make 7 per row. The rows counted below are those of the snapshot, so keys the
    // injector has bound since still count as spare.
    const auto per = keyboardMapping().size() / static_cast<std::size_t>(max - min + 1);
    std::size_t spare = 0;
    for (std::size_t row = 0; row < keymapBefore.size(); row += per) {
      if (std::all_of(keymapBefore.begin() + static_cast<std::ptrdiff_t>(row),
                      keymapBefore.begin() + static_cast<std::ptrdiff_t>(row + per),
                      [](KeySym s) { return s == NoSymbol; })) {
        ++spare;
      }
    }
    return spare;
  }

  // Runs the injector's later turns. The window reads only in between, after each turn's burst,
  // and looks every key up in the keymap of that moment.
  void finishPosting() {
    // A text that needs no rebinding is finished after this first turn, and the loop does not run
    // at all.
    sync();
    while (injector->isPosting()) {
      queue.advance(InputInjector::kRebindPause);
      sync();
    }
  }

  bool capsLocked() const {
    // Asks the server for the locked modifiers alone, so a Caps Lock key that is merely held down
    // does not count as a lock.
    XkbStateRec state{};
    XkbGetState(recorder->display(), XkbUseCoreKbd, &state);
    return state.locked_mods & LockMask;
  }

  // Clears the recorder first, so the result holds this text only. The events stay there
  // afterwards, and tests look up which keycode was pressed.
  std::string typed(const std::string& text) {
    recorder->clear();
    handle(RemoteInput::Text{text});
    finishPosting();
    return recorder->typedText();
  }

  // Members are destroyed in reverse order, so the injector goes before the recorder and before
  // the queue it was given by reference.
  ManualMainQueue queue;
  std::unique_ptr<Recorder> recorder;
  std::unique_ptr<InputInjector> injector;
  // Neither pointer owns anything: both reach into the poster inside the injector.
  Display* sender = nullptr;
  X11EventPoster* posterView = nullptr;
  std::uint32_t mainId = 0;
  // The keymap as SetUp found it, in the layout of keyboardMapping(). TearDown expects the server
  // to be back in exactly this state.
  std::vector<KeySym> keymapBefore;
};

// The expected values are for a 1920 by 1080 screen. A fraction is scaled by the full size and
// then held to the last pixel: 0.75 * 1080 = 810, while 1 * 1920 = 1920 becomes 1919. NaN goes to
// 0 and an infinity to the edge on its side.
TEST_F(X11InputInjectorTest, MoveToPutsThePointerOnTheDisplayWithClamping) {
  struct Case {
    double x, y;
    int expectedX, expectedY;
  };
  const Case cases[] = {
      {0.5, 0.5, 960, 540},   {0, 0, 0, 0},       {1, 1, 1919, 1079},     {-3, 2, 0, 1079},
      {0.25, 0.75, 480, 810}, {kNaN, kNaN, 0, 0}, {kInf, -kInf, 1919, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "moveTo(" << c.x << ", " << c.y << ")");
    handle(RemoteInput::MoveTo{0.1, 0.1});  // somewhere else first, so every case moves
    sync();
    // Drops the motion of the warm-up move, so that events.back() can only come from the case
    // itself.
    recorder->clear();
    handle(RemoteInput::MoveTo{c.x, c.y});
    auto events = sync();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Kind::motion);
    EXPECT_EQ(events.back().x, c.expectedX);
    EXPECT_EQ(events.back().y, c.expectedY);
    // The event shows what a client was told, and this shows where the server has the pointer.
    // Both must agree.
    EXPECT_EQ(recorder->pointer(), std::make_pair(c.expectedX, c.expectedY));
  }
}

// The first two moves share one turn, so the relative one has to count from the move still
// waiting: 0 + 100 and 0 + 50.
TEST_F(X11InputInjectorTest, MoveByIsRelativeToThePointerAndStaysOnTheDisplay) {
  handle(RemoteInput::MoveTo{0, 0});
  handle(RemoteInput::MoveBy{100, 50});
  sync();
  EXPECT_EQ(recorder->pointer(), std::make_pair(100, 50));
  // The sum is rounded, not cut off: 100 - 30.4 = 69.6 gives 70, and 50 + 0.6 = 50.6 gives 51.
  handle(RemoteInput::MoveBy{-30.4, 0.6});
  sync();
  EXPECT_EQ(recorder->pointer(), std::make_pair(70, 51));
  handle(RemoteInput::MoveBy{-1e9, 1e9});
  sync();
  EXPECT_EQ(recorder->pointer(), std::make_pair(0, 1079));
  // NaN leaves x at the 0 it already had, and minus infinity takes y from 1079 to the top edge.
  handle(RemoteInput::MoveBy{kNaN, -kInf});
  sync();
  EXPECT_EQ(recorder->pointer(), std::make_pair(0, 0));
}

// Xvfb has one monitor; a second one, added for the test, shows mapping onto a display that
// does not start at the origin, and a pointer outside it being pulled in first.
TEST_F(X11InputInjectorTest, MovesMapOntoTheSessionDisplayAmongSeveral) {
  Display* d = recorder->display();
  const Atom name = XInternAtom(d, "OMBREL-TEST-INPUT", False);
  XRRMonitorInfo monitor{};
  monitor.name = name;
  // A monitor without outputs has no output id to go by, so the list's id for it is built from the
  // name atom plus a marker bit, as done below.
  monitor.noutput = 0;
  monitor.x = 960;
  monitor.y = 540;
  monitor.width = 800;
  monitor.height = 400;
  monitor.mwidth = 200;
  monitor.mheight = 100;
  XRRSetMonitor(d, DefaultRootWindow(d), &monitor);
  // The monitor must exist on the server before the injector looks it up over the other
  // connection.
  XSync(d, False);
  const std::uint32_t id = X11DisplayList::kOutputlessMonitorBit | static_cast<std::uint32_t>(name);

  injector->handle(RemoteInput::MoveTo{0, 0}, id);
  sync();
  EXPECT_EQ(recorder->pointer(), std::make_pair(960, 540));
  injector->handle(RemoteInput::MoveTo{1, 1}, id);
  sync();
  // The far corner is the last pixel inside the monitor: 960 + 800 - 1 = 1759 and 540 + 400 - 1 =
  // 939.
  EXPECT_EQ(recorder->pointer(), std::make_pair(1759, 939));
  handle(RemoteInput::MoveTo{0, 0});  // back on the main display, outside the test monitor
  injector->handle(RemoteInput::MoveBy{5, 5}, id);
  sync();
  // From (0, 0) the pointer is first brought to the nearest point of the monitor, (960, 540), and
  // only then moved by 5. Adding first would give (5, 5) and end at the corner itself.
  EXPECT_EQ(recorder->pointer(), std::make_pair(965, 545));

  // The monitor is state of the server, so it would show up in later tests if it were left there.
  XRRDeleteMonitor(d, DefaultRootWindow(d), name);
  XSync(d, False);
  // Gone: the main display stands in.
  injector->handle(RemoteInput::MoveTo{1, 1}, id);
  sync();
  EXPECT_EQ(recorder->pointer(), std::make_pair(1919, 1079));
}

// All four inputs are handled in one turn. A waiting move must therefore be posted before the
// button event that follows it, or the press would not land on the drag's starting point.
TEST_F(X11InputInjectorTest, DragsMoveWithTheButtonHeld) {
  handle(RemoteInput::MoveTo{0.1, 0.1});
  handle(RemoteInput::Button{MouseButton::left, true});
  handle(RemoteInput::MoveTo{0.5, 0.5});
  handle(RemoteInput::Button{MouseButton::left, false});
  sync();
  auto presses = recorder->only(Kind::buttonPress);
  auto releases = recorder->only(Kind::buttonRelease);
  auto motions = recorder->only(Kind::motion);
  ASSERT_EQ(presses.size(), 1u);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(presses[0].button, 1u);
  // The press belongs to the first move: 0.1 * 1920 = 192 and 0.1 * 1080 = 108.
  EXPECT_EQ(std::make_pair(presses[0].x, presses[0].y), std::make_pair(192, 108));
  ASSERT_FALSE(motions.empty());
  EXPECT_EQ(std::make_pair(motions.back().x, motions.back().y), std::make_pair(960, 540));
  // The state of a motion event lists the buttons down at that moment. This bit is what makes the
  // movement a drag for the receiving client.
  EXPECT_TRUE(motions.back().state & Button1Mask);
  EXPECT_EQ(std::make_pair(releases[0].x, releases[0].y), std::make_pair(960, 540));
}

// A count of n arrives as n press and release pairs, which the window counts up as 1, 2, 3. The
// count is held between 1 and 3: 0 still clicks once, and 99 clicks three times. The right button
// is number 3 in X.
TEST_F(X11InputInjectorTest, ClickCountsArriveAsQuickPressPairs) {
  struct Case {
    MouseButton button;
    std::int64_t count;
    unsigned xButton;
    std::vector<int> clickCounts;
  };
  const Case cases[] = {
      {MouseButton::left, 1, 1, {1}},       {MouseButton::left, 2, 1, {1, 2}},
      {MouseButton::left, 3, 1, {1, 2, 3}}, {MouseButton::right, 2, 3, {1, 2}},
      {MouseButton::left, 0, 1, {1}},       {MouseButton::left, 99, 1, {1, 2, 3}},
  };
  // Six cases in steps of 0.1 use 0.1 to 0.6, which keeps every click on the display and 192
  // pixels from the last one.
  double x = 0.1;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "click count " << c.count);
    // A new place for each case, so that its clicks do not continue the previous case's.
    handle(RemoteInput::MoveTo{x, 0.5});
    x += 0.1;
    recorder->clear();
    handle(RemoteInput::Click{c.button, c.count});
    sync();
    std::vector<int> counts;
    for (const auto& press : recorder->only(Kind::buttonPress)) {
      EXPECT_EQ(press.button, c.xButton);
      counts.push_back(press.clickCount);
    }
    EXPECT_EQ(counts, c.clickCounts);
    EXPECT_EQ(recorder->only(Kind::buttonRelease).size(), c.clickCounts.size());
  }
}

// In the core protocol a wheel step is a press and release of button 4 (up), 5 (down), 6 (left) or
// 7 (right). The order of the cases matters. The NaN row must not wipe the rest of 30 in y, or the
// 10 after it would not reach 40. The last row shows the limit of 250 steps for one input.
TEST_F(X11InputInjectorTest, ScrollsPostOneWheelStepPerFortyPixelsAndKeepTheRest) {
  struct Case {
    double dx, dy;
    std::vector<unsigned> wheelButtons;
  };
  // Remainders carry from one case to the next.
  const Case cases[] = {
      {0, 100, {4, 4}},      // rest 20
      {0, 20, {4}},          // 40: one step, rest 0
      {0, -120, {5, 5, 5}},  //
      {0, -39, {}},          // rest -39
      {0, -1, {5}},          //
      {80, 0, {6, 6}},       // positive dx scrolls left
      {-50, 0, {7}},         // rest -10
      {-30, 30, {7}},        // x: -40, y: rest 30
      {kNaN, kNaN, {}},      //
      {0, 10, {4}},          // y: 40
      {0, 1e12, std::vector<unsigned>(250, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scroll(" << c.dx << ", " << c.dy << ")");
    recorder->clear();
    handle(RemoteInput::Scroll{c.dx, c.dy});
    sync();
    std::vector<unsigned> buttons;
    for (const auto& press : recorder->only(Kind::buttonPress)) buttons.push_back(press.button);
    EXPECT_EQ(buttons, c.wheelButtons);
    // Each wheel press needs its release, or the server would go on reporting that button as held.
    EXPECT_EQ(recorder->only(Kind::buttonRelease).size(), c.wheelButtons.size());
  }
}

TEST_F(X11InputInjectorTest, EveryKeyOfTheTableArrivesAsItsKeysym) {
  const std::vector<std::uint16_t> skip = {MacKey::capsLock};  // toggles; tested on its own
  int checked = 0;
  for (int code = 0; code < 256; ++code) {
    auto keysym = X11KeyTable::keysym(static_cast<std::uint16_t>(code));
    // Codes without an entry are passed over. Modifiers have a test of their own, since what
    // matters there is their effect on the next key.
    if (!keysym || MacKey::isModifier(static_cast<std::uint16_t>(code))) continue;
    if (code == MacKey::capsLock) continue;
    SCOPED_TRACE(::testing::Message() << "key code " << code);
    recorder->clear();
    handle(RemoteInput::Key{static_cast<std::uint16_t>(code), true});
    handle(RemoteInput::Key{static_cast<std::uint16_t>(code), false});
    sync();
    auto presses = recorder->only(Kind::keyPress);
    // Exactly one press: a second would mean that a modifier was added or the key sent twice. The
    // test stops here because presses[0] is read next.
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].keysym, *keysym);
    EXPECT_EQ(recorder->only(Kind::keyRelease).size(), 1u);
    ++checked;
  }
  // 47 character keys, 14 for editing and navigation, 12 function keys. This catches entries that
  // vanish from the table, which the loop would silently skip, and it has to be changed when a key
  // is added.
  EXPECT_EQ(checked, 47 + 14 + 12);
}

TEST_F(X11InputInjectorTest, ModifierKeysArriveAsModifierState) {
  struct Case {
    std::uint16_t code;
    KeySym keysym;
    unsigned mask;
  };
  const Case cases[] = {
      {MacKey::shift, XK_Shift_L, ShiftMask},
      {MacKey::rightShift, XK_Shift_R, ShiftMask},
      {MacKey::control, XK_Control_L, ControlMask},
      {MacKey::rightControl, XK_Control_R, ControlMask},
      {MacKey::option, XK_Alt_L, Mod1Mask},
      {MacKey::rightOption, XK_Alt_R, Mod1Mask},
      {MacKey::command, XK_Super_L, Mod4Mask},
      {MacKey::rightCommand, XK_Super_R, Mod4Mask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "modifier " << c.code);
    recorder->clear();
    handle(RemoteInput::Key{c.code, true});
    // Key code 0 is the letter a, pressed while the modifier is down to show its effect.
    handle(RemoteInput::Key{0, true});
    handle(RemoteInput::Key{0, false});
    handle(RemoteInput::Key{c.code, false});
    sync();
    auto presses = recorder->only(Kind::keyPress);
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(presses[0].keysym, c.keysym);
    // An event's state describes the moment before the event, so the modifier shows on the
    // letter's press and not on its own.
    EXPECT_EQ(presses[1].state & c.mask, c.mask);
    // Of the modifiers tested, Shift is the one that changes which symbol the key gives. With the
    // others it stays a small a.
    EXPECT_EQ(presses[1].keysym, c.mask == ShiftMask ? XK_A : XK_a);
    auto releases = recorder->only(Kind::keyRelease);
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[1].keysym, c.keysym);
  }
}

// The modifiers go down before the key and come up after it in reverse: Control, Shift, Up down,
// Up up, Shift, Control. That makes six events, and the size is asserted first because the lines
// below index up to 5.
TEST_F(X11InputInjectorTest, KeyPressHoldsItsModifiersAroundTheKey) {
  handle(KeyStroke{MacKey::upArrow, KeyModifiers::control | KeyModifiers::shift});
  sync();
  const auto& events = recorder->events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].keysym, static_cast<KeySym>(XK_Control_L));
  EXPECT_EQ(events[1].keysym, static_cast<KeySym>(XK_Shift_L));
  EXPECT_EQ(events[2].kind, Kind::keyPress);
  EXPECT_EQ(events[2].keysym, static_cast<KeySym>(XK_Up));
  EXPECT_EQ(events[2].state & (ControlMask | ShiftMask), unsigned{ControlMask | ShiftMask});
  EXPECT_EQ(events[3].kind, Kind::keyRelease);
  EXPECT_EQ(events[4].keysym, static_cast<KeySym>(XK_Shift_L));
  EXPECT_EQ(events[5].keysym, static_cast<KeySym>(XK_Control_L));
}

TEST_F(X11InputInjectorTest, CapsLockIsPressedAndReleasedLikeAKey) {
  for (int round = 0; round < 2; ++round) {  // twice, to leave the lock as it was
    handle(RemoteInput::Key{MacKey::capsLock, true});
    handle(RemoteInput::Key{MacKey::capsLock, false});
  }
  sync();
  auto presses = recorder->only(Kind::keyPress);
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].keysym, static_cast<KeySym>(XK_Caps_Lock));
  // The lock set by the first round is visible in the state of the second press. That second press
  // then takes it off again.
  EXPECT_TRUE(presses[1].state & LockMask);
}

TEST_F(X11InputInjectorTest, TypesTextWithAndWithoutTheKeymapsOwnKeys) {
  // Each pair is the text sent and the text expected back. CR LF makes one line break, and so does
  // a CR or an LF alone.
  const std::pair<std::string, std::string> cases[] = {
      {"Hello, World!", "Hello, World!"},
      {"~`!@#$%^&*()_+-={}[]|\\:;\"'<>,.?/ 0123456789",
       "~`!@#$%^&*()_+-={}[]|\\:;\"'<>,.?/ 0123456789"},
      {"é", "é"},
      {"€", "€"},
      {"日本", "日本"},
      {"😀", "😀"},
      {"a\r\nb\rc\n\td", "a\nb\nc\n\td"},
      {"ß ñ Ω ж", "ß ñ Ω ж"},
      {"x\x01\x7F\xC0\x80y", "xy"},  // control characters and broken UTF-8 type nothing
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(typed(text), expected);
  }
  // Keys bound for characters the keymap lacks are given back once typing has paused this long.
  // The XSync makes sure the server has carried that out before the keymap is read over the other
  // connection.
  queue.advance(InputInjector::kKeymapRestoreDelay);
  XSync(sender, False);
  EXPECT_EQ(keyboardMapping(), keymapBefore);
  XSetInputFocus(recorder->display(), PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(recorder->display(), False);
}

TEST_F(X11InputInjectorTest, AKeyRemappedBySomeoneElseIsNotTakenBack) {
  ASSERT_EQ(typed("é"), "é");
  // The keycode that typed the character. The rest of the test acts as another program that takes
  // this key over.
  const unsigned keycode = recorder->only(Kind::keyPress).at(0).keycode;
  Display* d = recorder->display();
  int per = 0;
  // Called only for the row width it stores in per; the symbols are freed unread.
  XFree(XGetKeyboardMapping(d, static_cast<KeyCode>(keycode), 1, &per));
  std::vector<KeySym> theirs(static_cast<std::size_t>(per), NoSymbol);
  theirs[0] = XK_F20;
  XChangeKeyboardMapping(d, static_cast<int>(keycode), per, theirs.data(), 1);
  XSync(d, False);

  // The moment the injector would normally restore the key. It has to notice that the row no
  // longer holds its own binding and leave it alone.
  queue.advance(InputInjector::kKeymapRestoreDelay);
  XSync(sender, False);
  KeySym* now = XGetKeyboardMapping(d, static_cast<KeyCode>(keycode), 1, &per);
  EXPECT_EQ(now[0], static_cast<KeySym>(XK_F20));
  XFree(now);

  // Put back what the key had before, which need not be nothing: another program may have
  // bound the character there already.
  int min = 0;
  int max = 0;
  XDisplayKeycodes(d, &min, &max);
  const auto row = keymapBefore.begin() + static_cast<std::ptrdiff_t>(keycode - min) * per;
  std::vector<KeySym> before(row, row + per);
  // The injector no longer looks after this key, so without this TearDown would find the keymap
  // changed.
  XChangeKeyboardMapping(d, static_cast<int>(keycode), per, before.data(), 1);
  XSync(d, False);
}

TEST_F(X11InputInjectorTest, AKeyMissingFromTheKeymapIsBoundForAsLongAsItIsHeld) {
  // The grave key's plain two-level row survives being written back through the core protocol.
  const ScopedUnboundKey grave(recorder->display(), XK_grave);
  ASSERT_NE(grave.keycode(), 0);
  // The poster must know that the key is gone. With its old mapping it would press the keycode
  // that now has no symbol.
  letThePosterHearOfIt();

  // Key code 50 is grave. It has no key of its own now, so a spare one is bound and must keep that
  // binding until the release.
  handle(RemoteInput::Key{50, true});
  // More distinct characters than spare keys: every spare but the held one is rebound.
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + 100; ++c) text += Utf8Text::encode(c);
  handle(RemoteInput::Text{text});
  // Handled while much of the text is still waiting for keys, so the release has to queue behind
  // it.
  handle(RemoteInput::Key{50, false});
  finishPosting();
  EXPECT_EQ(recorder->typedText(), "`" + text);
  const auto presses = recorder->only(Kind::keyPress);
  const auto releases = recorder->only(Kind::keyRelease);
  ASSERT_FALSE(presses.empty());
  ASSERT_FALSE(releases.empty());
  EXPECT_EQ(presses.front().keysym, static_cast<KeySym>(XK_grave));
  // The release must name the keycode that was pressed and still mean grave there. Looking the
  // symbol up afresh could find another key and leave the first one down.
  EXPECT_EQ(releases.back().keycode, presses.front().keycode);
  EXPECT_EQ(releases.back().keysym, static_cast<KeySym>(XK_grave));
  EXPECT_EQ(recorder->keysDown(), std::vector<unsigned>{});

  injector.reset();  // gives the typing keys back before grave returns to its own key
}

// The held state would change what the text's own keys give: under Shift the a key types A. The
// text must come out as sent anyway, and the shift or lock must still be in force afterwards.
TEST_F(X11InputInjectorTest, TextTypesTheSameWhileTheRemoteSideHoldsShiftOrCapsLock) {
  handle(RemoteInput::Key{MacKey::shift, true});
  EXPECT_EQ(typed("aB1!é"), "aB1!é");
  handle(RemoteInput::Key{MacKey::shift, false});
  handle(KeyStroke{MacKey::capsLock, KeyModifiers{}});
  EXPECT_EQ(typed("aB1!é"), "aB1!é");
  EXPECT_TRUE(capsLocked()) << "typing must leave the lock as it found it";
  // A second stroke takes the lock off again, and the same text is typed once more without it.
  handle(KeyStroke{MacKey::capsLock, KeyModifiers{}});
  EXPECT_EQ(typed("aB1!é"), "aB1!é");
  EXPECT_FALSE(capsLocked());
}

TEST_F(X11InputInjectorTest, ReleaseAllLeavesNoKeyOrButtonDown) {
  handle(RemoteInput::MoveTo{0.5, 0.5});
  handle(RemoteInput::Button{MouseButton::left, true});
  handle(RemoteInput::Button{MouseButton::right, true});
  for (std::uint16_t code :
       {std::uint16_t{0}, MacKey::shift, MacKey::command, MacKey::rightOption, MacKey::rightControl,
        MacKey::forwardDelete, MacKey::functionKeys[11], std::uint16_t{65535}}) {
    handle(RemoteInput::Key{code, true});
  }
  sync();
  EXPECT_EQ(recorder->pointerButtonMask(), unsigned{Button1Mask | Button3Mask});
  // Eight codes were sent, but 65535 has no entry in the key table and presses nothing, so seven
  // keys are down.
  EXPECT_EQ(recorder->keysDown().size(), 7u);

  injector->releaseAll();
  sync();
  EXPECT_EQ(recorder->pointerButtonMask(), 0u);
  EXPECT_EQ(recorder->keysDown(), std::vector<unsigned>{});
  // The injector's own record has to be emptied along with the server's state, or a later
  // releaseAll() would post releases again.
  EXPECT_TRUE(injector->planner().held().isEmpty());
}

// A release for something that is not held would be a stray event for whichever window has the
// focus.
TEST_F(X11InputInjectorTest, ReleaseAllWithNothingHeldPostsNothing) {
  handle(RemoteInput::MoveTo{0.5, 0.5});
  sync();
  recorder->clear();
  injector->releaseAll();
  EXPECT_TRUE(sync().empty());
}

TEST_F(X11InputInjectorTest, HostileInputNeitherCrashesNorLeavesAKeyDown) {
  // Values far outside the normal ranges, in one turn. The length 6 keeps the leading zero byte of
  // the text, which would otherwise end the string. The button and the command key are left down
  // on purpose, for releaseAll() to lift.
  const RemoteInput inputs[] = {
      RemoteInput::MoveTo{kNaN, kInf},
      RemoteInput::MoveBy{-kInf, kNaN},
      RemoteInput::MoveBy{1e308, -1e308},
      RemoteInput::Scroll{kNaN, kInf},
      RemoteInput::Scroll{-kInf, -1e300},
      RemoteInput::Key{65535, true},
      KeyStroke{65535, KeyModifiers{-1}},
      RemoteInput::Click{MouseButton::right, std::numeric_limits<std::int64_t>::max()},
      RemoteInput::Button{MouseButton::left, true},
      RemoteInput::Key{MacKey::command, true},
      RemoteInput::Text{std::string("\0\xFF\xFE\xED\xA0\x80", 6)},
      RemoteInput::SelectDisplay{0xFFFFFFFF},
      RemoteInput::SetFrameRate{-1},
  };
  for (const auto& input : inputs) handle(input);
  // No display has this id, so the main one is expected to stand in, as it does for a monitor that
  // has been removed.
  injector->handle(RemoteInput::MoveTo{0.5, 0.5}, 0xFFFFFFFF);
  sync();
  injector->releaseAll();
  sync();
  EXPECT_EQ(recorder->pointerButtonMask(), 0u);
  EXPECT_EQ(recorder->keysDown(), std::vector<unsigned>{});
}

TEST_F(X11InputInjectorTest, TextBeyondThePendingBoundIsTypedWithoutAStuckKey) {
  // Twice the pending-text bound: after the first turn of 1024 characters the rest still holds
  // more than the bound, so the option release behind it is dropped and a release stands in for
  // it, over about a hundred turns with keys bound anew between them.
  std::string text;
  const std::string line = "The quick brown fox, é € 日本 😀!\n";
  while (text.size() < 2 * InputInjector::kMaxPendingTextBytes) text += line;
  // A quarter of a million key events are not for the window to read (Xlib would queue them
  // all); the server's state afterwards is the point. Without a focus they go nowhere.
  XSetInputFocus(recorder->display(), None, RevertToNone, CurrentTime);
  XSync(recorder->display(), False);
  handle(RemoteInput::Key{MacKey::option, true});  // held across the text, released after
  handle(RemoteInput::Text{text});
  handle(RemoteInput::Key{MacKey::option, false});
  while (injector->isPosting()) queue.advance(InputInjector::kRebindPause);
  XSync(sender, False);
  EXPECT_EQ(recorder->keysDown(), std::vector<unsigned>{});
  queue.advance(InputInjector::kKeymapRestoreDelay);
  XSync(sender, False);
  EXPECT_EQ(keyboardMapping(), keymapBefore);
}

// Returns count consecutive code points from first on, as UTF-8: 0x6000 and 3 give U+6000 to
// U+6002. Callers choose starting points far enough apart that no character repeats within a case.
std::string distinctCharacters(char32_t first, std::size_t count) {
  std::string text;
  for (char32_t c = first; c < first + count; ++c) text += Utf8Text::encode(c);
  return text;
}

// More distinct characters than spare keys: a key is bound anew only after the window has read
// what it typed before, never within one burst.
TEST_F(X11InputInjectorTest, DistinctCharactersBeyondTheSpareKeysReadBackAsTyped) {
  const auto spares = spareKeycodes();
  // Also guards the subtraction below: spares - 1 would wrap to a huge count if spares were 0.
  ASSERT_GT(spares, 0u);
  // More than two full sets of spare keys. With 30 spares it is 65 characters, so keys must be
  // bound anew at least twice. The minimum of 40 matters when there are few spares.
  const auto many = std::max<std::size_t>(40, 2 * spares + 5);
  // The second case leaves one spare key after its first message, so the shortage has to be
  // noticed across messages. The third uses up every spare just before CR LF, where a pause must
  // not turn the pair into two line breaks.
  struct Case {
    const char* name;
    std::vector<std::string> messages;  // handled in one turn, without a read in between
    bool shiftHeld = false;             // every character then needs a bound key
  };
  const Case cases[] = {
      {"one message", {distinctCharacters(0x4E00, many)}},
      {"messages of one turn",
       {distinctCharacters(0x5E00, spares - 1), distinctCharacters(0x5F00, spares - 1),
        distinctCharacters(0x6000, 3)}},
      {"a part that ends at a carriage return",
       {distinctCharacters(0x6100, spares) + "\r\n" + distinctCharacters(0x6200, spares)},
       true},
      {"shift held", {"the quick brown fox jumps over the lazy dog: 0123456789"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.shiftHeld) handle(RemoteInput::Key{MacKey::shift, true});
    recorder->clear();
    std::string expected;
    for (const auto& message : c.messages) {
      handle(RemoteInput::Text{message});
      expected += message;
    }
    // Sent while text may still be waiting, so Shift has to stay down until the last character is
    // out.
    if (c.shiftHeld) handle(RemoteInput::Key{MacKey::shift, false});
    finishPosting();
    // CR LF types a single line break, which reads back as a line feed alone.
    std::erase(expected, '\r');
    EXPECT_EQ(recorder->typedText(), expected);
    EXPECT_EQ(recorder->keysDown(), std::vector<unsigned>{});
  }
  queue.advance(InputInjector::kKeymapRestoreDelay);
  XSync(sender, False);
  EXPECT_EQ(keyboardMapping(), keymapBefore);
}

// Later input has to wait in line behind a text that needs several turns. Posted at once, the
// click could move the focus and send the rest of the text elsewhere.
TEST_F(X11InputInjectorTest, AKeyOrClickAfterALongTextArrivesAfterAllOfIt) {
  const auto text = distinctCharacters(0x4E00, 2 * spareKeycodes() + 5);
  handle(RemoteInput::MoveTo{0.5, 0.5});
  handle(RemoteInput::Text{text});
  handle(RemoteInput::Click{MouseButton::left, 1});
  handle(KeyStroke{0, KeyModifiers{}});
  // Shows that the text really is unfinished when the click and the key are handled; otherwise the
  // test would prove nothing about order.
  EXPECT_TRUE(injector->isPosting());
  finishPosting();
  EXPECT_EQ(recorder->typedText(), text + "a");
  const auto& events = recorder->events();
  const auto click = std::find_if(events.begin(), events.end(),
                                  [](const auto& e) { return e.kind == Kind::buttonPress; });
  ASSERT_NE(click, events.end());
  // From the click on, the only key press allowed is the a that was sent after it.
  EXPECT_TRUE(std::none_of(click, events.end(), [](const auto& e) {
    return e.kind == Kind::keyPress && e.keysym != static_cast<KeySym>(XK_a);
  })) << "no character of the text after the click";
}

TEST_F(X11InputInjectorTest, AKeyBoundForAKeyDownIsGivenBackOnceTypingPausesButNotWhileHeld) {
  const ScopedUnboundKey grave(recorder->display(), XK_grave);
  ASSERT_NE(grave.keycode(), 0);
  letThePosterHearOfIt();
  // Taken with grave already removed. This is the state the injector has to return to, not
  // keymapBefore.
  const auto withoutGrave = keyboardMapping();

  handle(RemoteInput::Key{50, true});
  // Three times the usual delay, to show that time alone does not end the binding while the key is
  // down.
  queue.advance(InputInjector::kKeymapRestoreDelay * 3);
  XSync(sender, False);
  EXPECT_NE(keyboardMapping(), withoutGrave) << "given back while held";
  handle(RemoteInput::Key{50, false});
  sync();
  const auto releases = recorder->only(Kind::keyRelease);
  ASSERT_EQ(releases.size(), 1u);
  // The symbol is looked up when the release is read, so the binding must outlast the key going
  // up. It is given back only after the delay below.
  EXPECT_EQ(releases[0].keysym, static_cast<KeySym>(XK_grave));
  queue.advance(InputInjector::kKeymapRestoreDelay);
  XSync(sender, False);
  EXPECT_EQ(keyboardMapping(), withoutGrave) << "kept after the key went up";
}

TEST_F(X11InputInjectorTest, TheKeymapIsReadAgainOnlyAfterAnotherClientChangedIt) {
  // Keys, text the keymap has, and text that needs keys bound and given back: the poster's own
  // changes are no news. The first key from XTEST's keyboard device may switch the core
  // keyboard's source, which the server announces as a new keyboard: the count starts after it.
  std::size_t reads = 0;
  for (int round = 0; round < 3; ++round) {
    handle(KeyStroke{0, KeyModifiers::shift});
    handle(RemoteInput::Key{MacKey::returnKey, true});
    handle(RemoteInput::Key{MacKey::returnKey, false});
    sync();
    EXPECT_EQ(typed("Hello é€"), "Hello é€");
    queue.advance(InputInjector::kKeymapRestoreDelay);
    XSync(sender, False);
    // The first round sets the baseline. The two rounds after it bind and restore keys again and
    // must not cause a single further read.
    if (round == 0) reads = posterView->keymapReads();
  }
  EXPECT_EQ(keyboardMapping(), keymapBefore);
  EXPECT_EQ(posterView->keymapReads(), reads);

  // Another client maps the character to a spare key: the next text uses their key. Text asks
  // the server for its state first, so the change is seen without further help.
  int min = 0;
  int max = 0;
  XDisplayKeycodes(recorder->display(), &min, &max);
  const auto per = keymapBefore.size() / static_cast<std::size_t>(max - min + 1);
  int spare = 0;
  // Looks from the highest keycode down for a row without symbols. The snapshot can be used
  // because the keymap was just found equal to it.
  for (int keycode = max; keycode >= min && spare == 0; --keycode) {
    const auto row = keymapBefore.begin() + static_cast<std::ptrdiff_t>(keycode - min) * per;
    if (std::all_of(row, row + static_cast<std::ptrdiff_t>(per),
                    [](KeySym s) { return s == NoSymbol; })) {
      spare = keycode;
    }
  }
  ASSERT_NE(spare, 0);
  // Plays the other client: gives the spare key a single symbol, or clears it again when passed
  // NoSymbol.
  const auto mapSpare = [&](KeySym keysym) {
    std::vector<KeySym> row(per, NoSymbol);
    row[0] = keysym;
    XChangeKeyboardMapping(recorder->display(), spare, static_cast<int>(per), row.data(), 1);
    XSync(recorder->display(), False);
  };
  mapSpare(XK_eacute);
  EXPECT_EQ(typed("é"), "é");
  EXPECT_EQ(recorder->only(Kind::keyPress).at(0).keycode, static_cast<unsigned>(spare));
  // One change by another client costs one read, and the character is typed on their key instead
  // of a newly bound one.
  EXPECT_EQ(posterView->keymapReads(), reads + 1);
  mapSpare(NoSymbol);
  // Their key is empty again, so the injector must drop what it knew and bind a key itself. That
  // takes one more read.
  EXPECT_EQ(typed("é"), "é");
  EXPECT_EQ(posterView->keymapReads(), reads + 2);
  queue.advance(InputInjector::kKeymapRestoreDelay);
  XSync(sender, False);
}

// A key the poster's mapping lacks gets one fresh look before a spare key is bound, so a symbol
// another client mapped a moment ago is pressed where they put it.
TEST_F(X11InputInjectorTest, AKeyAnotherClientJustMappedIsPressedWhereTheyPutIt) {
  const ScopedUnboundKey grave(recorder->display(), XK_grave);
  ASSERT_NE(grave.keycode(), 0);
  letThePosterHearOfIt();
  // First round: the symbol is nowhere in the keymap, so a spare key is bound for it. The wait
  // below lets that key go back, so that it cannot serve the second round.
  handle(RemoteInput::Key{50, true});
  handle(RemoteInput::Key{50, false});
  sync();
  ASSERT_EQ(recorder->only(Kind::keyPress).size(), 1u);
  EXPECT_EQ(recorder->only(Kind::keyPress)[0].keysym, static_cast<KeySym>(XK_grave));
  queue.advance(InputInjector::kKeymapRestoreDelay);
  XSync(sender, False);
  recorder->clear();

  // Back on its own key, and the key pressed at once, without the poster's connection catching up.
  {
    Display* d = recorder->display();
    int per = 0;
    XFree(XGetKeyboardMapping(d, grave.keycode(), 1, &per));
    std::vector<KeySym> row(static_cast<std::size_t>(per), NoSymbol);
    row[0] = XK_grave;
    // Puts grave on its own key with one symbol only. The guard restores the full row at the end.
    XChangeKeyboardMapping(d, grave.keycode(), per, row.data(), 1);
    XSync(d, False);
  }
  // Taken before the key is pressed, so a spare key bound in the second round would show up as a
  // difference.
  const auto mapped = keyboardMapping();
  handle(RemoteInput::Key{50, true});
  handle(RemoteInput::Key{50, false});
  sync();
  const auto presses = recorder->only(Kind::keyPress);
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].keycode, grave.keycode());
  EXPECT_EQ(presses[0].keysym, static_cast<KeySym>(XK_grave));
  EXPECT_EQ(keyboardMapping(), mapped) << "no spare key was bound";
}

TEST(X11InputPermission, IsGrantedWhereTheDisplayOffersXTest) {
  OMBREL_NEEDS_DISPLAY();
  EXPECT_TRUE(isAccessibilityGranted());
  // The test counts on no server answering at this display number. Failing to connect has to read
  // as not granted.
  EXPECT_FALSE(isAccessibilityGranted(":9473"));
}

TEST(X11InputInjectorCreate, WithoutADisplayTheInjectorExistsButCannotPost) {
  ManualMainQueue queue;
  auto injector = InputInjector::create(queue, ":9473");
  ASSERT_TRUE(injector);
  EXPECT_FALSE(injector->canPost());
  // There is no poster to send to, so all that is checked is that the call returns.
  injector->handle(RemoteInput::Text{"x"}, 1);
}

}  // namespace
}  // namespace ombrel
