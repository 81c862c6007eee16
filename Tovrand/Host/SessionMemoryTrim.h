// Gives the memory of an ended session back to the system. A session's encoder, pipeline and
// frame buffers live on streaming threads, and the allocator keeps what they freed in those
// threads' arenas: without a trim, a host's resident memory climbs with every session although
// nothing leaks. The process root tells it whether a session runs; main thread.
#pragma once

#include <chrono>
#include <functional>

#include "TovrandKit/Runtime/MainQueue.h"

namespace ombrel {

class SessionMemoryTrim {
 public:
  // Long enough for the pipeline and the capture of the ended session to have been released.
  static constexpr std::chrono::seconds kDelay{5};

  using Trim = std::function<void()>;
  // The default trim hands free pages of every arena back.
  explicit SessionMemoryTrim(MainQueue& queue, Trim trim = {});
  ~SessionMemoryTrim();
  SessionMemoryTrim(const SessionMemoryTrim&) = delete;
  SessionMemoryTrim& operator=(const SessionMemoryTrim&) = delete;

  // Few allocator arenas for the whole process. Every session brings streaming threads of its own,
  // and with an arena each (dozens on a machine with many cores) what they free stays spread over
  // arenas that a trim cannot empty: the resident memory then climbs by megabytes a session.
  // Called first in main, before any thread starts; MALLOC_ARENA_MAX, when set, is left to rule.
  static void limitArenas();

  // After every change of the connected peer. Some seconds after a session ends (one that
  // replaces another is no end), the memory is trimmed once, whether or not a session runs then.
  void sessionChanged(bool connected);

 private:
  MainQueue& queue_;
  Trim trim_;
  bool connected_ = false;
  TimerHandle timer_;
  bool trimPending_ = false;
};

}  // namespace ombrel
