/*
 * Splits a candidate line at spaces, checks its numbers, the "typ" keyword and the type, and
 * returns copies of the parts, or nothing when a check fails. parse() does not check the address
 * itself; isLoopbackAddress() judges numeric addresses separately.
 */
#include "TovrandRTC/Peer/IceCandidateLine.h"

#include <arpa/inet.h>

#include <charconv>
#include <vector>

namespace ombrel::IceCandidateLine {

namespace {

bool isNumber(std::string_view s, long long max, long long* out = nullptr) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v < 0 || v > max) return false;
  if (out) *out = v;
  return true;
}

}  // namespace

std::optional<Parsed> parse(std::string_view line) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  if (!line.starts_with("candidate:") || line.size() > 1024) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(10);
  while (!rest.empty()) {
    auto space = rest.find(' ');
    auto field = rest.substr(0, space);
    // Empty fields are dropped, so repeated spaces do not shift the positions checked below.
    if (!field.empty()) fields.push_back(field);
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  // foundation component transport priority address port "typ" type
  if (fields.size() < 8 || fields[6] != "typ") return std::nullopt;
  // Fields after the type are not examined but stay in the returned line.
  long long port = 0;
  if (!isNumber(fields[1], 256) || !isNumber(fields[3], 0xFFFFFFFFLL) ||
      !isNumber(fields[5], 65535, &port)) {
    return std::nullopt;
  }
  auto type = fields[7];
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay") return std::nullopt;
  Parsed parsed;
  parsed.line = std::string(line);
  parsed.address = std::string(fields[4]);
  parsed.port = static_cast<int>(port);
  parsed.type = std::string(type);
  return parsed;
}

bool isLoopbackAddress(std::string_view address) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string text(address);
  in_addr v4{};
  // In host order the first octet is the top byte, so all of 127.x.x.x counts, not just 127.0.0.1.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace ombrel::IceCandidateLine
