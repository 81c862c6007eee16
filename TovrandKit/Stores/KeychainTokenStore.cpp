#include "TovrandKit/Stores/KeychainTokenStore.h"

#include <openssl/crypto.h>

#include <utility>

namespace ombrel {

KeychainTokenStore::KeychainTokenStore(std::string service, std::shared_ptr<SecretStore> store)
    : item_(std::move(service), "default", std::move(store)) {}

std::expected<std::optional<Tokens>, KeychainError> KeychainTokenStore::load() {
  auto data = item_.read();
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::optional<Tokens>{};
  Bytes& bytes = **data;
  auto json = JsonCoding::parse(bytes);
  // Wiped only after parsing has read them, and before any return below.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!json) return std::optional<Tokens>{};
  auto tokens = Tokens::fromJson(*json);
  if (!tokens) return std::optional<Tokens>{};
  return std::optional<Tokens>(std::move(*tokens));
}

std::expected<void, KeychainError> KeychainTokenStore::save(const std::optional<Tokens>& tokens) {
  if (!tokens) {
    item_.remove();
    return {};
  }
  Bytes bytes = JsonCoding::dumpBytes(tokens->toJson());
  auto written = item_.write(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return written;
}

}  // namespace ombrel
