#include "Tovrand/Input/InputInjector.h"

#include <atomic>
#include <memory>

#include "TovrandKit/Runtime/Log.h"

namespace ombrel {
namespace {

std::size_t inputTextBytes(const RemoteInput& input) {
  const auto* text = input.as<RemoteInput::Text>();
  return text ? text->text.size() : 0;
}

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
  // What is still pending goes nowhere; the poster lets go of held keys and bound symbols.
  continuation_.cancel();
  moveTurn_.cancel();
  keymapRestore_.cancel();
}

void InputInjector::handle(const RemoteInput& input, std::uint32_t displayId) {
  queue_.assertMainThread();
  if (input.as<RemoteInput::MoveTo>()) return enqueueMove(Input{input, displayId});
  enqueue(Input{input, displayId});
}

void InputInjector::releaseAll() {
  queue_.assertMainThread();
  // Nothing the phone sent before this point may reach the desktop after it.
  discardPending();
  const auto events = planRelease();
  if (!poster_ || events.empty()) return;
  bool keys = false;
  for (const auto& event : events) {
    // Releases bind no key, so nothing of them is left for a later turn.
    (void)poster_->post(event);
    keys = keys || std::holds_alternative<PlannedEvent::Key>(event.value);
  }
  if (keys) scheduleKeymapRestore();
  poster_->flush();
}

void InputInjector::post(const PlannedEvent& event) {
  queue_.assertMainThread();
  enqueue(event);
}

std::vector<PlannedEvent> InputInjector::plan(const Input& queued) {
  const auto& input = queued.input;
  std::optional<DisplayPoint> pointer;
  if (needsCursor(input) && poster_) pointer = poster_->pointerLocation();
  DisplayRect displayBounds;
  // Without a pointer position the plan starts from the display's centre.
  if (needsBounds(input) || (needsCursor(input) && !pointer)) {
    displayBounds = bounds(queued.displayId);
  }
  return planner_.plan(input, pointer.value_or(displayBounds.center()), displayBounds);
}

std::vector<PlannedEvent> InputInjector::planRelease() {
  if (planner_.held().isEmpty()) return {};
  DisplayPoint cursor{0, 0};
  if (poster_) {
    if (auto location = poster_->pointerLocation()) cursor = *location;
  }
  return planner_.plan(RemoteInput::ReleaseAll{}, cursor, mainBounds());
}

void InputInjector::enqueue(Pending pending) {
  if (!poster_) {
    // Nothing to post into, but the held state follows the inputs all the same.
    if (const auto* input = std::get_if<Input>(&pending)) (void)plan(*input);
    if (std::holds_alternative<Release>(pending)) (void)planRelease();
    return;
  }
  if (const auto* input = std::get_if<Input>(&pending); input && !admit(*input)) return;
  pushBack(std::move(pending));
  // A move still waiting for its turn goes out first, with this input, so neither waits.
  if (!resting_) postPending();
}

// Moves that queued up behind a busy turn are handled one after another before the posted turn
// comes: only the last of them is posted. A move never passes another input, since only one at
// the tail is replaced. Relative moves are not merged: each is clamped to the display.
void InputInjector::enqueueMove(Input move) {
  if (!poster_) return (void)plan(move);
  if (!pending_.empty()) {
    auto* last = std::get_if<Input>(&pending_.back());
    if (last && last->input.as<RemoteInput::MoveTo>()) {
      *last = std::move(move);
      return;
    }
  }
  if (!admit(move)) return;
  const bool scheduled = resting_ || (moveTurn_.isValid() && !moveTurn_.isCancelled());
  pushBack(std::move(move));
  if (scheduled) return;
  // Posted rather than timed, so that the turn comes after the inputs already queued.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  moveTurn_ = TimerHandle(cancelled);
  // Cancelled by the destructor before this injector goes away.
  queue_.post([this, cancelled] {
    if (!cancelled->load()) postPending();
  });
}

// Input that cannot be posted as fast as it comes must not pile up without end. An input is
// let in while the queue is empty, whatever its size: one message is bounded by the channel.
bool InputInjector::admit(const Input& input) {
  if (pending_.empty()) return true;
  if (pending_.size() < kMaxPending &&
      pendingTextBytes_ + inputTextBytes(input.input) <= kMaxPendingTextBytes) {
    return true;
  }
  if (!std::exchange(overflowed_, true)) {
    Logger{"input"}.notice("remote input comes faster than it can be posted: dropping input");
  }
  // A key or button release may be among what is dropped: nothing stays held for it.
  if (!std::holds_alternative<Release>(pending_.back())) pushBack(Release{});
  return false;
}

std::size_t InputInjector::textBytes(const Pending& pending) {
  if (const auto* input = std::get_if<Input>(&pending)) return inputTextBytes(input->input);
  if (const auto* event = std::get_if<PlannedEvent>(&pending)) {
    if (const auto* text = std::get_if<PlannedEvent::Text>(&event->value)) return text->text.size();
  }
  return 0;
}

void InputInjector::pushBack(Pending pending) {
  pendingTextBytes_ += textBytes(pending);
  pending_.push_back(std::move(pending));
}

void InputInjector::pushFront(Pending pending) {
  pendingTextBytes_ += textBytes(pending);
  pending_.push_front(std::move(pending));
}

InputInjector::Pending InputInjector::popFront() {
  auto next = std::move(pending_.front());
  pending_.pop_front();
  pendingTextBytes_ -= textBytes(next);
  if (pending_.empty()) overflowed_ = false;
  return next;
}

void InputInjector::discardPending() {
  pending_.clear();
  pendingTextBytes_ = 0;
  overflowed_ = false;
  continuation_.cancel();
  moveTurn_.cancel();
  resting_ = false;
}

void InputInjector::postPending() {
  moveTurn_.cancel();
  resting_ = false;
  bool posted = false;
  while (!pending_.empty()) {
    auto next = popFront();
    std::vector<PlannedEvent> planned;
    if (const auto* input = std::get_if<Input>(&next)) {
      planned = plan(*input);
    } else if (std::holds_alternative<Release>(next)) {
      planned = planRelease();
    }
    if (!std::holds_alternative<PlannedEvent>(next)) {
      for (auto event = planned.rbegin(); event != planned.rend(); ++event) {
        pushFront(std::move(*event));
      }
      continue;
    }
    const auto& event = std::get<PlannedEvent>(next);
    auto rest = poster_->post(event);
    posted = true;
    if (!std::holds_alternative<PlannedEvent::Mouse>(event.value) &&
        !std::holds_alternative<PlannedEvent::Scroll>(event.value)) {
      scheduleKeymapRestore();
    }
    if (rest) {
      pushFront(std::move(rest->event));
      poster_->sync();
      const auto pause = rest->waitsForReaders ? std::chrono::nanoseconds(kRebindPause)
                                               : std::chrono::nanoseconds(0);
      // Cancelled by the destructor before this injector goes away.
      continuation_ = queue_.postAfter(pause, [this] { postPending(); });
      resting_ = true;
      return;
    }
  }
  if (posted) poster_->flush();
}

// Bindings made for text and for keys the keymap lacks go back once typing has paused.
void InputInjector::scheduleKeymapRestore() {
  keymapRestore_.cancel();
  // Cancelled by the destructor before this injector goes away.
  keymapRestore_ = queue_.postAfter(kKeymapRestoreDelay, [this] {
    if (isPosting()) return scheduleKeymapRestore();
    poster_->restoreKeymap();
  });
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
