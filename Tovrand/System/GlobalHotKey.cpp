#include "Tovrand/System/GlobalHotKey.h"

namespace ombrel {

GlobalHotKey::GlobalHotKey(std::uint32_t keyCode, std::uint32_t modifiers, Action action,
                           MainQueue& queue, const std::string& displayName)
    : queue_(queue), action_(std::make_shared<Action>(std::move(action))) {
  std::weak_ptr<Action> weak = action_;
  grab_ = makeSystemHotKeyGrab(
      keyCode, modifiers,
      [this, weak] {
        // The press is reported from the platform's event dispatch; the action runs as a task
        // of its own, after it.
        queue_.post([weak] {
          if (auto action = weak.lock(); action && *action) (*action)();
        });
      },
      displayName);
}

GlobalHotKey::~GlobalHotKey() {
  // Ungrab first: no press is reported once the action is gone.
  grab_.reset();
  action_.reset();
}

}  // namespace ombrel
