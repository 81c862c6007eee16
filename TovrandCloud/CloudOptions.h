// The command line of ombrel-cloud.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::cloud {

struct CloudOptions {
  std::string listenHost = "127.0.0.1";
  std::uint16_t listenPort = 8440;
  std::filesystem::path dataFolder;  // empty: an in-memory database
  // Where the state lives, as CloudStore::open() takes it: "sqlite:PATH" or a PostgreSQL URI.
  // parseOptions() fills it in: --store, --store-file, kStoreVariable, else SQLite in dataFolder.
  std::string store;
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

  // What one party may hold of the service. Connections count from the accept to the close,
  // HTTP and signaling alike; IPv6 peers count by their /64.
  std::size_t maxConnections = 4096;
  std::size_t maxConnectionsPerAddress = 64;
  // A request (the TLS handshake included) must have sent its headers within this.
  std::int64_t headerTimeoutSeconds = 10;
  std::size_t maxDevicesPerAccount = 50;
  std::size_t maxSocketsPerAccount = 20;
  // Unsent bytes a signaling socket may hold behind the frame it is writing, and all of them
  // together; past either, the sockets furthest behind are closed as "try again later".
  std::size_t maxSocketQueueBytes = 4 * 256 * 1024;
  std::size_t maxQueuedBytes = 64 * 1024 * 1024;
  // Threads running the sockets' I/O, each with its own event loop; the service's state is
  // touched by one of them at a time. 0: one per core, at most kDefaultIoThreads.
  std::size_t ioThreads = 0;
  static constexpr std::size_t kDefaultIoThreads = 4;

  // Several nodes behind one address. No bus: this process serves alone, as one node. The node id
  // names this process on the bus; empty, one is made up when it starts.
  std::string busURL;
  std::string nodeId;

  // OpenID Connect issuers whose identity tokens sign in, each with this service's client id
  // there. The issuer is an https URL (http on a loopback address), compared exactly.
  struct OidcIssuer {
    std::string issuer;
    std::string clientId;
  };
  std::vector<OidcIssuer> oidcIssuers;

  [[nodiscard]] bool tls() const { return !tlsCert.empty(); }
};

// The TURN secret is also read from the environment variable kTurnSecretVariable or, with
// --turn-secret-file, from a file, so that it need not show in the process list.
inline constexpr const char* kTurnSecretVariable = "OMBREL_TURN_SECRET";
// So is the store's location, whose PostgreSQL URI may carry a password (--store-file FILE).
inline constexpr const char* kStoreVariable = "OMBREL_CLOUD_STORE";

[[nodiscard]] std::expected<CloudOptions, std::string> parseOptions(
    const std::vector<std::string>& args);
[[nodiscard]] std::string usage();
[[nodiscard]] bool isLoopbackHost(const std::string& host);
[[nodiscard]] bool validNodeId(const std::string& id);
// Why the service may not fetch from `url`, or nothing: an absolute https URL (http on a loopback
// address) without user or fragment, and without a query unless `allowQuery`.
[[nodiscard]] std::optional<std::string> fetchURLProblem(std::string_view url, bool allowQuery);

}  // namespace ombrel::cloud
