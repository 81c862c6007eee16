/*
 * Checks the link format from both ends. One test pins the exact text of url() against stored
 * vectors, and a parameterised suite sends awkward names through url() and parse() and compares
 * whole links. A second suite feeds hand-written URLs to parse() and looks only at whether they
 * are accepted; many of them are built from kGood, or from kFp and kS, with some part altered.
 */
#include "TovrandKit/Pairing/PairingLink.h"

#include <gtest/gtest.h>

#include "TovrandKit/Identity/CryptoVectorsTesting.h"
#include "TovrandKit/Identity/Fingerprint.h"

namespace ombrel {
namespace {

// The sum wraps at 256: seed 0xf8 gives 248, 255, then 262 - 256 = 6. The step of 7 makes
// neighbouring bytes differ, so a shifted or reversed copy would show up in a comparison.
Digest filled(std::uint8_t seed) {
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i * 7);
  return d;
}

// The two digests come from different seeds, so a parse that mixed up fp and s would not give an
// equal link.
PairingLink link(std::string name = "Studio Mac") {
  return PairingLink{"3f6a1c9e-2b7d-4e21-9a44-0c5d7e8f9a10", filled(0xf8), filled(0x03),
                     std::move(name)};
}

TEST(PairingLink, UrlHasTheFiveItemsInOrder) {
  const auto& mac = testing::cryptoVectors()["mac"];
  const auto& pairing = testing::cryptoVectors()["pairing"];
  PairingLink l{mac["id"].get<std::string>(),
                *Fingerprint::ofBase64(mac["publicKey"].get<std::string>()),
                {},
                "Mac mini"};
  auto secret = testing::fromHex(pairing["secretHex"].get<std::string>());
  // The copy is bounded by the decoded vector, not by the array, so secretHex must hold no more
  // than 32 bytes.
  std::copy(secret.begin(), secret.end(), l.secret.begin());
  EXPECT_EQ(l.url(), "ombrel://pair?v=1&mac=3f6a1c9e-2b7d-4e21-9a44-0c5d7e8f9a10&fp=" +
                         mac["fingerprintBase64url"].get<std::string>() + "&s=" +
                         pairing["secretBase64url"].get<std::string>() + "&name=Mac%20mini");
}

class NamesSurvive : public ::testing::TestWithParam<const char*> {};

// Compares the whole struct, so a name that leaked into another item would fail here even if
// macName itself looked right.
TEST_P(NamesSurvive, ParseOfUrlGivesTheSameLink) {
  auto original = link(GetParam());
  auto parsed = PairingLink::parse(original.url());
  ASSERT_TRUE(parsed) << original.url();
  EXPECT_EQ(*parsed, original) << original.url();
}

// Each of these strains the escaping in its own way: "&name=evil&v=2" would add items if "&" were
// written bare, "a+b" would turn into "a b" if plus meant space, and "" must come back empty
// rather than as "Mac".
INSTANTIATE_TEST_SUITE_P(Names, NamesSurvive,
                         ::testing::Values("Mac", "Ana’s MacBook Pro", "R&D = lab + test", "a+b",
                                           "100% ?#/", "Büro 日本 🖥", "&name=evil&v=2", "",
                                           " leading and trailing "));

// The first half checks that url() writes the plus unescaped; the second checks that parse() turns
// only %20 into a space, so a+b%20c reads as "a+b c".
TEST(PairingLink, PlusStaysPlusAndPercentTwentyIsASpace) {
  auto url = link("a+b").url();
  EXPECT_NE(url.find("name=a+b"), std::string::npos) << url;
  auto fp = Base64::encodeURL(filled(0xf8));
  auto s = Base64::encodeURL(filled(0x03));
  auto parsed =
      PairingLink::parse("ombrel://pair?v=1&mac=m&fp=" + fp + "&s=" + s + "&name=a+b%20c");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->macName, "a+b c");
}

std::string query(std::string_view rest) {
  return "ombrel://pair?" + std::string(rest);
}

const std::string kFp = Base64::encodeURL(filled(0xf8));
const std::string kS = Base64::encodeURL(filled(0x03));
// Built from the two constants above, which are initialised first because they are defined first
// in the same file; keep that order. It has no name item, so tests can append their own.
const std::string kGood = "v=1&mac=m&fp=" + kFp + "&s=" + kS;

struct ParseCase {
  // Used as the suffix of the generated test name, so it must be unique in the suite and consist
  // of letters, digits and underscores.
  const char* name;
  std::string url;
  bool parses;
};

class LinkParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(LinkParsing, AcceptsOnlyWellFormedLinks) {
  EXPECT_EQ(PairingLink::parse(GetParam().url).has_value(), GetParam().parses) << GetParam().url;
}

// Rewrites base64url text in the standard alphabet. kFp starts with the bytes f8 ff 06, which
// encode as "-P8G" and become "+P8G" here; that plus reaches the decoder because the query parsing
// does not read it as a space.
std::string swapAlphabet(std::string text) {
  for (auto& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return text;
}

// The length cases sit on either side of the 32 bytes a digest needs. The duplicate cases work as
// a pair: a bad v in front of a good one must fail, while bad items after the good ones must
// change nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkParsing,
    ::testing::Values(
        ParseCase{"Good", query(kGood), true},
        ParseCase{"WrongScheme", "https://pair?" + kGood, false},
        ParseCase{"UpperCaseScheme", "OMBREL://pair?" + kGood, false},
        ParseCase{"WrongHost", "ombrel://pairing?" + kGood, false},
        ParseCase{"UpperCaseHost", "ombrel://PAIR?" + kGood, false},
        ParseCase{"NoQuery", "ombrel://pair", false},
        // Boost.URL 1.81 walks off the end of an empty query that a fragment follows.
        ParseCase{"EmptyQueryBeforeAFragment", "ombrel://pair?#name=x", false},
        ParseCase{"EmptyQueryBeforeAnEmptyFragment", "ombrel://pair?#", false},
        ParseCase{"ItemsOnlyInTheFragment", "ombrel://pair?#" + kGood, false},
        ParseCase{"FragmentAfterTheQuery", query(kGood) + "#x", true},
        ParseCase{"NotAUrl", "ombrel://pair?v=1&mac=%zz", false}, ParseCase{"Empty", "", false},
        ParseCase{"VersionTwo", query("v=2&mac=m&fp=" + kFp + "&s=" + kS), false},
        ParseCase{"NoVersion", query("mac=m&fp=" + kFp + "&s=" + kS), false},
        ParseCase{"FirstVersionCounts", query("v=2&" + kGood), false},
        ParseCase{"LaterDuplicatesIgnored", query(kGood + "&v=2&mac=&fp=x&s=y"), true},
        ParseCase{"EmptyMac", query("v=1&mac=&fp=" + kFp + "&s=" + kS), false},
        ParseCase{"NoMac", query("v=1&fp=" + kFp + "&s=" + kS), false},
        ParseCase{"Fingerprint31Bytes",
                  query("v=1&mac=m&fp=" + Base64::encodeURL(Bytes(31, 1)) + "&s=" + kS), false},
        ParseCase{"Fingerprint33Bytes",
                  query("v=1&mac=m&fp=" + Base64::encodeURL(Bytes(33, 1)) + "&s=" + kS), false},
        ParseCase{"Secret31Bytes",
                  query("v=1&mac=m&fp=" + kFp + "&s=" + Base64::encodeURL(Bytes(31, 1))), false},
        ParseCase{"SecretMissing", query("v=1&mac=m&fp=" + kFp), false},
        ParseCase{"SecretNotBase64", query("v=1&mac=m&fp=" + kFp + "&s=!!!!"), false},
        ParseCase{"PaddedValues", query("v=1&mac=m&fp=" + kFp + "%3D&s=" + kS + "="), true},
        ParseCase{"StandardAlphabet",
                  query("v=1&mac=m&fp=" + swapAlphabet(kFp) + "&s=" + swapAlphabet(kS)), true},
        ParseCase{"UnknownItemsIgnored", query("x=1&" + kGood + "&y"), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PairingLink, MissingOrValuelessNameReadsAsMac) {
  // In the third URL the bare name comes first and therefore counts, so the later name=X is
  // ignored and the result is still "Mac".
  for (const auto& url :
       {query(kGood), query(kGood + "&name"), query("name&" + kGood + "&name=X")}) {
    auto parsed = PairingLink::parse(url);
    ASSERT_TRUE(parsed) << url;
    EXPECT_EQ(parsed->macName, "Mac") << url;
  }
  EXPECT_EQ(PairingLink::parse(query(kGood + "&name=One&name=Two"))->macName, "One");
}

}  // namespace
}  // namespace ombrel
