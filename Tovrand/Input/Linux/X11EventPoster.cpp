#include "Tovrand/Input/Linux/X11EventPoster.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cmath>
#include <set>
#include <vector>

#include "Tovrand/Displays/Linux/X11ErrorTrap.h"
#include "Tovrand/Input/Linux/X11KeyTable.h"
#include "TovrandKit/Input/Utf8Text.h"

namespace ombrel {
namespace {

constexpr unsigned kLeftButton = 1;
constexpr unsigned kRightButton = 3;
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;

unsigned pointerButtonCount(Display* display) {
  unsigned char map[32];
  return static_cast<unsigned>(XGetPointerMapping(display, map, sizeof map));
}

// XTEST carries 16-bit coordinates; anything else (including not-a-number) is pinned first.
int coordinate(double v) {
  if (std::isnan(v)) return 0;
  if (v < -32768) return -32768;
  if (v > 32767) return 32767;
  return static_cast<int>(std::lround(v));
}

}  // namespace

std::unique_ptr<X11EventPoster> X11EventPoster::open(const std::string& displayName) {
  auto display = openXDisplay(displayName);
  if (!display) return nullptr;
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor)) return nullptr;
  return std::unique_ptr<X11EventPoster>(new X11EventPoster(std::move(display)));
}

X11EventPoster::X11EventPoster(XDisplayPtr display)
    : display_(std::move(display)), keymap_(display_.get()) {
  // Another client's server grab must not hold back the remote side's input.
  XTestGrabControl(display_.get(), True);
  pointerButtons_ = pointerButtonCount(display_.get());
}

X11EventPoster::~X11EventPoster() {
  // The server keeps fake keys and buttons down after their client is gone.
  for (const auto& [code, keycode] : pressedKeys_) {
    XTestFakeKeyEvent(display_.get(), keycode, False, CurrentTime);
  }
  for (auto button : pressedButtons_) {
    XTestFakeButtonEvent(display_.get(), button, False, CurrentTime);
  }
  pressedKeys_.clear();
  keymap_.restore();
  XSync(display_.get(), False);
}

std::optional<DisplayPoint> X11EventPoster::pointerLocation() {
  Window root = 0;
  Window child = 0;
  int rootX = 0;
  int rootY = 0;
  int windowX = 0;
  int windowY = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display_.get(), DefaultRootWindow(display_.get()), &root, &child, &rootX,
                     &rootY, &windowX, &windowY, &mask)) {
    return std::nullopt;
  }
  return DisplayPoint{static_cast<double>(rootX), static_cast<double>(rootY)};
}

std::optional<EventPoster::Rest> X11EventPoster::post(const PlannedEvent& event) {
  return std::visit(
      [this](const auto& e) -> std::optional<Rest> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PlannedEvent::Mouse>) {
          postMouse(e);
        } else if constexpr (std::is_same_v<T, PlannedEvent::Scroll>) {
          postScroll(e);
        } else if constexpr (std::is_same_v<T, PlannedEvent::Key>) {
          return postKey(e);
        } else {
          return typeText(e.text);
        }
        return std::nullopt;
      },
      event.value);
}

void X11EventPoster::flush() {
  XFlush(display_.get());
}

void X11EventPoster::sync() {
  XSync(display_.get(), False);
  typedSinceSync_ = 0;
  // A rest that waits for readers comes a moment after this, when clients have read the keys
  // it would rebind.
  if (waitingForReaders_) keymap_.settle();
  waitingForReaders_ = false;
}

void X11EventPoster::restoreKeymap() {
  keymap_.restore(heldKeycodes());
  XFlush(display_.get());
}

std::set<std::uint8_t> X11EventPoster::heldKeycodes() const {
  std::set<std::uint8_t> held;
  for (const auto& [code, keycode] : pressedKeys_) held.insert(keycode);
  return held;
}

// X has no click state: presses in quick succession at one place are what clients count as
// double and triple clicks. The flags are the modifier keys the planner had pressed.
void X11EventPoster::postMouse(const PlannedEvent::Mouse& mouse) {
  Display* display = display_.get();
  XTestFakeMotionEvent(display, -1, coordinate(mouse.at.x), coordinate(mouse.at.y), CurrentTime);
  const auto change = buttonChange(mouse.type);
  if (!change) return;
  const unsigned button = change->right ? kRightButton : kLeftButton;
  bool down = change->down;
  // The server refuses a button beyond the pointer's.
  if (button > pointerButtons_) return;
  X11ErrorTrap trap(display);
  XTestFakeButtonEvent(display, button, down ? True : False, CurrentTime);
  if (trap.failed()) {
    // The pointer lost buttons since they were counted (a device went away).
    pointerButtons_ = pointerButtonCount(display);
    down = false;
  }
  if (down) {
    pressedButtons_.insert(button);
  } else {
    pressedButtons_.erase(button);
  }
}

// Pixel distances add up per axis; each full step is one wheel click and the rest waits for the
// next scroll. Positive dy scrolls toward the top (wheel up), positive dx to the left.
void X11EventPoster::postScroll(const PlannedEvent::Scroll& scroll) {
  const auto steps = wheelSteps_.add(scroll.dx, scroll.dy);
  wheel(steps.y > 0 ? kWheelUp : kWheelDown, std::abs(steps.y));
  wheel(steps.x > 0 ? kWheelLeft : kWheelRight, std::abs(steps.x));
}

void X11EventPoster::wheel(unsigned button, std::int64_t steps) {
  if (button > pointerButtons_ || steps == 0) return;
  X11ErrorTrap trap(display_.get());
  for (std::int64_t i = 0; i < steps; ++i) {
    XTestFakeButtonEvent(display_.get(), button, True, CurrentTime);
    XTestFakeButtonEvent(display_.get(), button, False, CurrentTime);
  }
  if (trap.failed()) pointerButtons_ = pointerButtonCount(display_.get());
}

std::optional<EventPoster::Rest> X11EventPoster::postKey(const PlannedEvent::Key& key) {
  Display* display = display_.get();
  auto pressed = pressedKeys_.find(key.code);
  if (!key.down) {
    // A key the remote side never pressed here has nothing to release.
    if (pressed == pressedKeys_.end()) return std::nullopt;
    XTestFakeKeyEvent(display, pressed->second, False, CurrentTime);
    pressedKeys_.erase(pressed);
    return std::nullopt;
  }
  if (pressed != pressedKeys_.end()) {
    // Held already: the server reads a second press as a repeat.
    XTestFakeKeyEvent(display, pressed->second, True, CurrentTime);
    return std::nullopt;
  }
  auto keysym = X11KeyTable::keysym(key.code);
  if (!keysym) return std::nullopt;
  keymap_.update();
  std::optional<std::uint8_t> keycode;
  auto location = keymap_.find(*keysym);
  if (!location || location->level != 0) {
    // Before a spare key is bound: another client may have mapped the symbol a moment ago.
    keymap_.updateNow();
    location = keymap_.find(*keysym);
  }
  if (location && location->level == 0) {
    keycode = location->keycode;
  } else if (X11KeyTable::isModifierKeysym(*keysym)) {
    // A modifier only works from a key in the server's modifier map; a keymap without the
    // right-hand key gets the left-hand one.
    if (auto twin = X11KeyTable::leftTwin(*keysym)) {
      auto left = keymap_.find(*twin);
      if (left && left->level == 0) keycode = left->keycode;
    }
  } else {
    auto binding = keymap_.bindTemporarily(*keysym, heldKeycodes());
    if (binding.mustSettle) {
      waitingForReaders_ = true;
      return Rest{PlannedEvent{key}, true};
    }
    keycode = binding.keycode;
    keymap_.applyBindings();
  }
  if (!keycode) return std::nullopt;
  XTestFakeKeyEvent(display, *keycode, True, CurrentTime);
  pressedKeys_.emplace(key.code, *keycode);
  return std::nullopt;
}

std::optional<EventPoster::Rest> X11EventPoster::typeText(const std::string& text) {
  Display* display = display_.get();
  // With a modifier or another layout group active, the keymap's own keys would type something
  // else; then every character goes through a binding that types it at any shift level.
  XkbStateRec state{};
  const bool known = XkbGetState(display, XkbUseCoreKbd, &state) == Success;
  // After that round trip, every keymap change the server made before has been announced here.
  keymap_.update();
  // Clients turn every letter to upper case under caps lock, whatever key types it; so the lock
  // is lifted for the text and set again afterwards.
  std::optional<std::uint8_t> capsLock;
  if (auto location = keymap_.find(XK_Caps_Lock);
      known && (state.locked_mods & LockMask) && location && location->level == 0) {
    capsLock = location->keycode;
  }
  const unsigned ignored = Mod2Mask | (capsLock ? LockMask : 0);  // Mod2: num lock
  const bool plain = known && (state.mods & ~ignored) == 0 && state.group == 0;
  std::optional<std::uint8_t> shift;
  if (auto location = keymap_.find(XK_Shift_L); location && location->level == 0) {
    shift = location->keycode;
  }

  // The keys are chosen first, so that all bindings of this part go to the server together.
  struct Stroke {
    std::uint8_t keycode;
    bool shifted;
  };
  std::vector<Stroke> strokes;
  const auto held = heldKeycodes();
  std::optional<Rest> rest;
  std::size_t offset = 0;
  bool afterCarriageReturn = false;
  while (offset < text.size()) {
    const auto start = offset;
    auto character = Utf8Text::next(text, offset);
    if (!character) continue;
    const bool lineFeedOfCrLf = afterCarriageReturn && *character == U'\n';
    afterCarriageReturn = *character == U'\r';
    if (lineFeedOfCrLf) continue;
    if (typedSinceSync_ >= kCharactersPerTurn) {
      rest = Rest{PlannedEvent{PlannedEvent::Text{text.substr(start)}}, false};
      break;
    }
    ++typedSinceSync_;
    auto keysym = X11KeyTable::keysymForCharacter(*character);
    if (!keysym) continue;
    if (plain) {
      auto location = keymap_.find(*keysym);
      if (location && location->level == 0) {
        strokes.push_back({location->keycode, false});
        continue;
      }
      if (location && location->level == 1 && shift) {
        strokes.push_back({location->keycode, true});
        continue;
      }
    }
    auto binding = keymap_.bindTemporarily(*keysym, held);
    if (binding.mustSettle) {
      // A client reading later would see the new symbol for the earlier presses of that key.
      waitingForReaders_ = true;
      rest = Rest{PlannedEvent{PlannedEvent::Text{text.substr(start)}}, true};
      break;
    }
    if (binding.keycode) strokes.push_back({*binding.keycode, false});
  }
  keymap_.applyBindings();

  if (strokes.empty()) return rest;
  if (capsLock) tap(*capsLock);
  for (const auto& stroke : strokes) {
    if (stroke.shifted) XTestFakeKeyEvent(display, *shift, True, CurrentTime);
    tap(stroke.keycode);
    if (stroke.shifted) XTestFakeKeyEvent(display, *shift, False, CurrentTime);
  }
  if (capsLock) tap(*capsLock);
  return rest;
}

void X11EventPoster::tap(std::uint8_t keycode) {
  XTestFakeKeyEvent(display_.get(), keycode, True, CurrentTime);
  XTestFakeKeyEvent(display_.get(), keycode, False, CurrentTime);
}

}  // namespace ombrel
