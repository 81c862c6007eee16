#include "TovrandCloud/CloudOptions.h"

#include <gtest/gtest.h>

namespace ombrel::cloud {
namespace {

struct ListenCase {
  const char* listen;
  bool loopback;
};

TEST(CloudOptions, DeveloperSignInAndTestControlAreRefusedUnlessListeningOnLoopback) {
  const ListenCase cases[] = {
      {"127.0.0.1:0", true},   {"127.0.0.2:8440", true}, {"[::1]:8440", true},
      {"0.0.0.0:8440", false}, {"[::]:8440", false},     {"192.0.2.10:8440", false},
  };
  for (const auto& c : cases) {
    for (const std::string flag : {"--dev", "--test-control"}) {
      SCOPED_TRACE(std::string(c.listen) + " " + flag);
      auto options = parseOptions({"--listen", c.listen, flag, "--data", "/nonexistent"});
      EXPECT_EQ(options.has_value(), c.loopback);
      if (!options) {
        EXPECT_TRUE(options.error().starts_with(flag + " is only allowed on a loopback address"))
            << options.error();
      }
    }
    SCOPED_TRACE(c.listen);
    EXPECT_TRUE(parseOptions({"--listen", c.listen, "--data", "/nonexistent"}));
  }
}

struct BusCase {
  std::vector<std::string> args;
  bool accepted;
};

TEST(CloudOptions, TheBusWantsANatsURLAndTheNodeIdASubjectSafeName) {
  const BusCase cases[] = {
      {{}, true},
      {{"--bus", "nats://127.0.0.1:4222", "--node-id", "node-1.a_b"}, true},
      {{"--bus", "http://127.0.0.1:4222"}, false},
      {{"--node-id", "two words"}, false},
      {{"--node-id", "a*b"}, false},
      {{"--node-id", std::string(65, 'n')}, false},
      {{"--bus"}, false},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--data", "/nonexistent"});
    SCOPED_TRACE(args.front());
    auto options = parseOptions(args);
    EXPECT_EQ(options.has_value(), c.accepted);
    if (options && !c.args.empty()) {
      EXPECT_EQ(options->busURL, "nats://127.0.0.1:4222");
      EXPECT_EQ(options->nodeId, "node-1.a_b");
    }
  }
}

}  // namespace
}  // namespace ombrel::cloud
