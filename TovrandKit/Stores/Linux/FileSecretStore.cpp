/*
 * Keeps each item as a JSON object in its own file, holding the service, the account and the
 * base64 data. Reading, writing and removing find that file through fileFor, and the file system
 * work is left to Files, whose errno values fromErrno turns into KeychainError. WipedBytes and
 * WipedString overwrite their contents when they go out of scope, early returns included.
 */
#include "TovrandKit/Stores/Linux/FileSecretStore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <utility>

#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Stores/Linux/Files.h"

namespace ombrel {
namespace {

// Larger than any item we write by orders of magnitude; anything bigger is not ours.
constexpr std::size_t kMaxItemFileBytes = 1024 * 1024;

// A file that cannot be an item gets kDecode, the same status as bad JSON. ENOTDIR from a write
// lands in the default, so a plain file standing where the folder belongs is reported as kIO.
KeychainError fromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return {KeychainError::kPermissionDenied};
    case ELOOP:   // a symbolic link where an item should be
    case EINVAL:  // not a regular file
    case EFBIG:
      return {KeychainError::kDecode};
    default:
      return {KeychainError::kIO};
  }
}

// Wipes its bytes when destroyed: the file's text holds the item's data.
struct WipedBytes {
  Bytes bytes;
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};
struct WipedString {
  std::string text;
  ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path FileSecretStore::defaultFolder() {
  return Files::dataHome() / "Ombrel" / "keychain";
}

std::filesystem::path FileSecretStore::fileFor(std::string_view service,
                                               std::string_view account) const {
  // Hashing keeps any service or account text (slashes, "..", very long) out of the path.
  std::string key;
  // The zero byte marks where the service ends: without it ("ab", "c") and ("a", "bc") would share
  // one file.
  key.append(service).push_back('\0');
  key.append(account);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  // High half first, so byte 0x3f gives "3f". The 32 bytes of SHA-256 make 64 digits, a name of
  // fixed length.
  for (unsigned int i = 0; i < length; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  return folder_ / (name + ".item");
}

std::expected<std::optional<Bytes>, KeychainError> FileSecretStore::read(std::string_view service,
                                                                         std::string_view account) {
  auto file = Files::read(fileFor(service, account), kMaxItemFileBytes);
  if (!file) {
    // A missing folder is a store with no items yet.
    if (file.error() == ENOENT || file.error() == ENOTDIR) return std::optional<Bytes>{};
    return std::unexpected(fromErrno(file.error()));
  }
  // An empty optional is a successful answer, "no such item", and callers must keep it apart from
  // an error.
  if (!*file) return std::optional<Bytes>{};
  WipedBytes contents{std::move(**file)};
  auto json = JsonCoding::parse(contents.bytes);
  if (!json || !json->is_object()) return std::unexpected(KeychainError{KeychainError::kDecode});
  auto storedService = JsonCoding::string(*json, "service");
  auto storedAccount = JsonCoding::string(*json, "account");
  if (!storedService || !storedAccount || *storedService != service || *storedAccount != account) {
    return std::unexpected(KeychainError{KeychainError::kDecode});
  }
  auto data = JsonCoding::base64(*json, "data");
  if (!data) return std::unexpected(KeychainError{KeychainError::kDecode});
  // The JSON tree has its own copy of the base64 text, which wiping contents does not reach. It is
  // overwritten through a reference, and only after the data was decoded from it.
  if (auto it = json->find("data"); it != json->end() && it->is_string()) {
    auto& text = it->get_ref<std::string&>();
    OPENSSL_cleanse(text.data(), text.size());
  }
  return std::optional<Bytes>(std::move(*data));
}

std::expected<void, KeychainError> FileSecretStore::write(std::string_view service,
                                                          std::string_view account,
                                                          std::span<const std::uint8_t> data) {
  // Runs on each write, not just the first, so a folder whose mode was loosened is back at 0700
  // before the file goes in.
  if (auto made = Files::makeFolder(folder_, 0700); !made) {
    return std::unexpected(fromErrno(made.error()));
  }
  WipedString encoded{Base64::encode(data)};
  Json item = {
      {"service", std::string(service)}, {"account", std::string(account)}, {"data", encoded.text}};
  WipedBytes text{JsonCoding::dumpBytes(item)};
  // Must follow dumpBytes, or the overwritten text would go into the file. The tree's copy is
  // separate from encoded, which wipes itself.
  auto& stored = item["data"].get_ref<std::string&>();
  OPENSSL_cleanse(stored.data(), stored.size());
  if (auto written = Files::writeAtomically(fileFor(service, account), text.bytes, 0600);
      !written) {
    return std::unexpected(fromErrno(written.error()));
  }
  return {};
}

// The interface has no way to return a failure, so the result is dropped here.
void FileSecretStore::remove(std::string_view service, std::string_view account) {
  (void)Files::remove(fileFor(service, account));
}

std::string FileSecretStore::description() const {
  return "file store in " + folder_.string();
}

}  // namespace ombrel
