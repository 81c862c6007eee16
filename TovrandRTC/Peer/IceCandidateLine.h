// Reading the parts of an ICE candidate line ("candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ
// host") that the session checks before handing a remote candidate to the ICE agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrel::IceCandidateLine {

struct Parsed {
  std::string line;  // without any "a=" prefix
  std::string address;
  int port = 0;
  std::string type;  // host, srflx, prflx, relay
};

// Nothing when the line is not a well-formed candidate.
[[nodiscard]] std::optional<Parsed> parse(std::string_view line);

[[nodiscard]] bool isLoopbackAddress(std::string_view address);

}  // namespace ombrel::IceCandidateLine
