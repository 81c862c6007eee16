/*
 * Pins down which JSON shapes decode to a server, what encoding writes and what the fallback list
 * holds. The decode cases run through one table, where an empty expected value stands for a decode
 * that must fail.
 */
#include "TovrandKit/Cloud/IceServer.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

struct DecodeCase {
  const char* json;
  std::optional<IceServer> expected;  // none: fails
};

// The failing rows are a number for "urls", a number inside its array, no "urls" at all, a numeric
// username and a top-level array. The unknown member "other" has to be ignored.
TEST(IceServer, DecodesTheListedForms) {
  const DecodeCase cases[] = {
      {R"({"urls":["stun:a:3478","stun:b:3478"]})",
       IceServer{{"stun:a:3478", "stun:b:3478"}, std::nullopt, std::nullopt}},
      {R"({"urls":"turn:t:3478","username":"1:d","credential":"c"})",
       IceServer{{"turn:t:3478"}, "1:d", "c"}},
      {R"({"urls":["stun:a"],"username":null,"credential":null,"other":1})",
       IceServer{{"stun:a"}, std::nullopt, std::nullopt}},
      {R"({"urls":[]})", IceServer{}},
      {R"({"urls":7})", std::nullopt},
      {R"({"urls":["a",7]})", std::nullopt},
      {R"({"username":"u"})", std::nullopt},
      {R"({"urls":"a","username":5})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = IceServer::fromJson(Json::parse(c.json));
    // An assertion rather than an expectation: a mismatch ends the test before an empty optional
    // could be dereferenced below.
    ASSERT_EQ(decoded.has_value(), c.expected.has_value());
    if (decoded) {
      EXPECT_EQ(*decoded, *c.expected);
    }
  }
}

TEST(IceServer, EncodesUrlsAsAnArrayAndLeavesOutMissingCredentials) {
  EXPECT_EQ(IceServer({{"stun:a"}, std::nullopt, std::nullopt}).toJson(),
            Json::parse(R"({"urls":["stun:a"]})"));
  EXPECT_EQ(IceServer({{"turn:t"}, "u", "c"}).toJson(),
            Json::parse(R"({"urls":["turn:t"],"username":"u","credential":"c"})"));
}

TEST(IceServer, TheFallbackIsOneStunServerOnPort3478WithoutCredentials) {
  auto fallback = IceServer::fallback();
  ASSERT_EQ(fallback.size(), 1u);
  ASSERT_EQ(fallback[0].urls.size(), 1u);
  EXPECT_TRUE(fallback[0].urls[0].starts_with("stun:"));
  EXPECT_TRUE(fallback[0].urls[0].ends_with(":3478"));
  EXPECT_FALSE(fallback[0].username);
  EXPECT_FALSE(fallback[0].credential);
}

}  // namespace
}  // namespace ombrel
