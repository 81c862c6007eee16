#include "Tovrand/Input/Linux/MutterEventPoster.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Tovrand/Input/Linux/X11KeyTable.h"
#include "TovrandKit/Input/Utf8Text.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel {
namespace {

// linux/input-event-codes.h
constexpr std::int32_t kButtonLeft = 0x110;
constexpr std::int32_t kButtonRight = 0x111;
constexpr std::uint32_t kAxisVertical = 0;
constexpr std::uint32_t kAxisHorizontal = 1;

// Printable ASCII, tab and the line ends are on every layout mutter is likely to run with.
bool onEveryKeymap(char32_t character) {
  return (character >= U' ' && character <= U'~') || character == U'\t' || character == U'\n' ||
         character == U'\r';
}

}  // namespace

MutterEventPoster::~MutterEventPoster() {
  releaseHeld();
}

void MutterEventPoster::releaseHeld() {
  if (auto session = session_.lock()) {
    for (const auto& [code, keysym] : pressedKeys_) session->keyboardKeysym(keysym, false);
    for (auto button : pressedButtons_) session->pointerButton(button, false);
  }
  pressedKeys_.clear();
  pressedButtons_.clear();
}

MutterRemoteDesktop::Current MutterEventPoster::session() {
  auto current = MutterRemoteDesktop::current();
  if (current.session != session_.lock()) {
    pressedKeys_.clear();
    pressedButtons_.clear();
    session_ = current.session;
  }
  return current;
}

std::optional<DisplayPoint> MutterEventPoster::pointerLocation() {
  return location_;
}

std::optional<EventPoster::Rest> MutterEventPoster::post(const PlannedEvent& event) {
  auto current = session();
  if (!current.session || current.session->closed()) return std::nullopt;
  auto& s = *current.session;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PlannedEvent::Mouse>) {
          postMouse(current, e);
        } else if constexpr (std::is_same_v<T, PlannedEvent::Scroll>) {
          postScroll(s, e);
        } else if constexpr (std::is_same_v<T, PlannedEvent::Key>) {
          postKey(s, e);
        } else {
          typeText(s, e.text);
        }
      },
      event.value);
  return std::nullopt;
}

void MutterEventPoster::flush() {
  // The calls are already queued on the connection in order; GDBus writes them out itself.
}

void MutterEventPoster::sync() {}

void MutterEventPoster::postMouse(const MutterRemoteDesktop::Current& current,
                                  const PlannedEvent::Mouse& mouse) {
  auto& session = *current.session;
  if (!std::isnan(mouse.at.x) && !std::isnan(mouse.at.y) && current.width > 0 &&
      current.height > 0 && !session.streams().empty()) {
    // Absolute motion is in the stream's pixels, which cover the captured monitor only.
    const double x = std::clamp(mouse.at.x - current.x, 0.0, current.width - 1.0);
    const double y = std::clamp(mouse.at.y - current.y, 0.0, current.height - 1.0);
    const double sx = static_cast<double>(current.pixelWidth) / current.width;
    const double sy = static_cast<double>(current.pixelHeight) / current.height;
    session.pointerMotionAbsolute(session.streams().front().path, x * sx, y * sy);
    location_ = DisplayPoint{x + current.x, y + current.y};
  }
  const auto change = buttonChange(mouse.type);
  if (!change) return;
  const std::int32_t button = change->right ? kButtonRight : kButtonLeft;
  const bool down = change->down;
  if (!down && !pressedButtons_.contains(button)) return;
  session.pointerButton(button, down);
  if (down) {
    pressedButtons_.insert(button);
  } else {
    pressedButtons_.erase(button);
  }
}

// Positive dy scrolls toward the top (wheel up, a negative Wayland step), positive dx to the
// left; the pixels that make no full step wait for the next scroll.
void MutterEventPoster::postScroll(MutterRemoteDesktop& session,
                                   const PlannedEvent::Scroll& scroll) {
  const auto steps = wheelSteps_.add(scroll.dx, scroll.dy);
  if (steps.y) session.pointerAxisDiscrete(kAxisVertical, static_cast<std::int32_t>(-steps.y));
  if (steps.x) session.pointerAxisDiscrete(kAxisHorizontal, static_cast<std::int32_t>(-steps.x));
}

void MutterEventPoster::postKey(MutterRemoteDesktop& session, const PlannedEvent::Key& key) {
  auto pressed = pressedKeys_.find(key.code);
  if (!key.down) {
    if (pressed == pressedKeys_.end()) return;
    session.keyboardKeysym(pressed->second, false);
    pressedKeys_.erase(pressed);
    return;
  }
  if (pressed != pressedKeys_.end()) return;
  auto keysym = X11KeyTable::keysym(key.code);
  if (!keysym) return;
  session.keyboardKeysym(*keysym, true);
  pressedKeys_.emplace(key.code, *keysym);
}

void MutterEventPoster::typeText(MutterRemoteDesktop& session, const std::string& text) {
  std::size_t offset = 0;
  bool afterCarriageReturn = false;
  while (offset < text.size()) {
    auto character = Utf8Text::next(text, offset);
    if (!character) continue;
    const bool lineFeedOfCrLf = afterCarriageReturn && *character == U'\n';
    afterCarriageReturn = *character == U'\r';
    if (lineFeedOfCrLf) continue;
    auto keysym = X11KeyTable::keysymForCharacter(*character);
    if (!keysym) continue;
    if (!onEveryKeymap(*character) && !toldKeymapLimit_) {
      // mutter says nothing about a keysym it cannot type, so the host cannot tell which
      // characters were lost; it says once that some may be. Not which: typed text may be a
      // password.
      toldKeymapLimit_ = true;
      Logger{"input"}.notice(
          "text beyond ASCII arrived: mutter types text only through the keys of its own keymap "
          "and offers no way to add one, so characters that keymap lacks do not arrive (said "
          "once)");
    }
    session.keyboardKeysym(*keysym, true);
    session.keyboardKeysym(*keysym, false);
  }
}

}  // namespace ombrel
