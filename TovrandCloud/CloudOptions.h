// The command line of ombrel-cloud.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::cloud {

struct CloudOptions {
  std::string listenHost = "127.0.0.1";
  std::uint16_t listenPort = 8440;
  std::filesystem::path dataFolder;  // empty: an in-memory database
  bool dev = false;
  std::string tlsCert;
  std::string tlsKey;
  std::vector<std::string> stunURLs;
  std::vector<std::string> turnURLs;
  std::string turnSecret;
  std::int64_t tokenTtlSeconds = 3600;
  std::int64_t turnTtlSeconds = 24 * 3600;
  bool testControl = false;
  // The provider's published signing keys (a JSON Web Key Set); empty: none are trusted.
  std::filesystem::path appleJwks;
  // Beast pings an idle socket at half this and drops it when nothing arrives by the end.
  std::int64_t idleTimeoutSeconds = 60;
  // The web companion's built files, served under /app/; empty: WebAppFiles::defaultRoot().
  std::filesystem::path webRoot;

  [[nodiscard]] bool tls() const { return !tlsCert.empty(); }
};

[[nodiscard]] std::expected<CloudOptions, std::string> parseOptions(
    const std::vector<std::string>& args);
[[nodiscard]] std::string usage();
[[nodiscard]] bool isLoopbackHost(const std::string& host);

}  // namespace ombrel::cloud
