/*
 * Keeps a byte count per socket and their sum in step, so checking the limit needs no walk over
 * the sockets. Calls for an id that is not enrolled change nothing.
 */
#include "TovrandCloud/QueueBudget.h"

#include <algorithm>

namespace ombrel::cloud {

QueueBudget::Id QueueBudget::enroll() {
  auto id = next_++;
  held_.emplace(id, 0);
  return id;
}

void QueueBudget::leave(Id id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  total_ -= it->second;
  held_.erase(it);
}

void QueueBudget::add(Id id, std::size_t bytes) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  it->second += bytes;
  total_ += bytes;
}

void QueueBudget::remove(Id id, std::size_t bytes) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  // Clamped to what the socket holds, so neither unsigned count wraps: removing 50 from a held 30
  // takes 30 off both.
  bytes = std::min(bytes, it->second);
  it->second -= bytes;
  total_ -= bytes;
}

std::vector<QueueBudget::Id> QueueBudget::overflow() const {
  if (!over()) return {};
  std::vector<std::pair<std::size_t, Id>> bySize;
  bySize.reserve(held_.size());
  for (const auto& [id, bytes] : held_) {
    if (bytes > 0) bySize.emplace_back(bytes, id);
  }
  // Largest first; among equals the older socket (lower id), which has had longer to read.
  std::sort(bySize.begin(), bySize.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<Id> out;
  // A copy, since naming a socket frees nothing until its owner reports it. With limit 100 and
  // queues of 50, 50, 30 and 30, it falls from 160 to 110 to 60, so two are named.
  auto remaining = total_;
  for (const auto& [bytes, id] : bySize) {
    if (remaining <= limit_) break;
    out.push_back(id);
    remaining -= bytes;
  }
  return out;
}

}  // namespace ombrel::cloud
