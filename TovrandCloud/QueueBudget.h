// The memory that all signaling sockets together may hold in frames not yet written. Each socket
// reports what it queues and what it has written out; past the budget, the sockets holding the
// most (the receivers furthest behind) are named, as many as it takes for the rest to fit, and
// their owner closes them. Names only: nothing here ends a socket. Lives on the I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ombrel::cloud {

class QueueBudget {
 public:
  using Id = std::uint64_t;

  explicit QueueBudget(std::size_t limit) : limit_(limit) {}

  [[nodiscard]] Id enroll();
  // Gives back whatever the socket still held.
  void leave(Id id);
  void add(Id id, std::size_t bytes);
  void remove(Id id, std::size_t bytes);

  [[nodiscard]] bool over() const { return total_ > limit_; }
  // The sockets to close, most held first, so that the others fit the budget; empty within it.
  [[nodiscard]] std::vector<Id> overflow() const;
  [[nodiscard]] std::size_t total() const { return total_; }

 private:
  std::size_t limit_;
  std::size_t total_ = 0;
  Id next_ = 1;
  std::unordered_map<Id, std::size_t> held_;
};

}  // namespace ombrel::cloud
