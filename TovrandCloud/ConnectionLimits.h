// Counts the service's open connections, in all and per peer address, and admits one more only
// within both limits. IPv6 peers count by their /64 (one subscriber's network); IPv4 peers that
// reach a dual-stack socket count by their IPv4 address. A connection holds its Slot from the
// accept to its end. Admitted under the server's state lock; a slot may go on any of its I/O
// threads, so the counts have a lock of their own.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace ombrel::cloud {

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
 public:
  // Gives its place back when it goes.
  class Slot {
   public:
    Slot(std::shared_ptr<ConnectionLimits> limits, std::string key)
        : limits_(std::move(limits)), key_(std::move(key)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    std::shared_ptr<ConnectionLimits> limits_;
    std::string key_;
  };

  enum class Refusal { total, perAddress };

  [[nodiscard]] static std::shared_ptr<ConnectionLimits> create(std::size_t total,
                                                                std::size_t perAddress);

  [[nodiscard]] std::expected<Slot, Refusal> admit(const boost::asio::ip::address& peer);
  [[nodiscard]] std::size_t open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  [[nodiscard]] std::size_t openFrom(const boost::asio::ip::address& peer) const;
  // The address a peer counts under, as text.
  [[nodiscard]] static std::string addressKey(const boost::asio::ip::address& peer);

 private:
  ConnectionLimits(std::size_t total, std::size_t perAddress)
      : total_(total), perAddress_(perAddress) {}
  void release(const std::string& key);

  std::size_t total_;
  std::size_t perAddress_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t> byAddress_;
};

}  // namespace ombrel::cloud
