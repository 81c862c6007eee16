/*
 * Checks the stored JSON form of the tokens: what is written with and without an expiry, and which
 * objects decode.
 */
#include "TovrandKit/Stores/Tokens.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(Tokens, WithoutExpiryTheKeyIsLeftOut) {
  Tokens tokens{"a", "r", "acct", "dev", std::nullopt};
  auto json = tokens.toJson();
  EXPECT_FALSE(json.contains("expiresAt"));
  EXPECT_EQ(json.size(), 4u);
  EXPECT_EQ(Tokens::fromJson(json), tokens);
}

TEST(Tokens, ExpiryIsFractionalSecondsSince2001AndRoundTripsToTheMicrosecond) {
  // 2026-12-16T06:00:00.123456Z
  auto at = WallClock::time_point(std::chrono::microseconds(1'797'400'800'123'456));
  Tokens tokens{"a", "r", "acct", "dev", at};
  auto json = tokens.toJson();
  // 978,307,200 is the number of seconds from the start of 1970 to the start of 2001, so the
  // expected value is 819,093,600.123456.
  EXPECT_DOUBLE_EQ(json["expiresAt"].get<double>(), 1'797'400'800.123456 - 978'307'200);
  // Goes through text as well as through the JSON value, so the printed number must keep enough
  // digits, fifteen here, to bring back the same microsecond.
  auto back = Tokens::fromJson(*JsonCoding::parse(JsonCoding::dump(json)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tokens);
}

struct DecodeCase {
  const char* name;
  const char* json;
  bool decodes;
};

class TokensDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TokensDecoding, AcceptsExactlyTheStoredForm) {
  auto json = JsonCoding::parse(std::string_view(GetParam().json));
  // Each case must be valid JSON, so that a false "decodes" speaks of fromJson and not of the
  // parser.
  ASSERT_TRUE(json);
  EXPECT_EQ(Tokens::fromJson(*json).has_value(), GetParam().decodes);
}

// Each rejected case breaks one rule only, so a failure points at that rule. UnknownMember is
// accepted: an extra "x" does not stop the known members from being read.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokensDecoding,
    ::testing::Values(
        DecodeCase{
            "Complete",
            R"({"accessToken":"a","refreshToken":"r","accountId":"c","deviceId":"d","expiresAt":1.5})",
            true},
        DecodeCase{
            "NullExpiry",
            R"({"accessToken":"a","refreshToken":"r","accountId":"c","deviceId":"d","expiresAt":null})",
            true},
        DecodeCase{
            "UnknownMember",
            R"({"accessToken":"a","refreshToken":"r","accountId":"c","deviceId":"d","x":[]})",
            true},
        DecodeCase{"NoRefreshToken", R"({"accessToken":"a","accountId":"c","deviceId":"d"})",
                   false},
        DecodeCase{"NoDeviceId", R"({"accessToken":"a","refreshToken":"r","accountId":"c"})",
                   false},
        DecodeCase{
            "ExpiryAsText",
            R"({"accessToken":"a","refreshToken":"r","accountId":"c","deviceId":"d","expiresAt":"soon"})",
            false},
        DecodeCase{"TokenAsNumber",
                   R"({"accessToken":1,"refreshToken":"r","accountId":"c","deviceId":"d"})", false},
        DecodeCase{"Array", "[]", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrel
