#include "Tovrand/Input/InputInjector.h"

namespace ombrel {
namespace {

DisplayRect rectOf(const DisplayDescription& d) {
  return {static_cast<double>(d.x), static_cast<double>(d.y), static_cast<double>(d.width),
          static_cast<double>(d.height)};
}

// Only moves need the display, and only relative moves and buttons need the pointer: other
// inputs skip the round trips to the window system.
bool needsBounds(const RemoteInput& input) {
  return input.as<RemoteInput::MoveTo>() || input.as<RemoteInput::MoveBy>();
}
bool needsCursor(const RemoteInput& input) {
  return input.as<RemoteInput::MoveBy>() || input.as<RemoteInput::Button>() ||
         input.as<RemoteInput::Click>() || input.as<RemoteInput::ReleaseAll>();
}

}  // namespace

InputInjector::InputInjector(MainQueue& queue, std::unique_ptr<EventPoster> poster,
                             std::unique_ptr<DisplayList> displays)
    : queue_(queue), poster_(std::move(poster)), displays_(std::move(displays)) {}

InputInjector::~InputInjector() {
  keymapRestore_.cancel();
}

void InputInjector::handle(const RemoteInput& input, std::uint32_t displayId) {
  queue_.assertMainThread();
  std::optional<DisplayPoint> pointer;
  if (needsCursor(input) && poster_) pointer = poster_->pointerLocation();
  DisplayRect displayBounds;
  // Without a pointer position the plan starts from the display's centre.
  if (needsBounds(input) || (needsCursor(input) && !pointer)) displayBounds = bounds(displayId);
  postAll(planner_.plan(input, pointer.value_or(displayBounds.center()), displayBounds));
}

void InputInjector::releaseAll() {
  queue_.assertMainThread();
  if (planner_.held().isEmpty()) return;
  DisplayPoint cursor{0, 0};
  if (poster_) {
    if (auto location = poster_->pointerLocation()) cursor = *location;
  }
  postAll(planner_.plan(RemoteInput::ReleaseAll{}, cursor, mainBounds()));
}

void InputInjector::post(const PlannedEvent& event) {
  if (!poster_) return;
  poster_->post(event);
  if (std::holds_alternative<PlannedEvent::Text>(event.value)) {
    keymapRestore_.cancel();
    keymapRestore_ = queue_.postAfter(kKeymapRestoreDelay, [poster = poster_.get()] {
      // Cancelled by the destructor before the poster goes away.
      poster->restoreKeymap();
    });
  }
}

void InputInjector::postAll(const std::vector<PlannedEvent>& events) {
  if (events.empty() || !poster_) return;
  for (const auto& event : events) post(event);
  poster_->flush();
}

// A display that has gone away (unplugged during a session) falls back to the main display, so
// that the pointer stays on a screen instead of collapsing into a corner.
DisplayRect InputInjector::bounds(std::uint32_t displayId) {
  if (!displays_) return {};
  if (auto display = displays_->display(displayId)) return rectOf(*display);
  return mainBounds();
}

DisplayRect InputInjector::mainBounds() {
  if (!displays_) return {};
  if (auto main = displays_->mainDisplay()) return rectOf(*main);
  return {};
}

}  // namespace ombrel
