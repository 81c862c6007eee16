#include "TovrandCloud/ConnectionLimits.h"

namespace ombrel::cloud {

ConnectionLimits::Slot::~Slot() {
  if (limits_) limits_->release(key_);
}

std::shared_ptr<ConnectionLimits> ConnectionLimits::create(std::size_t total,
                                                           std::size_t perAddress) {
  return std::shared_ptr<ConnectionLimits>(new ConnectionLimits(total, perAddress));
}

std::string ConnectionLimits::addressKey(const boost::asio::ip::address& peer) {
  if (peer.is_v4()) return peer.to_v4().to_string();
  auto v6 = peer.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::expected<ConnectionLimits::Slot, ConnectionLimits::Refusal> ConnectionLimits::admit(
    const boost::asio::ip::address& peer) {
  std::lock_guard lock(mutex_);
  if (open_ >= total_) return std::unexpected(Refusal::total);
  auto key = addressKey(peer);
  auto& count = byAddress_[key];
  if (count >= perAddress_) {
    if (count == 0) byAddress_.erase(key);
    return std::unexpected(Refusal::perAddress);
  }
  ++count;
  ++open_;
  return Slot(shared_from_this(), std::move(key));
}

std::size_t ConnectionLimits::openFrom(const boost::asio::ip::address& peer) const {
  std::lock_guard lock(mutex_);
  auto it = byAddress_.find(addressKey(peer));
  return it == byAddress_.end() ? 0 : it->second;
}

void ConnectionLimits::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  --open_;
  auto it = byAddress_.find(key);
  if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
}

}  // namespace ombrel::cloud
