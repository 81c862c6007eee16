// Observable state: a value and the callbacks that want to hear when it is set. Owners publish
// their state through it on the main thread; views and owners subscribe and keep the returned
// Subscription for as long as they listen.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace ombrel {

// Ends a subscription when destroyed. Outliving the Published it came from is harmless.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, {})) cancel();
  }

 private:
  std::function<void()> cancel_;
};

template <typename T>
class Published {
 public:
  using Callback = std::function<void(const T&)>;

  Published() = default;
  explicit Published(T initial) : value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  [[nodiscard]] const T& value() const { return value_; }
  [[nodiscard]] const T& operator*() const { return value_; }
  [[nodiscard]] const T* operator->() const { return &value_; }

  // Every set is reported, as observers of published state expect, even an equal value.
  void set(T value) {
    value_ = std::move(value);
    notify();
  }

  // Reports only a change; for values that are set often with the same content.
  void setIfChanged(T value) {
    if (value == value_) return;
    set(std::move(value));
  }

  // Listening does not change the state, so read-only holders may subscribe.
  [[nodiscard]] Subscription subscribe(Callback callback) const {
    auto id = nextId_++;
    observers_->emplace(id, std::make_shared<Callback>(std::move(callback)));
    std::weak_ptr<Observers> weak = observers_;
    return Subscription([weak, id] {
      if (auto observers = weak.lock()) observers->erase(id);
    });
  }

 private:
  using Observers = std::map<std::uint64_t, std::shared_ptr<Callback>>;

  void notify() {
    // A callback may subscribe or unsubscribe; call a snapshot, skipping the ones removed since.
    std::vector<std::pair<std::uint64_t, std::weak_ptr<Callback>>> snapshot;
    for (auto& [id, callback] : *observers_) snapshot.emplace_back(id, callback);
    auto alive = observers_;
    for (auto& [id, weak] : snapshot) {
      if (!alive->contains(id)) continue;
      if (auto callback = weak.lock()) (*callback)(value_);
    }
  }

  T value_{};
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
  mutable std::uint64_t nextId_ = 0;
};

}  // namespace ombrel
