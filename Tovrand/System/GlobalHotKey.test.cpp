// GlobalHotKey on X11 (Xvfb under scripts/test): the combination is pressed with XTest from a
// second connection, as a keyboard would, and the action must run on the main queue.
#include "Tovrand/System/GlobalHotKey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tovrand/Displays/Linux/X11ErrorTrap.h"
#include "Tovrand/System/Linux/X11HotKeyGrab.h"
#include "Tovrand/System/Testing/MainContextWait.h"
#include "TovrandKit/Runtime/GlibMainQueue.h"
#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandKit/Testing/RequiredServices.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

namespace ombrel {
namespace {

constexpr auto kKeyCode = GlobalHotKey::kPauseKeyCode;
constexpr auto kModifiers = GlobalHotKey::kPauseModifiers;

class GlobalHotKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_DISPLAY();
    keyboard_ = XOpenDisplay(nullptr);
    ASSERT_NE(keyboard_, nullptr);
    int unused = 0;
    ASSERT_TRUE(XTestQueryExtension(keyboard_, &unused, &unused, &unused, &unused));
    previousSink_ = Log::setSink([this](const LogRecord& record) { logged_.push_back(record); });
  }
  void TearDown() override {
    Log::setSink(previousSink_);
    if (keyboard_) XCloseDisplay(keyboard_);
  }

  std::unique_ptr<GlobalHotKey> makeHotKey() {
    return std::make_unique<GlobalHotKey>(
        kKeyCode, kModifiers, [this] { ++actions_; }, queue_);
  }

  void tap(KeySym keysym) {
    KeyCode keycode = XKeysymToKeycode(keyboard_, keysym);
    ASSERT_NE(keycode, 0);
    XTestFakeKeyEvent(keyboard_, keycode, True, CurrentTime);
    XTestFakeKeyEvent(keyboard_, keycode, False, CurrentTime);
  }

  // Control, Alt and Super held around L, released in reverse.
  void pressCombination() {
    const KeySym held[] = {XK_Control_L, XK_Alt_L, XK_Super_L};
    for (KeySym keysym : held) {
      XTestFakeKeyEvent(keyboard_, XKeysymToKeycode(keyboard_, keysym), True, CurrentTime);
    }
    tap(XK_l);
    for (auto it = std::rbegin(held); it != std::rend(held); ++it) {
      XTestFakeKeyEvent(keyboard_, XKeysymToKeycode(keyboard_, *it), False, CurrentTime);
    }
    XSync(keyboard_, False);
  }

  [[nodiscard]] unsigned lockedModifiers() {
    XkbStateRec state{};
    XkbGetState(keyboard_, XkbUseCoreKbd, &state);
    return state.locked_mods;
  }

  std::vector<std::string> takenLines() const {
    std::vector<std::string> lines;
    for (const auto& record : logged_) {
      if (record.message.find("is taken by another program") != std::string::npos) {
        lines.push_back(record.message);
      }
    }
    return lines;
  }

  Display* keyboard_ = nullptr;
  GlibMainQueue queue_;
  int actions_ = 0;
  std::vector<LogRecord> logged_;
  Log::Sink previousSink_;
};

struct LockCase {
  const char* name;
  std::vector<KeySym> locks;
};
std::ostream& operator<<(std::ostream& out, const LockCase& c) {
  return out << c.name;
}

class GlobalHotKeyLockTest : public GlobalHotKeyTest,
                             public ::testing::WithParamInterface<LockCase> {};

TEST_P(GlobalHotKeyLockTest, PressRunsTheActionOnTheMainQueue) {
  auto hotKey = makeHotKey();
  ASSERT_TRUE(hotKey->isRegistered());
  const unsigned before = lockedModifiers();
  for (KeySym lock : GetParam().locks) tap(lock);
  XSync(keyboard_, False);
  if (!GetParam().locks.empty()) {
    EXPECT_NE(lockedModifiers(), before);
  }

  pressCombination();
  const bool ran = testing::runMainContextUntil([&] { return actions_ == 1; });

  // Locks back off (a second tap), even when the press was missed.
  for (KeySym lock : GetParam().locks) tap(lock);
  XSync(keyboard_, False);
  EXPECT_EQ(lockedModifiers(), before);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(takenLines().empty());

  pressCombination();
  EXPECT_TRUE(testing::runMainContextUntil([&] { return actions_ == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Locks, GlobalHotKeyLockTest,
                         ::testing::Values(LockCase{"None", {}}, LockCase{"NumLock", {XK_Num_Lock}},
                                           LockCase{"CapsLock", {XK_Caps_Lock}},
                                           LockCase{"NumAndCapsLock", {XK_Num_Lock, XK_Caps_Lock}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GlobalHotKeyTest, TheCombinationWithoutSuperDoesNotFire) {
  auto hotKey = makeHotKey();
  // Only Control+Alt+L: the grab must not match a subset of its modifiers.
  const KeySym held[] = {XK_Control_L, XK_Alt_L};
  for (KeySym keysym : held) {
    XTestFakeKeyEvent(keyboard_, XKeysymToKeycode(keyboard_, keysym), True, CurrentTime);
  }
  tap(XK_l);
  for (KeySym keysym : held) {
    XTestFakeKeyEvent(keyboard_, XKeysymToKeycode(keyboard_, keysym), False, CurrentTime);
  }
  XSync(keyboard_, False);
  // The whole combination after it: once it has run, the first press would have too.
  pressCombination();
  ASSERT_TRUE(testing::runMainContextUntil([&] { return actions_ >= 1; }));
  testing::runMainContextPending();
  EXPECT_EQ(actions_, 1);
}

TEST_F(GlobalHotKeyTest, TheActionRunsAsAQueuedTaskThatAReleasedHotKeyCancels) {
  // The X events arrive on the GLib context; the posted actions wait in a queue of the test's.
  ManualMainQueue queue;
  int actions = 0;
  auto hotKey = std::make_unique<GlobalHotKey>(
      kKeyCode, kModifiers, [&] { ++actions; }, queue);

  pressCombination();
  ASSERT_TRUE(testing::runMainContextUntil([&] { return queue.pendingCount() == 1; }));
  EXPECT_EQ(actions, 0);
  queue.runUntilIdle();
  EXPECT_EQ(actions, 1);

  pressCombination();
  ASSERT_TRUE(testing::runMainContextUntil([&] { return queue.pendingCount() == 1; }));
  hotKey.reset();
  queue.runUntilIdle();
  EXPECT_EQ(actions, 1);
}

// Passive grabs of the combination by another client, in all four lock variants: fails with
// BadAccess while anyone (the hot key included) still holds one of them.
bool grabEveryVariant(Display* display, bool ungrab) {
  KeyCode keycode = XKeysymToKeycode(display, XK_l);
  const unsigned state = ControlMask | Mod1Mask | Mod4Mask;
  const unsigned variants[] = {0u, LockMask, Mod2Mask, LockMask | Mod2Mask};
  bool taken = false;
  {
    X11ErrorTrap trap(display);
    for (unsigned locks : variants) {
      XGrabKey(display, keycode, state | locks, DefaultRootWindow(display), False, GrabModeAsync,
               GrabModeAsync);
    }
    auto error = trap.check();
    taken = error && error->errorCode == BadAccess;
  }
  if (ungrab) {
    for (unsigned locks : variants) {
      XUngrabKey(display, keycode, state | locks, DefaultRootWindow(display));
    }
    XSync(display, False);
  }
  return !taken;
}

// Waits, bounded, for a key press to reach `display`.
bool receivesKeyPress(Display* display) {
  for (int turn = 0; turn < 200; ++turn) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == KeyPress) return true;
    }
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, 100);
  }
  return false;
}

TEST_F(GlobalHotKeyTest, DestructionUngrabsEveryVariant) {
  auto hotKey = makeHotKey();
  ASSERT_TRUE(hotKey->isRegistered());
  EXPECT_FALSE(grabEveryVariant(keyboard_, true));
  hotKey.reset();
  EXPECT_TRUE(grabEveryVariant(keyboard_, true));

  // A press after it reaches nobody of ours.
  pressCombination();
  testing::runMainContextPending();
  EXPECT_EQ(actions_, 0);
}

TEST_F(GlobalHotKeyTest, ACombinationHeldByAnotherProgramIsLoggedOnceAndIsNoError) {
  // Its grabs go with its connection, even when an assertion ends the test early.
  auto otherConnection = openXDisplay();
  ASSERT_TRUE(otherConnection);
  Display* other = otherConnection.get();
  ASSERT_TRUE(grabEveryVariant(other, false));

  auto hotKey = makeHotKey();
  EXPECT_EQ(takenLines(), std::vector<std::string>{"Ctrl+Alt+Super+L is taken by another program"});
  for (const auto& record : logged_) EXPECT_NE(record.level, LogLevel::error) << record.message;

  // The press goes to the other program, and the hot key hears nothing of it.
  pressCombination();
  EXPECT_TRUE(receivesKeyPress(other));
  testing::runMainContextPending();
  EXPECT_EQ(actions_, 0);
}

TEST(X11HotKeyGrab, DescribesCombinationsInTheDesktopsNotation) {
  struct Case {
    std::uint32_t modifiers;
    std::uint32_t keysym;
    const char* text;
  };
  const Case cases[] = {
      {kModifiers, XK_l, "Ctrl+Alt+Super+L"},
      {HotKeyModifier::shift | HotKeyModifier::command, XK_p, "Shift+Super+P"},
      {HotKeyModifier::control, XK_F5, "Ctrl+F5"},
      {0, XK_space, "space"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(X11HotKeyGrab::describe(c.modifiers, c.keysym), c.text);
  }
}

}  // namespace
}  // namespace ombrel
