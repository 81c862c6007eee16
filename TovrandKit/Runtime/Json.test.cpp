/*
 * Feeds parse text that it must refuse, then checks what the integer and number readers, the
 * writer, the case picker and the Base64 coders make of other input. Where one rule has many
 * inputs the test is a table, and a failing row prints its own name or text so that it can be
 * found.
 */
#include "TovrandKit/Runtime/Json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ombrel {
namespace {

using namespace JsonCoding;

TEST(Json, HostileDocumentsAreTypedFailures) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"deep array", std::string(100000, '[')},
      {"deep object",
       [] {
         // Nothing is closed here, so the text is incomplete as well as deep. The row also demands
         // that parse returns at all, rather than running out of stack on 100,000 levels.
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s;
       }()},
      {"truncated", R"({"a":"b)"},
      {"invalid utf-8", "{\"a\":\"\xff\xfe\"}"},
      {"overlong utf-8", "{\"a\":\"\xc0\xaf\"}"},
      {"bare string", R"("abc")"},
      {"empty", ""},
      {"trailing garbage", R"({"a":1} x)"},
      {"too many members",
       [] {
         std::string s = "{";
         for (int i = 0; i < 100000; ++i) s += "\"k" + std::to_string(i) + "\":0,";
         // The last pass leaves a trailing comma, which the brace overwrites. The document is then
         // well formed, so a refusal has to come from its size or member count, not its syntax.
         s.back() = '}';
         return s;
       }()},
      {"too large", "[\"" + std::string(20 * 1024 * 1024, 'a') + "\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse(c.text).has_value()) << c.name;
  }
}

TEST(Json, IntegerReadersRefuseWhatIsNotExactlyAnInteger) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  // 2147483648 is one past the 32-bit maximum, and 4294967296 is 2^32, which a plain narrowing
  // would turn into 0. A whole value written as 3.0 counts as an integer, but negative zero does
  // not. The value column is ignored where ok is false.
  const Case cases[] = {
      {R"({"n":0})", true, 0},
      {R"({"n":-2147483648})", true, INT32_MIN},
      {R"({"n":2147483647})", true, INT32_MAX},
      {R"({"n":2147483648})", false, 0},
      {R"({"n":4294967296})", false, 0},
      {R"({"n":3.0})", true, 3},
      {R"({"n":3.5})", false, 0},
      {R"({"n":1e400})", false, 0},
      {R"({"n":-0})", false, 0},
      {R"({"n":-0.0})", false, 0},
      {R"({"n":18446744073709551616})", false, 0},
      {R"({"n":"1"})", false, 0},
      {R"({"n":true})", false, 0},
      {R"({"n":null})", false, 0},
      {R"({})", false, 0},
  };
  for (const auto& c : cases) {
    auto doc = parse(std::string_view(c.text));
    // A bad number may be refused by parse or by the reader, so a failed parse is right only for
    // rows that expect no integer.
    if (!doc) {
      EXPECT_FALSE(c.ok) << c.text;
      continue;
    }
    auto n = integer<std::int32_t>(*doc, "n");
    EXPECT_EQ(n.has_value(), c.ok) << c.text;
    if (n && c.ok) {
      EXPECT_EQ(*n, c.value) << c.text;
    }
  }
}

TEST(Json, NumbersMustBeFiniteAndNegativeZeroStaysANumber) {
  EXPECT_FALSE(parse(std::string_view(R"({"b":1e400})")));
  // The characters -0 appear as a number, inside a string and at the end of an exponent, so
  // special handling of negative zero must leave "x-0" and 1e-0, which is 1, alone.
  auto doc = parse(std::string_view(R"({"a":-0,"c":"x-0","d":[1e-0,-0.5]})"));
  ASSERT_TRUE(doc);
  auto a = number(*doc, "a");
  ASSERT_TRUE(a);
  // Negative and positive zero compare equal, so this does not check the sign.
  EXPECT_EQ(*a, 0.0);
  EXPECT_EQ(*string(*doc, "c"), "x-0");
  EXPECT_EQ((*doc)["d"][0].get<double>(), 1.0);
}

TEST(Json, MembersAreWrittenInInsertionOrder) {
  Json value = Json::object();
  // The keys go in against alphabetical order, so a sorting container would fail here.
  value["z"] = 1;
  value["a"] = 2;
  EXPECT_EQ(dump(value), R"({"z":1,"a":2})");
  auto parsed = parse(std::string_view(R"({"z":1,"a":[1,2],"m":{"y":1,"b":2}})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(dump(*parsed), R"({"z":1,"a":[1,2],"m":{"y":1,"b":2}})");
}

TEST(Json, SingleCaseNeedsExactlyOneKnownMember) {
  constexpr std::string_view kCases[] = {"a", "b"};
  struct Case {
    const char* text;
    std::optional<std::size_t> index;
  };
  // Unknown members are ignored, so "b" beside "other" still gives index 1, while two known
  // members are ambiguous and give nothing.
  const Case cases[] = {
      {R"({"a":{}})", 0},
      {R"({"b":{},"other":1})", 1},
      {R"({"a":{},"b":{}})", std::nullopt},
      {R"({"other":{}})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = singleCase(*parse(std::string_view(c.text)), kCases);
    ASSERT_EQ(found.has_value(), c.index.has_value()) << c.text;
    if (found) {
      EXPECT_EQ(found->index, *c.index) << c.text;
    }
  }
}

TEST(Base64, StandardIsStrictAndURLFormReadsEitherAlphabetAndPadding) {
  // The '?' is 0x3F, whose low six bits are 63, the value written '/' here and '_' in the URL
  // form. Four bytes leave one over after the first group of three, hence two padding signs.
  EXPECT_EQ(Base64::encode(toBytes("hi?>")), "aGk/Pg==");
  EXPECT_EQ(Base64::encodeURL(toBytes("hi?>")), "aGk_Pg");
  EXPECT_EQ(Base64::decode("aGk/Pg=="), toBytes("hi?>"));
  // In order: no padding, too little, padding in the middle, the URL alphabet, a trailing space
  // and padding alone.
  for (auto bad : {"aGk/Pg", "aGk/Pg=", "aG=k", "aGk_Pg==", "aGk/Pg== ", "===="}) {
    EXPECT_FALSE(Base64::decode(bad)) << bad;
  }
  for (auto good : {"aGk_Pg", "aGk_Pg==", "aGk/Pg"}) {
    EXPECT_EQ(Base64::decodeURL(good), toBytes("hi?>")) << good;
  }
  EXPECT_EQ(Base64::encode({}), "");
  EXPECT_EQ(Base64::decode(""), Bytes{});
}

}  // namespace
}  // namespace ombrel
