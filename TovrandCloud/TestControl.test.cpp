/*
 * Checks the fault injection from two sides. Two tests go through the whole API, with test control
 * on or off, to see what is counted, what is reachable and how large a body may be. The other two
 * build a TestControl of their own and call handle() and the take functions directly, so that each
 * stored fault can be spent step by step.
 */
#include "TovrandCloud/TestControl.h"

#include <gtest/gtest.h>

#include "TovrandCloud/CloudApiTesting.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud {
namespace {

using testing::request;

class TestControlTest : public testing::CloudApiFixture {};

TEST_F(TestControlTest, CountsOnlyTheKnownRoutes) {
  api(true, true);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/devices"},
           {"DELETE", "/v1/devices/x"},
           {"POST", "/v1/auth/refresh"},
           {"GET", "/v1/devices?page=2"},
           {"GET", "/nothing"},
           {"GET", "/v1/devicesX"},
           {"GET", "/v1/devices/x"},
           {"DELETE", "/v1/devices/"},
           {"BREW", "/v1/ice"},
           {"POST", "/_test/expire?deviceId=x"},
       }) {
    (void)api_->handle(request(method, target, "{}"));
  }
  // The query is left out of the key, so "?page=2" adds to the plain request and makes 2. The
  // other six requests match no route: a wrong method, a missing id or a longer name is enough.
  EXPECT_EQ(
      counts(),
      Json::parse(R"({"DELETE /v1/devices/x":1,"GET /v1/devices":2,"POST /v1/auth/refresh":1})"));

  // Device ids make the paths open-ended: past the limit only the keys already there count.
  for (std::size_t i = 0; i < TestControl::kMaxCountedRequests + 50; ++i) {
    (void)api_->handle(request("DELETE", "/v1/devices/id-" + std::to_string(i)));
  }
  (void)api_->handle(request("GET", "/v1/devices"));
  // Three keys were there, so 1021 of the 1074 new ids fit below 1024 and the last 53 are dropped.
  // The final GET uses an existing key and goes from 2 to 3.
  auto after = counts();
  EXPECT_EQ(after.size(), TestControl::kMaxCountedRequests);
  EXPECT_EQ(after["GET /v1/devices"], 3);
}

TEST_F(TestControlTest, HoldsCannedAnswersAndRefusalsLastTheirCountAndHoldsMatchTheirPath) {
  TestControl control(*store_, hub_);
  auto post = [&](const std::string& target, std::string body = {}) {
    auto r = request("POST", target, std::move(body));
    // The path goes in without its query, as handle() compares it whole; the parameters are read
    // from the request's target.
    return control.handle(r, target.substr(0, target.find('?'))).status;
  };
  ASSERT_EQ(post("/_test/hold?path=/v1/ice&ms=30&count=2"), 204);
  // A path that does not match gets no delay and spends nothing: both uses are still there for
  // /v1/ice.
  EXPECT_EQ(control.takeHold("/v1/devices").count(), 0);
  EXPECT_EQ(control.takeHold("/v1/ice").count(), 30);
  EXPECT_EQ(control.takeHold("/v1/ice").count(), 30);
  EXPECT_EQ(control.takeHold("/v1/ice").count(), 0);
  // Without a path the next request of any path is held, once by default.
  ASSERT_EQ(post("/_test/hold?ms=5"), 204);
  EXPECT_EQ(control.takeHold("/v1/ws").count(), 5);
  EXPECT_EQ(control.takeHold("/v1/ws").count(), 0);

  ASSERT_EQ(post("/_test/answer?path=/v1/ice&status=502", R"({"x":1})"), 204);
  EXPECT_FALSE(control.takeCanned("/v1/devices"));
  auto canned = control.takeCanned("/v1/ice");
  ASSERT_TRUE(canned);
  EXPECT_EQ(canned->status, 502);
  EXPECT_EQ(canned->body, R"({"x":1})");
  EXPECT_FALSE(control.takeCanned("/v1/ice"));

  ASSERT_EQ(post("/_test/refuse?deviceId=mac-1&status=503&count=2"), 204);
  EXPECT_EQ(control.takeRefusal("phone-1"), std::nullopt);
  EXPECT_EQ(control.takeRefusal("mac-1"), 503);
  EXPECT_EQ(control.takeRefusal("mac-1"), 503);
  EXPECT_EQ(control.takeRefusal("mac-1"), std::nullopt);
}

TEST_F(TestControlTest, MalformedControlRequestsAreRefusedAndLeaveNothingBehind) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // Status limits are tried one step outside: 99 and 600 for an answer, 199 for a refusal. Code
  // 1000 is valid, so that 404 comes from mac-1 having no connection.
  const Case cases[] = {
      {"GET", "/_test/hold?ms=5", 405},
      {"POST", "/_test/hold", 400},
      {"POST", "/_test/hold?ms=-1", 400},
      {"POST", "/_test/hold?ms=5x", 400},
      {"POST", "/_test/answer?status=502", 400},
      {"POST", "/_test/answer?path=/v1/ice&status=99", 400},
      {"POST", "/_test/answer?path=/v1/ice&status=600", 400},
      {"POST", "/_test/refuse?status=503", 400},
      {"POST", "/_test/refuse?deviceId=mac-1&status=199", 400},
      {"POST", "/_test/close?deviceId=mac-1&code=1000", 404},
      {"POST", "/_test/nothing?deviceId=mac-1", 404},
  };
  TestControl control(*store_, hub_);
  for (const auto& c : cases) {
    std::string target = c.target;
    EXPECT_EQ(control.handle(request(c.method, target), target.substr(0, target.find('?'))).status,
              c.status)
        << c.method << " " << c.target;
  }
  // One control took all the rows, so a fault stored by a refused request would show up here.
  for (const char* path : {"/v1/ice", "/v1/ws"}) {
    EXPECT_EQ(control.takeHold(path).count(), 0);
    EXPECT_FALSE(control.takeCanned(path));
  }
  EXPECT_EQ(control.takeRefusal("mac-1"), std::nullopt);
}

TEST_F(TestControlTest, WithoutTestControlTheControlRequestsAreUnknownAndTakeNoLargeBodies) {
  api(true, false);
  for (const char* target : {"/_test/stats", "/_test/hold?ms=100", "/_test/expire?deviceId=x"}) {
    for (const char* method : {"GET", "POST"}) {
      auto reply = api_->handle(request(method, target));
      EXPECT_EQ(reply.status, 404) << method << " " << target;
      EXPECT_EQ(Json::parse(reply.body)["error"], "not_found");
    }
  }
  EXPECT_EQ(api_->bodyLimit("/_test/send"), CloudApi::kMaxBodyBytes);
  // With test control on, the larger limit applies to the control path and not to the ordinary
  // one.
  api(true, true);
  EXPECT_EQ(api_->bodyLimit("/_test/send"), CloudApi::kMaxTestBodyBytes);
  EXPECT_EQ(api_->bodyLimit("/v1/devices"), CloudApi::kMaxBodyBytes);
}

}  // namespace
}  // namespace ombrel::cloud
