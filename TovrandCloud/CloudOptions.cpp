/*
 * Turns the command-line arguments into one checked CloudOptions value, or into a message that
 * says why they were refused. Arguments are read left to right, so a repeated single-value option
 * keeps its last value, while --stun and --turn-url add to a list. Rules that tie two options
 * together run after the loop, which lets the options come in either order.
 */
#include "TovrandCloud/CloudOptions.h"

#include <charconv>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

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

}  // namespace

// Takes literal addresses and looks no name up, so "localhost" fails to parse and counts as not
// loopback.
bool isLoopbackHost(const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

std::string usage() {
  return "usage: ombrel-cloud [--listen HOST:PORT] [--data DIR] [--dev]\n"
         "                    [--tls-cert FILE --tls-key FILE] [--stun URL]...\n"
         "                    [--turn-url URL]... [--turn-secret S] [--token-ttl SECONDS]\n"
         "                    [--idle-timeout SECONDS] [--apple-jwks FILE] [--web-root DIR]\n"
         "                    [--test-control]\n";
}

std::expected<CloudOptions, std::string> parseOptions(const std::vector<std::string>& args) {
  CloudOptions o;
  bool dataGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    // Moves the loop's own index, so the value is not read again as an option. The next argument
    // is taken as it stands, even if it begins with dashes.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // arg was bound before value() moved the index, so the message still names the option.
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
      // The last colon separates the port, because an IPv6 host has colons of its own:
      // "[::1]:8440" gives "[::1]" and "8440". The brackets then come off, as make_address wants
      // the bare address.
      auto colon = v->rfind(':');
      if (colon == std::string::npos) return std::unexpected("--listen wants HOST:PORT");
      auto host = v->substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      // Port 0 is accepted and lets the system pick a free one. The range also makes the cast to
      // 16 bits below lossless.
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
    } else if (arg == "--token-ttl" || arg == "--idle-timeout") {
      auto v = need(value());
      if (!v) return std::unexpected(v.error());
      // At most 31,536,000 seconds, a year of 365 days, so turning the value into milliseconds
      // stays far from overflow.
      auto n = parseInteger(*v, 1, 365LL * 24 * 3600);
      if (!n) return std::unexpected(arg + " wants a positive number of seconds");
      (arg == "--token-ttl" ? o.tokenTtlSeconds : o.idleTimeoutSeconds) = *n;
    } else {
      return std::unexpected("unknown option " + arg);
    }
  }
  // tls() looks at the certificate alone, so a lone certificate would otherwise switch TLS on
  // without a key.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return std::unexpected("--tls-cert and --tls-key go together");
  }
  if (!o.turnURLs.empty() && o.turnSecret.empty()) {
    return std::unexpected("--turn-url needs --turn-secret");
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
  // Tests the flag and not the path: an explicitly empty --data keeps its in-memory meaning.
  if (!dataGiven) o.dataFolder = defaultDataFolder();
  return o;
}

}  // namespace ombrel::cloud
