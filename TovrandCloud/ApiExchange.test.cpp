/*
 * Checks the request readers and the this-machine test with literal inputs, without a store,
 * server or clock. The longer lists are tables run in a loop, and each failure prints its input so
 * that the row can be found.
 */
#include "TovrandCloud/ApiExchange.h"

#include <gtest/gtest.h>

namespace ombrel::cloud {
namespace {

TEST(ApiExchange, OnlyALoopbackClientThatNamesThisMachineIsFromThisMachine) {
  struct Case {
    std::string_view host;
    bool fromLoopback;
    bool expected;
  };
  // The first rows vary the spelling of a loopback host, then one row changes only the client's
  // side. The refused ones each break one rule: text after the bracket that is no port, a missing
  // bracket, an empty port, six digits, a letter among digits, no host at all.
  const Case cases[] = {
      {"127.0.0.1:8440", true, true},
      {"127.0.0.1", true, true},
      {"LocalHost:8440", true, true},
      {"[::1]:8440", true, true},
      {"[::1]", true, true},
      {"127.0.0.1:8440", false, false},
      // A rebound name reaches the loopback port but names another machine.
      {"attacker.test:8440", true, false},
      {"[::1]x", true, false},
      {"[::1", true, false},
      {"127.0.0.1:", true, false},
      {"127.0.0.1:844000", true, false},
      {"127.0.0.1:84a0", true, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    ApiRequest request;
    request.fromLoopback = c.fromLoopback;
    request.host = c.host;
    EXPECT_EQ(ApiExchange::fromThisMachine(request), c.expected)
        << c.host << (c.fromLoopback ? " from loopback" : " from outside");
  }
}

TEST(ApiExchange, JsonIsOnlyTheJsonMediaTypeInAnyCaseWithParameters) {
  struct Case {
    std::string_view contentType;
    bool expected;
  };
  // The third row has blanks on both sides of the type, left over once the parameters are cut at
  // the semicolon. The "jsonx" and "json+x" rows would pass if only the beginning were compared.
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {" \tapplication/json \t; x=y", true},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"application/jsonx", false},
      {"application/json+x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApiExchange::isJsonContentType(c.contentType), c.expected) << c.contentType;
  }
}

TEST(ApiExchange, TargetsSplitIntoTheDecodedPathAndQueryAndIntegersAreWholeNumbersOnly) {
  auto t = ApiExchange::splitTarget("/v1/ws?deviceId=mac%2D1&ms=250&count=1x&neg=-3");
  // Must stop the test on failure, since the lines below dereference `t`.
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/v1/ws");
  EXPECT_EQ(t->query.at("deviceId"), "mac-1");
  EXPECT_EQ(ApiExchange::integerParam(*t, "ms"), 250);
  EXPECT_EQ(ApiExchange::integerParam(*t, "neg"), -3);
  // Digits followed by a letter give nothing, not 1.
  EXPECT_EQ(ApiExchange::integerParam(*t, "count"), std::nullopt);
  EXPECT_EQ(ApiExchange::integerParam(*t, "absent"), std::nullopt);
  // An absolute URL and a path without its leading slash are not origin-form.
  EXPECT_FALSE(ApiExchange::splitTarget("http://example.test/v1/ws"));
  EXPECT_FALSE(ApiExchange::splitTarget("v1/ws"));
}

TEST(ApiExchange, BearerTakesOnlyANonEmptyTokenAfterTheExactScheme) {
  EXPECT_EQ(ApiExchange::bearer("Bearer abc"), "abc");
  EXPECT_EQ(ApiExchange::bearer("Bearer "), std::nullopt);
  EXPECT_EQ(ApiExchange::bearer("bearer abc"), std::nullopt);
  EXPECT_EQ(ApiExchange::bearer("Basic abc"), std::nullopt);
  EXPECT_EQ(ApiExchange::bearer(""), std::nullopt);
}

TEST(ApiExchange, UnreservedTextIsOneToMaxUnreservedCharacters) {
  EXPECT_TRUE(ApiExchange::unreservedText("aZ09-._~", 8));
  // The same eight characters exceed a limit of seven, so the limit itself is still allowed.
  EXPECT_FALSE(ApiExchange::unreservedText("aZ09-._~", 7));
  EXPECT_FALSE(ApiExchange::unreservedText("", 8));
  // The last entry is one accented letter as two UTF-8 bytes, both outside the allowed ASCII
  // ranges.
  for (std::string_view bad : {"a b", "a/b", "a%20", "a+b", "\xc3\xa9"}) {
    EXPECT_FALSE(ApiExchange::unreservedText(bad, 64)) << bad;
  }
}

}  // namespace
}  // namespace ombrel::cloud
