/*
 * Tests form parsing, lookup of repeated names and percent-encoding against literal inputs and
 * results. The parse table compares whole field lists, so order, empty names and empty values
 * count as well.
 */
#include "TovrandCloud/FormBody.h"

#include <gtest/gtest.h>

namespace ombrel::cloud {
namespace {

struct ParseCase {
  const char* body;
  // nullopt: the body must be refused, unlike an empty list, which is a valid result.
  std::optional<FormBody::Fields> fields;
};

TEST(FormBody, ParsesWhatBrowsersPostAndRefusesBrokenEscapes) {
  // The explicit length 4 in the "%00" case keeps the zero byte, where a plain literal would end.
  // "%g0=1" shows that names are decoded as strictly as values.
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
  // Runs from 0 through kMaxFields, which makes one field too many; the "&" at the end adds none.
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
  // Built with its length, since the leading zero byte would otherwise make the string empty.
  EXPECT_EQ(FormBody::encode(std::string("\0\n", 2)), "%00%0A");
}

}  // namespace
}  // namespace ombrel::cloud
