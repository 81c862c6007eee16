#include "TovrandCloud/CloudOptions.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "TovrandCloud/CloudStore.h"

namespace ombrel::cloud {
namespace {

// The whole text must be one number within min and max, both included. Comparing end with the end
// of the text refuses "8440x", where parsing stops at the x; empty text and values too large for
// 64 bits come back through ec.
std::optional<std::int64_t> parseInteger(const std::string& text, std::int64_t min,
                                         std::int64_t max) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

// A variable that is set but empty counts as unset. With HOME=/home/u and no XDG_DATA_HOME the
// result is /home/u/.local/share/Ombrel/cloud; with neither, the empty path selects a database
// that is gone when the process ends.
std::filesystem::path defaultDataFolder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return std::filesystem::path(xdg) / "Ombrel" / "cloud";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share" / "Ombrel" / "cloud";
  }
  return {};
}

// Behind the frame being written, room for two of the largest a device may send.
constexpr std::size_t kMinSocketQueueBytes = 2 * 256 * 1024;
// A secret file holds one line; anything larger is not one.
constexpr std::uintmax_t kMaxSecretFileBytes = 4096;

std::size_t* limitOption(CloudOptions& o, const std::string& arg) {
  if (arg == "--max-connections") return &o.maxConnections;
  if (arg == "--max-connections-per-address") return &o.maxConnectionsPerAddress;
  if (arg == "--max-devices-per-account") return &o.maxDevicesPerAccount;
  if (arg == "--max-sockets-per-account") return &o.maxSocketsPerAccount;
  if (arg == "--max-socket-queue") return &o.maxSocketQueueBytes;
  if (arg == "--max-queued-bytes") return &o.maxQueuedBytes;
  if (arg == "--io-threads") return &o.ioThreads;
  return nullptr;
}

// The first line, without its line break. Errors name the option and the file, never what it
// holds.
std::expected<std::string, std::string> readSecretFile(const std::string& option,
                                                       const std::filesystem::path& file) {
  auto where = option + " " + file.string();
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(where + ": " + ec.message());
  if (size > kMaxSecretFileBytes) return std::unexpected(where + ": too large for a secret");
  std::ifstream in(file, std::ios::binary);
  std::string secret;
  if (!in || !std::getline(in, secret)) return std::unexpected(where + ": cannot be read");
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) return std::unexpected(where + ": empty");
  return secret;
}

// A client id goes into URLs and log lines: printable ASCII without spaces.
bool usableClientId(const std::string& id) {
  return !id.empty() && id.size() <= 255 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Never quotes the location: a PostgreSQL URI may hold a password.
std::expected<std::string, std::string> checkStore(const std::string& from, std::string location) {
  if (!CloudStore::knownLocation(location)) {
    return std::unexpected(from + " wants sqlite:PATH or postgresql://...");
  }
  return location;
}

}  // namespace

bool validNodeId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// http would let anyone on the way swap an issuer's keys, except on this machine.
std::optional<std::string> fetchURLProblem(std::string_view text, bool allowQuery) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return "is not an absolute URL";
  bool https = url->scheme() == "https";
  if (!https && url->scheme() != "http") return "is not an https URL";
  if (url->host().empty() || url->has_userinfo() || url->has_fragment() ||
      (url->has_query() && !allowQuery)) {
    return allowQuery ? "must be scheme, host, port, path and query alone"
                      : "must be scheme, host, port and path alone";
  }
  auto host = std::string(url->host());
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (!https && !isLoopbackHost(host)) return "may use http on a loopback address only";
  return std::nullopt;
}

// Takes literal addresses and looks no name up, so "localhost" fails to parse and counts as not
// loopback.
bool isLoopbackHost(const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

std::string usage() {
  return "usage: ombrel-cloud [OPTION]...\n"
         "  --listen HOST:PORT     address to listen on (127.0.0.1:8440)\n"
         "  --data DIR             database folder ($XDG_DATA_HOME/Ombrel/cloud)\n"
         "  --store LOCATION       where the state lives: sqlite:PATH (DIR/cloud.sqlite) or a\n"
         "                         PostgreSQL URI postgresql://USER@HOST:PORT/DATABASE; one with\n"
         "                         a password from --store-file FILE (its first line) or the\n"
         "                         environment variable OMBREL_CLOUD_STORE, which the process\n"
         "                         list does not show\n"
         "  --dev                  developer sign-in and token issuer (loopback only)\n"
         "  --tls-cert FILE --tls-key FILE\n"
         "  --stun URL             a STUN server for /v1/ice (repeatable)\n"
         "  --turn-url URL         a TURN server for /v1/ice (repeatable); its shared secret from\n"
         "                         --turn-secret-file FILE, the environment variable\n"
         "                         OMBREL_TURN_SECRET, or --turn-secret S (which the process\n"
         "                         list shows to everyone)\n"
         "  --token-ttl SECONDS    access token lifetime (3600)\n"
         "  --idle-timeout SECONDS signaling socket without traffic or pongs (60)\n"
         "  --apple-jwks FILE      identity-token keys (a JSON Web Key Set)\n"
         "  --web-root DIR         the web companion's files\n"
         "  --oidc-issuer URL --oidc-client-id ID\n"
         "                         also accept identity tokens of this OpenID Connect issuer\n"
         "                         (https; http on loopback) for this client id (repeatable)\n"
         "  --test-control         /_test/ requests for the integration tests (loopback only)\n"
         "  --bus URL              nats://HOST:PORT: serve as one node of several, over that bus\n"
         "  --node-id ID           this node's name on the bus (host name, process id, random)\n"
         "limits:\n"
         "  --max-connections N               open connections in all (4096; lowered to fit\n"
         "                                    the descriptor limit)\n"
         "  --max-connections-per-address N   per peer address, IPv6 by /64 (64)\n"
         "  --header-timeout SECONDS          to finish a request's headers (10)\n"
         "  --max-devices-per-account N       (50)\n"
         "  --max-sockets-per-account N       signaling sockets open at once (20)\n"
         "  --max-socket-queue BYTES          unsent bytes per signaling socket behind the\n"
         "                                    frame it is writing (1048576)\n"
         "  --max-queued-bytes BYTES          unsent bytes over all sockets; past it the\n"
         "                                    furthest behind are closed (67108864)\n"
         "  --io-threads N                    threads for the sockets' reads and writes\n"
         "                                    (0: one per core, at most 4; the default)\n";
}

std::expected<CloudOptions, std::string> parseOptions(const std::vector<std::string>& args) {
  CloudOptions o;
  bool dataGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto need = [&](std::optional<std::string> v) -> std::expected<std::string, std::string> {
      if (!v) return std::unexpected(arg + " needs a value");
      return *v;
    };
    if (arg == "--dev") {
      o.dev = true;
    } else if (arg == "--test-control") {
      o.testControl = true;
    } else if (arg == "--listen") {
      auto v = need(value());
      if (!v) return std::unexpected(v.error());
      auto colon = v->rfind(':');
      if (colon == std::string::npos) return std::unexpected("--listen wants HOST:PORT");
      auto host = v->substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      auto port = parseInteger(v->substr(colon + 1), 0, 65535);
      boost::system::error_code ec;
      boost::asio::ip::make_address(host, ec);
      if (!port || ec) return std::unexpected("--listen wants an IP address and a port");
      o.listenHost = host;
      o.listenPort = static_cast<std::uint16_t>(*port);
    } else if (arg == "--data") {
      auto v = need(value());
      if (!v) return std::unexpected(v.error());
      o.dataFolder = *v;
      dataGiven = true;
    } else if (arg == "--tls-cert" || arg == "--tls-key" || arg == "--stun" ||
               arg == "--turn-url" || arg == "--turn-secret" || arg == "--apple-jwks" ||
               arg == "--web-root") {
      auto v = need(value());
      if (!v) return std::unexpected(v.error());
      if (arg == "--tls-cert") o.tlsCert = *v;
      if (arg == "--tls-key") o.tlsKey = *v;
      if (arg == "--stun") o.stunURLs.push_back(*v);
      if (arg == "--turn-url") o.turnURLs.push_back(*v);
      if (arg == "--turn-secret") o.turnSecret = *v;
      if (arg == "--apple-jwks") o.appleJwks = *v;
      if (arg == "--web-root") o.webRoot = *v;
    } else if (arg == "--oidc-issuer") {
      auto v = need(value());
      if (!v) return std::unexpected(v.error());
      if (auto problem = fetchURLProblem(*v, false)) {
        return std::unexpected("--oidc-issuer " + *v + " " + *problem);
      }
      if (!o.oidcIssuers.empty() && o.oidcIssuers.back().clientId.empty()) {
        return std::unexpected("--oidc-issuer " + o.oidcIssuers.back().issuer +
                               " needs its --oidc-client-id");
      }
      for (const auto& known : o.oidcIssuers) {
        if (known.issuer == *v) return std::unexpected("--oidc-issuer " + *v + " given twice");
      }
      o.oidcIssuers.push_back({*v, {}});
    } else if (arg == "--oidc-client-id") {
      auto v = need(value());
      if (!v) return std::unexpected(v.error());
      if (o.oidcIssuers.empty() || !o.oidcIssuers.back().clientId.empty()) {
        return std::unexpected("--oidc-client-id follows the --oidc-issuer it is for");
      }
      if (!usableClientId(*v)) return std::unexpected("--oidc-client-id wants printable text");
      o.oidcIssuers.back().clientId = *v;
    } else if (arg == "--turn-secret-file") {
      auto v = need(value());
      if (!v) return std::unexpected(v.error());
      auto secret = readSecretFile(arg, *v);
      if (!secret) return std::unexpected(secret.error());
      o.turnSecret = std::move(*secret);
    } else if (arg == "--store" || arg == "--store-file") {
      auto v = need(value());
      if (!v) return std::unexpected(v.error());
      auto location =
          arg == "--store" ? std::expected<std::string, std::string>(*v) : readSecretFile(arg, *v);
      if (!location) return std::unexpected(location.error());
      auto checked = checkStore(arg, std::move(*location));
      if (!checked) return std::unexpected(checked.error());
      o.store = std::move(*checked);
    } else if (arg == "--token-ttl" || arg == "--idle-timeout" || arg == "--header-timeout") {
      auto v = need(value());
      if (!v) return std::unexpected(v.error());
      auto n = parseInteger(*v, 1, 365LL * 24 * 3600);
      if (!n) return std::unexpected(arg + " wants a positive number of seconds");
      (arg == "--token-ttl"      ? o.tokenTtlSeconds
       : arg == "--idle-timeout" ? o.idleTimeoutSeconds
                                 : o.headerTimeoutSeconds) = *n;
    } else if (auto limit = limitOption(o, arg)) {
      auto v = need(value());
      if (!v) return std::unexpected(v.error());
      auto n = parseInteger(*v, 1, std::numeric_limits<std::int64_t>::max());
      if (!n) return std::unexpected(arg + " wants a positive number");
      *limit = static_cast<std::size_t>(*n);
    } else if (arg == "--bus" || arg == "--node-id") {
      auto v = need(value());
      if (!v) return std::unexpected(v.error());
      if (arg == "--bus") {
        if (!v->starts_with("nats://")) return std::unexpected("--bus wants a nats:// URL");
        o.busURL = *v;
      } else {
        if (!validNodeId(*v)) {
          return std::unexpected("--node-id wants 1 to 64 letters, digits, '-', '_' or '.'");
        }
        o.nodeId = *v;
      }
    } else {
      return std::unexpected("unknown option " + arg);
    }
  }
  if (!o.oidcIssuers.empty() && o.oidcIssuers.back().clientId.empty()) {
    return std::unexpected("--oidc-issuer " + o.oidcIssuers.back().issuer +
                           " needs its --oidc-client-id");
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return std::unexpected("--tls-cert and --tls-key go together");
  }
  if (o.turnSecret.empty()) {
    if (const char* secret = std::getenv(kTurnSecretVariable)) o.turnSecret = secret;
  }
  if (!o.turnURLs.empty() && o.turnSecret.empty()) {
    return std::unexpected("--turn-url needs a secret: --turn-secret-file, " +
                           std::string(kTurnSecretVariable) + " or --turn-secret");
  }
  if (o.maxSocketQueueBytes < kMinSocketQueueBytes) {
    return std::unexpected("--max-socket-queue must be at least " +
                           std::to_string(kMinSocketQueueBytes));
  }
  // Developer sign-in trusts any e-mail address it is given: only this machine may reach it.
  if (o.dev && !isLoopbackHost(o.listenHost)) {
    return std::unexpected(
        "--dev is only allowed on a loopback address (--listen 127.0.0.1:PORT"
        " or [::1]:PORT), not " +
        o.listenHost);
  }
  if (o.testControl && !isLoopbackHost(o.listenHost)) {
    return std::unexpected("--test-control is only allowed on a loopback address");
  }
  if (!dataGiven) o.dataFolder = defaultDataFolder();
  if (o.store.empty()) {
    if (const char* location = std::getenv(kStoreVariable); location && *location) {
      auto checked = checkStore(kStoreVariable, location);
      if (!checked) return std::unexpected(checked.error());
      o.store = std::move(*checked);
    } else {
      o.store = "sqlite:" + (o.dataFolder.empty() ? std::string(":memory:")
                                                  : (o.dataFolder / "cloud.sqlite").string());
    }
  }
  return o;
}

}  // namespace ombrel::cloud
