// The host's end of the remote input path: plans each remote input against the session's display
// and the pointer's position, and posts the planned events in order, at once unless an earlier
// input is still being posted: long text goes in parts on later turns of the main loop, and what
// arrives meanwhile waits behind it. An absolute pointer move waits for the next turn, so that
// moves queued up behind a busy turn go out as one, at the latest position. What waits is bounded:
// a phone that sends faster than input can be posted loses input, never the host its memory.
// Keeps what the remote side holds (in its planner) across sessions until releaseAll, which also
// drops whatever still waits. Created once with the host service and used on the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <variant>

#include "Tovrand/Displays/DisplayList.h"
#include "Tovrand/Input/EventPoster.h"
#include "TovrandKit/Input/InputPlanner.h"
#include "TovrandKit/Runtime/MainQueue.h"

namespace ombrel {

class InputInjector {
 public:
  InputInjector(MainQueue& queue, std::unique_ptr<EventPoster> poster,
                std::unique_ptr<DisplayList> displays);
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Posts into the X display of that name (empty: DISPLAY). When it cannot be opened or lacks
  // XTEST, the injector exists but posts nothing (accessibility is not granted then, so the
  // host service admits no session).
  [[nodiscard]] static std::unique_ptr<InputInjector> create(MainQueue& queue,
                                                             const std::string& displayName = {});

  // Plans and posts one input for the session showing displayId. Display and frame-rate changes
  // are the host service's and plan to nothing here.
  void handle(const RemoteInput& input, std::uint32_t displayId);
  // For the end of a session, a lost connection or a closed control channel: drops every input
  // not yet posted (the rest of a text among them) and releases every button, key and modifier
  // the remote side holds, at once. Posts nothing when it holds none. (The phone's own
  // releaseAll is an input like any other and waits its turn.)
  void releaseAll();
  void post(const PlannedEvent& event);

  [[nodiscard]] const InputPlanner& planner() const { return planner_; }
  [[nodiscard]] bool canPost() const { return poster_ != nullptr; }
  // Part of an input is still to be posted on a later turn.
  [[nodiscard]] bool isPosting() const { return !pending_.empty(); }

  // Keys bound for typing stay bound this long after the last text or key, so that slow clients
  // still read the characters, and are then given back.
  static constexpr std::chrono::seconds kKeymapRestoreDelay{2};
  // Before keys are bound anew for the rest of a text, clients get this long to read the part
  // typed with their old symbols; it also spaces out the keymap changes every client follows.
  static constexpr std::chrono::milliseconds kRebindPause{10};
  // At most this many inputs and planned events wait, holding at most this much text: beyond
  // either, new input is dropped (a phone typing faster than the keymap allows gets the rest of
  // its text lost, not delivered minutes later).
  static constexpr std::size_t kMaxPending = 1024;
  static constexpr std::size_t kMaxPendingTextBytes = 64 * 1024;

 private:
  struct Input {
    RemoteInput input;
    std::uint32_t displayId;
  };
  struct Release {};
  using Pending = std::variant<PlannedEvent, Input, Release>;

  [[nodiscard]] std::vector<PlannedEvent> plan(const Input& input);
  [[nodiscard]] std::vector<PlannedEvent> planRelease();
  void enqueue(Pending pending);
  void enqueueMove(Input move);
  // Whether remote input may join the queue; when it may not, what was lost is made up for by a
  // release at the end of the queue.
  [[nodiscard]] bool admit(const Input& input);
  [[nodiscard]] static std::size_t textBytes(const Pending& pending);
  void pushBack(Pending pending);
  void pushFront(Pending pending);
  [[nodiscard]] Pending popFront();
  void discardPending();
  void postPending();
  void scheduleKeymapRestore();
  [[nodiscard]] DisplayRect bounds(std::uint32_t displayId);
  [[nodiscard]] DisplayRect mainBounds();

  MainQueue& queue_;
  std::unique_ptr<EventPoster> poster_;
  std::unique_ptr<DisplayList> displays_;
  InputPlanner planner_;
  // Not yet posted, in order; inputs are planned when their turn comes, against the pointer and
  // the held state of that moment.
  std::deque<Pending> pending_;
  std::size_t pendingTextBytes_ = 0;
  // Input was dropped since the queue last ran empty (logged once per episode).
  bool overflowed_ = false;
  TimerHandle continuation_;
  // A rest is waiting for continuation_: what arrives meanwhile waits behind it.
  bool resting_ = false;
  // The turn that posts a move left waiting.
  TimerHandle moveTurn_;
  TimerHandle keymapRestore_;
};

}  // namespace ombrel
