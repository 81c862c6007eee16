/*
 * Runs the form parser, the field lookup and the encoder against tables of literal inputs and
 * expected results. Refused input is expected as nullopt. The last test feeds the encoder's output
 * back through the parser, so the two must agree on every escape in its table.
 */
#include "TovrandCloud/FormBody.h"

#include <gtest/gtest.h>

namespace ombrel::cloud {
namespace {

// An empty Fields expects a parse that succeeds and finds nothing, while nullopt expects a
// refusal.
struct ParseCase {
  const char* body;
  std::optional<FormBody::Fields> fields;
};

TEST(FormBody, ParsesWhatBrowsersPostAndRefusesBrokenEscapes) {
  // The row with "%00" gives its expected string a length of 4, because a bare literal would end
  // at the NUL.
  const ParseCase cases[] = {
      {"", FormBody::Fields{}},
      {"state=S&id_token=a.b.c", FormBody::Fields{{"state", "S"}, {"id_token", "a.b.c"}}},
      {"error=user_cancelled_authorize&state=1",
       FormBody::Fields{{"error", "user_cancelled_authorize"}, {"state", "1"}}},
      {"a=x+y%20z%2B%26%3d", FormBody::Fields{{"a", "x y z+&="}}},
      {"a=%C3%A9%00b", FormBody::Fields{{"a", std::string("\xC3\xA9\0b", 4)}}},
      {"&&a=1&&b&=2", FormBody::Fields{{"a", "1"}, {"b", ""}, {"", "2"}}},
      {"a=1=2", FormBody::Fields{{"a", "1=2"}}},
      {"a=%", std::nullopt},
      {"a=%4", std::nullopt},
      {"a=%zz", std::nullopt},
      {"%g0=1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(FormBody::parse(c.body), c.fields);
  }
  std::string many;
  // The "<=" makes 65 parts, one over the limit of 64. The trailing "&" adds no field.
  for (std::size_t i = 0; i <= FormBody::kMaxFields; ++i) many += "a=1&";
  EXPECT_EQ(FormBody::parse(many), std::nullopt);
}

TEST(FormBody, TheFirstOfRepeatedFieldsCounts) {
  auto fields = *FormBody::parse("state=first&state=second");
  EXPECT_EQ(FormBody::first(fields, "state"), "first");
  EXPECT_EQ(FormBody::first(fields, "id_token"), std::nullopt);
}

TEST(FormBody, EncodesAllButUnreservedCharacters) {
  EXPECT_EQ(FormBody::encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(FormBody::encode("a b+c&d=e/f?g#h%\xC3\xA9"), "a%20b%2Bc%26d%3De%2Ff%3Fg%23h%25%C3%A9");
  EXPECT_EQ(FormBody::encode(std::string("\0\n", 2)), "%00%0A");
}

TEST(FormBody, EncodedValuesComeBackAsTheyWereAndEscapeEverySeparator) {
  struct Case {
    std::string_view value;
    std::string_view encoded;
  };
  constexpr Case cases[] = {
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      {"a&b", "a%26b"},
      {"a=b", "a%3Db"},
      {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},
      {"100%", "100%25"},
      {"%41", "%2541"},
      {"http://127.0.0.1:8/cb?x=1#f", "http%3A%2F%2F127.0.0.1%3A8%2Fcb%3Fx%3D1%23f"},
      {"", ""},
  };
  // Each value is compared with fixed text before the round trip. "%41" has to become "%2541", or
  // parsing would turn it into "A".
  for (const auto& c : cases) {
    EXPECT_EQ(FormBody::encode(c.value), c.encoded) << c.value;
    auto fields = FormBody::parse("v=" + FormBody::encode(c.value));
    // ASSERT ends the test here, before an empty optional could be dereferenced below.
    ASSERT_TRUE(fields) << c.value;
    EXPECT_EQ(FormBody::first(*fields, "v"), std::string(c.value));
  }
}

}  // namespace
}  // namespace ombrel::cloud
