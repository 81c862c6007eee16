/*
 * Turns the stored JSON record into an identity, or generates a key and writes a record when there
 * is none. Data runs from the keychain item through decode and rebuild; creation fills a record,
 * writes its encoding and then takes the same rebuild. The first failure ends the call, wrapped as
 * an IdentityError. Wipes of secret buffers come before the check of the step that used them, so
 * keep that order when editing.
 */
#include "TovrandKit/Identity/IdentityStore.h"

#include <openssl/crypto.h>

#include <utility>

#include "TovrandKit/Identity/SoftwareSigningKey.h"
#include "TovrandKit/Identity/Uuid.h"

namespace ombrel {
namespace {

// The persisted record: {"id", "enclave", "key"}, key being the base64 of the key's persistent
// form (the raw scalar when enclave is false).
struct Stored {
  std::string id;
  bool enclave = false;
  Bytes key;

  // Declaring a destructor suppresses the implicit move, so returning a record copies it, and each
  // copy wipes its own key.
  ~Stored() { OPENSSL_cleanse(key.data(), key.size()); }

  [[nodiscard]] Bytes encode() const {
    std::string keyText = Base64::encode(key);
    Json json = {{"id", id}, {"enclave", enclave}, {"key", keyText}};
    OPENSSL_cleanse(keyText.data(), keyText.size());
    // The returned bytes still contain the key text, so wiping them falls to the caller, as
    // loadOrCreate does after writing.
    auto bytes = JsonCoding::dumpBytes(json);
    auto& inJson = json["key"].get_ref<std::string&>();
    OPENSSL_cleanse(inJson.data(), inJson.size());
    return bytes;
  }

  [[nodiscard]] static Decoded<Stored> decode(std::span<const std::uint8_t> bytes) {
    OMBREL_TRY(json, JsonCoding::parse(bytes));
    if (!json.is_object()) return std::unexpected(JsonCoding::error("", "expected an object"));
    Stored stored;
    auto key = JsonCoding::base64(json, "key");
    // The key text is overwritten before id and enclave are checked, because OMBREL_TRY can return
    // early from either.
    if (auto it = json.find("key"); it != json.end() && it->is_string()) {
      auto& text = it->get_ref<std::string&>();
      OPENSSL_cleanse(text.data(), text.size());
    }
    OMBREL_TRY(id, JsonCoding::string(json, "id"));
    OMBREL_TRY(enclave, JsonCoding::boolean(json, "enclave"));
    // Looked at last, so a record with both a bad id and a bad key reports the id.
    if (!key) return std::unexpected(key.error());
    stored.id = std::move(id);
    stored.enclave = enclave;
    stored.key = std::move(*key);
    return stored;
  }
};

std::expected<DeviceIdentity, IdentityError> rebuild(const Stored& stored) {
  if (stored.enclave) {
    // Enclave blobs are only meaningful to the enclave that made them; this platform has none.
    return std::unexpected(IdentityError{KeyError{"no Secure Enclave to restore the key"}});
  }
  auto key = SoftwareSigningKey::fromRawRepresentation(stored.key);
  if (!key) return std::unexpected(IdentityError{key.error()});
  return DeviceIdentity(stored.id, std::make_shared<SoftwareSigningKey>(std::move(*key)));
}

}  // namespace

std::string IdentityError::text() const {
  struct Text {
    std::string operator()(const KeychainError& e) const { return e.text(); }
    std::string operator()(const DecodeError& e) const { return "DecodeError(" + e.reason + ")"; }
    std::string operator()(const KeyError& e) const { return "KeyError(" + e.reason + ")"; }
  };
  return std::visit(Text{}, cause);
}

IdentityStore::IdentityStore(std::string service, bool preferSecureEnclave,
                             std::shared_ptr<SecretStore> store)
    : item_(std::move(service), "default", std::move(store)),
      preferSecureEnclave_(preferSecureEnclave) {}

std::expected<DeviceIdentity, IdentityError> IdentityStore::loadOrCreate() const {
  auto data = item_.read();
  // A failed read must not fall through to creation, where a new identity would be written
  // although one may already exist.
  if (!data) return std::unexpected(IdentityError{data.error()});
  if (*data) {
    Bytes& bytes = **data;
    auto stored = Stored::decode(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!stored) return std::unexpected(IdentityError{stored.error()});
    return rebuild(*stored);
  }

  // No enclave here, whatever preferSecureEnclave_ asks: the software path.
  auto key = SoftwareSigningKey::generate();
  if (!key) return std::unexpected(IdentityError{key.error()});
  auto scalar = key->rawRepresentation();
  if (!scalar) return std::unexpected(IdentityError{scalar.error()});
  Stored stored;
  stored.id = Uuid::random();
  stored.enclave = false;
  stored.key = std::move(*scalar);
  Bytes encoded = stored.encode();
  auto written = item_.write(encoded);
  OPENSSL_cleanse(encoded.data(), encoded.size());
  if (!written) return std::unexpected(IdentityError{written.error()});
  // The first launch builds its identity from the record just as later launches do.
  return rebuild(stored);
}

void IdentityStore::reset() const {
  item_.remove();
}

}  // namespace ombrel
