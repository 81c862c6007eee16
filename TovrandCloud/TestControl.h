// The fault injection of a cloud started with --test-control: the loopback-only /_test/ requests
// and what they leave behind (held answers and handshakes, canned answers, refused handshakes,
// request counts). The router makes one only when test control is on, so a production request
// meets none of this state. Owned by the router, on the server's I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TovrandCloud/ApiExchange.h"
#include "TovrandCloud/CloudStore.h"
#include "TovrandCloud/SignalingHub.h"

namespace ombrel::cloud {

class TestControl {
 public:
  // Distinct "METHOD /path" keys counted; device ids make the paths open-ended.
  static constexpr std::size_t kMaxCountedRequests = 1024;

  TestControl(CloudStore& store, SignalingHub& hub) : store_(store), hub_(hub) {}

  // A request below /_test/, already known to come from this machine.
  [[nodiscard]] ApiResponse handle(const ApiRequest& request, const std::string& path);

  // Counts a request on one of the API's routes, for /_test/stats.
  void countRequest(const std::string& method, const std::string& path);
  void countHandshake() { ++handshakes_; }
  // How long the answer to a request for `path` (or its handshake) is held back; spends one.
  [[nodiscard]] std::chrono::milliseconds takeHold(const std::string& path);
  // The answer that replaces the real one for `path`, when one was posted; spends one.
  [[nodiscard]] std::optional<ApiResponse> takeCanned(const std::string& path);
  // The status that refuses the device's next handshake, when one was asked for; spends one.
  [[nodiscard]] std::optional<int> takeRefusal(const std::string& deviceId);

 private:
  struct Refusal {
    int status;
    int remaining;
  };
  struct Canned {
    std::string path;
    int status;
    std::string body;
    int remaining;
  };
  struct Hold {
    std::string path;  // empty: every path
    std::chrono::milliseconds delay;
    int remaining;
  };

  CloudStore& store_;
  SignalingHub& hub_;
  std::map<std::string, Refusal> refusals_;
  std::vector<Hold> holds_;
  std::vector<Canned> canned_;
  std::map<std::string, int> requestCounts_;
  int handshakes_ = 0;
};

}  // namespace ombrel::cloud
