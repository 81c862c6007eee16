// For tests and benchmarks: a real X client window covering the screen that records what arrives
// from the server (pointer motion, buttons with the click count a toolkit would derive, keys with
// their keysym, modifier state and typed text). Header-only so that it never ships in the
// application library. Include it after any header that declares KeyPress or None.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "TovrandKit/Input/Utf8Text.h"

namespace ombrel::testing {

// Opens its own connection to the default display, covers the screen with one window and turns
// what the server sends there into a list of events. sync() and waitFor() fetch through drain(),
// which passes every XEvent to record(); events(), only() and typedText() see just what has been
// fetched so far. pointerButtonMask(), keysDown() and pointer() bypass the list and ask the server
// directly. Check isOpen() first, because these calls use the connection without testing it.
// clear() empties the list but keeps the click state, so a press soon afterwards can still count
// as a double click.
class X11RecordingWindow {
 public:
  enum class Kind { motion, buttonPress, buttonRelease, keyPress, keyRelease };
  struct Event {
    Kind kind;
    int x = 0;  // root coordinates
    int y = 0;
    unsigned button = 0;
    int clickCount = 0;
    unsigned state = 0;  // modifier and button mask before the event
    unsigned keycode = 0;
    unsigned long keysym = 0;
    std::string text;  // for key presses: what a text field would insert
  };

  // Toolkits count presses of one button within this time and distance as one multi-click.
  static constexpr Time kMultiClickMillis = 400;
  static constexpr int kMultiClickDistance = 4;

  X11RecordingWindow() {
    display_ = XOpenDisplay(nullptr);
    // The object then stays closed: isOpen() is false and the destructor has nothing to release.
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    // Window managers leave such a window alone, so it keeps its place at the origin and window
    // coordinates match the screen. They do not give it the focus either, which is why it is set
    // by hand below.
    attributes.override_redirect = True;
    attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask |
                            KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                            static_cast<unsigned>(DisplayWidth(display_, screen)),
                            static_cast<unsigned>(DisplayHeight(display_, screen)), 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XEvent event;
    // The server answers XSetInputFocus with an error while the window is not viewable, so this
    // blocks until the window is mapped.
    do {
      XWindowEvent(display_, window_, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
    // Events caused by the setup itself, such as motion when the window appears under the pointer,
    // are fetched and thrown away so that recording starts empty.
    drain();
    events_.clear();
  }

  ~X11RecordingWindow() {
    if (!display_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  X11RecordingWindow(const X11RecordingWindow&) = delete;
  X11RecordingWindow& operator=(const X11RecordingWindow&) = delete;

  [[nodiscard]] bool isOpen() const { return display_ != nullptr; }
  [[nodiscard]] Display* display() const { return display_; }

  // Everything the server delivered for requests it has finished: the sender syncs first, then
  // this round trip brings every event queued before its reply.
  const std::vector<Event>& sync(Display* sender) {
    if (sender) XSync(sender, False);
    XSync(display_, False);
    drain();
    // This is the live list, not a copy: later fetches extend it and clear() empties it under the
    // caller's reference.
    return events_;
  }

  // Bounded polling, for events whose sender cannot be synced with.
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Fetching and testing come before the deadline check, so `done` runs at least once, even
      // with a timeout of zero.
      drain();
      if (done(events_)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      // Wakes early when data arrives and sleeps 50 ms at most. With 120 ms left and a silent
      // server, the waits are about 50, 50 and 20 ms.
      poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
  }

  [[nodiscard]] const std::vector<Event>& events() const { return events_; }
  void clear() { events_.clear(); }

  [[nodiscard]] std::vector<Event> only(Kind kind) const {
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  [[nodiscard]] std::string typedText() const {
    std::string out;
    for (const auto& e : events_) {
      if (e.kind == Kind::keyPress) out += e.text;
    }
    return out;
  }

  // The pointer's buttons and the keyboard, as the server holds them now.
  [[nodiscard]] unsigned pointerButtonMask() const {
    Window root = 0;
    Window child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    // The mask also carries modifier bits such as shift; only the five button bits are kept.
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }
  [[nodiscard]] std::vector<unsigned> keysDown() const {
    char keys[32];
    XQueryKeymap(display_, keys);
    std::vector<unsigned> down;
    for (unsigned i = 0; i < 256; ++i) {
      // The server sends one bit per keycode, lowest bit first: keycode 38 is bit 6 of byte 4.
      if (keys[i / 8] & (1 << (i % 8))) down.push_back(i);
    }
    return down;
  }
  [[nodiscard]] std::pair<int, int> pointer() const {
    Window root = 0;
    Window child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  // Latin-1 keysyms equal their code points, and Unicode keysyms are the code point plus
  // 0x01000000, so 0x010020AC gives U+20AC. Keysyms outside these ranges, such as arrows and
  // modifiers, give an empty string.
  static std::string textOf(unsigned long keysym) {
    if (keysym == XK_Return || keysym == XK_KP_Enter) return "\n";
    if (keysym == XK_Tab) return "\t";
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
      return Utf8Text::encode(static_cast<char32_t>(keysym));
    }
    if ((keysym & 0xFF000000) == 0x01000000) {
      return Utf8Text::encode(static_cast<char32_t>(keysym & 0x00FFFFFF));
    }
    return {};
  }

 private:
  void drain() {
    // XPending also flushes our own requests, and XNextEvent cannot block here because an event is
    // known to be queued.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      record(event);
    }
  }

  void record(XEvent& event) {
    Event e{};
    switch (event.type) {
      case MappingNotify:
        // XLookupString works from Xlib's cached mapping. Without this refresh, a keycode rebound
        // to another symbol would still be recorded with its old one.
        XRefreshKeyboardMapping(&event.xmapping);
        return;
      case MotionNotify:
        e.kind = Kind::motion;
        e.x = event.xmotion.x_root;
        e.y = event.xmotion.y_root;
        e.state = event.xmotion.state;
        break;
      case ButtonPress:
      case ButtonRelease: {
        e.kind = event.type == ButtonPress ? Kind::buttonPress : Kind::buttonRelease;
        e.x = event.xbutton.x_root;
        e.y = event.xbutton.y_root;
        e.button = event.xbutton.button;
        e.state = event.xbutton.state;
        if (event.type == ButtonPress) {
          // Time and distance are measured from the previous press, not the first of the series.
          // Presses of one button on one spot at 1000, 1300 and 1600 ms count 1, 2, 3; another at
          // 2050 is 450 ms later and starts again at 1. The first press ever counts 1, since no
          // button has number 0.
          const bool continues = e.button == lastButton_ &&
                                 event.xbutton.time - lastPressTime_ <= kMultiClickMillis &&
                                 std::abs(e.x - lastX_) <= kMultiClickDistance &&
                                 std::abs(e.y - lastY_) <= kMultiClickDistance;
          clickCount_ = continues ? clickCount_ + 1 : 1;
          lastButton_ = e.button;
          lastPressTime_ = event.xbutton.time;
          lastX_ = e.x;
          lastY_ = e.y;
          // Only presses carry a count; releases keep 0.
          e.clickCount = clickCount_;
        }
        break;
      }
      case KeyPress:
      case KeyRelease: {
        e.kind = event.type == KeyPress ? Kind::keyPress : Kind::keyRelease;
        e.keycode = event.xkey.keycode;
        e.state = event.xkey.state;
        char buffer[32];
        KeySym keysym = NoSymbol;
        // Picks the keysym with the event's shift and lock state applied. The bytes in `buffer` go
        // unused, as textOf() builds the text from the keysym.
        XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
        e.keysym = keysym;
        // With control, Mod1 or Mod4 held (the last two usually Alt and Super), the press is a
        // shortcut: its keysym is recorded, but it adds nothing to typedText().
        if (event.type == KeyPress && !(e.state & (ControlMask | Mod1Mask | Mod4Mask))) {
          e.text = textOf(keysym);
        }
        break;
      }
      default:
        return;
    }
    events_.push_back(std::move(e));
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  std::vector<Event> events_;
  unsigned lastButton_ = 0;
  Time lastPressTime_ = 0;
  int lastX_ = 0;
  int lastY_ = 0;
  int clickCount_ = 0;
};

}  // namespace ombrel::testing
