/*
 * Binds one service and account to a shared store and forwards each call with that pair, handing
 * results and errors back unchanged. The store must not be null, as every call goes through it.
 */
#include "TovrandKit/Stores/KeychainItem.h"

#include <utility>

namespace ombrel {

KeychainItem::KeychainItem(std::string service, std::string account,
                           std::shared_ptr<SecretStore> store)
    : service_(std::move(service)), account_(std::move(account)), store_(std::move(store)) {}

std::expected<std::optional<Bytes>, KeychainError> KeychainItem::read() const {
  return store_->read(service_, account_);
}

std::expected<void, KeychainError> KeychainItem::write(std::span<const std::uint8_t> data) const {
  return store_->write(service_, account_, data);
}

void KeychainItem::remove() const {
  store_->remove(service_, account_);
}

}  // namespace ombrel
