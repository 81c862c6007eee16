/*
 * Pins the JSON form of the two session-channel sums, RemoteInput and HostEvent, and the
 * frame-rate rule. A generic round trip walks the variants' alternatives at compile time, checking
 * case names and default values. Tables of hand-written documents then fix what decodes, to which
 * value, and what is refused. Further round trips use distinct member values, because defaults
 * alone would not show two members of the same type being swapped. The tests share no state, so
 * their order does not matter.
 */
#include "TovrandKit/Protocol/ChannelCoding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ombrel {
namespace {

// The temporary made by toBytes lives until the decoder returns, so the span over it stays valid
// for the whole call.
std::optional<RemoteInput> decodeText(std::string_view text) {
  return ChannelCoding::decodeRemoteInput(toBytes(text));
}

// A default value of every alternative of the sum, so a case added to the type is covered here
// without anyone listing it.
template <typename Sum>
std::vector<Sum> oneOfEachCase() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<Sum>{Sum(std::variant_alternative_t<I, typename Sum::Value>{})...};
  }
  (std::make_index_sequence<std::variant_size_v<typename Sum::Value>>{});
}

// Each case is written under a name of its own and decodes back to the same case and value.
template <typename Sum, typename Decode>
void expectEveryCaseRoundTripsUnderItsOwnName(Decode decode) {
  std::set<std::string> names;
  for (const Sum& value : oneOfEachCase<Sum>()) {
    auto bytes = ChannelCoding::encode(value);
    auto json = JsonCoding::parse(bytes);
    // Must hold before begin().key() is read, since an empty object has no first member. A failure
    // returns from this helper only, so the calling test still goes on to the other sum.
    ASSERT_TRUE(json && json->is_object() && json->size() == 1) << toString(bytes);
    names.insert(json->begin().key());
    auto decoded = decode(bytes);
    ASSERT_TRUE(decoded.has_value()) << toString(bytes);
    EXPECT_EQ(decoded->value.index(), value.value.index()) << toString(bytes);
    EXPECT_EQ(*decoded, value) << toString(bytes);
  }
  // The set drops duplicates, so two cases written under one name leave it short: HostEvent has
  // three alternatives and needs three names.
  EXPECT_EQ(names.size(), std::variant_size_v<typename Sum::Value>);
}

TEST(ChannelCoding, EveryCaseOfBothSumsRoundTripsUnderItsOwnName) {
  expectEveryCaseRoundTripsUnderItsOwnName<RemoteInput>(
      [](const Bytes& b) { return ChannelCoding::decodeRemoteInput(b); });
  expectEveryCaseRoundTripsUnderItsOwnName<HostEvent>(
      [](const Bytes& b) { return ChannelCoding::decodeHostEvent(b); });
}

TEST(ChannelCoding, UnknownCaseNamesAreRefused) {
  // Names are case-sensitive, and one channel's names mean nothing on the other.
  for (const char* json : {R"({"grab":{}})", R"({"ReleaseAll":{}})", R"({"releaseall":{}})",
                           R"({"":{}})", R"({"locked":{"_0":true}})", R"({"hello":{}})"}) {
    EXPECT_FALSE(decodeText(json).has_value()) << json;
  }
  // The last two are complete RemoteInput documents, so nothing but the case name can make this
  // decoder refuse them.
  for (const char* json : {R"({"bye":{}})", R"({"Locked":{"_0":true}})", R"({"releaseAll":{}})",
                           R"({"moveTo":{"x":0,"y":0}})"}) {
    EXPECT_FALSE(ChannelCoding::decodeHostEvent(toBytes(json)).has_value()) << json;
  }
}

TEST(RemoteInput, DecodingTable) {
  using R = RemoteInput;
  struct Case {
    const char* json;
    // Empty means the document must be refused.
    std::optional<RemoteInput> expected;
  };
  // Coordinates accept whole numbers and -0, while integer members refuse -0 and fractions. Values
  // outside a member's range are refused, not wrapped: 4294967296 does not become display 0. Frame
  // rates and unnamed modifier bits pass through unchanged, so 45 stays 45 here and snapping is a
  // separate step. An unknown name beside a known one is ignored, but two known names are refused
  // as ambiguous. A case without members still needs an object as its value.
  const Case cases[] = {
      {R"({"moveTo":{"x":0.25,"y":0.5}})", R::MoveTo{0.25, 0.5}},
      {R"({"moveTo":{"x":1,"y":-0}})", R::MoveTo{1, 0}},
      {R"({"moveTo":{"x":"0.5","y":0.5}})", std::nullopt},
      {R"({"moveTo":{"x":0.5}})", std::nullopt},
      {R"({"moveTo":{"x":1e400,"y":0}})", std::nullopt},
      {R"({"moveBy":{"dx":-3,"dy":4.5}})", R::MoveBy{-3, 4.5}},
      {R"({"button":{"_0":"left","down":true}})", R::Button{MouseButton::left, true}},
      {R"({"button":{"_0":"middle","down":true}})", std::nullopt},
      {R"({"click":{"_0":"right","count":2}})", R::Click{MouseButton::right, 2}},
      {R"({"click":{"_0":"Left","count":1}})", std::nullopt},
      {R"({"click":{"_0":"left","count":1.5}})", std::nullopt},
      {R"({"scroll":{"dx":0,"dy":-120}})", R::Scroll{0, -120}},
      {R"({"key":{"code":65535,"down":false}})", R::Key{65535, false}},
      {R"({"key":{"code":70000,"down":true}})", std::nullopt},
      {R"({"key":{"code":-1,"down":true}})", std::nullopt},
      {R"({"key":{"code":-0,"down":true}})", std::nullopt},
      {R"({"keyPress":{"code":0,"modifiers":9}})",
       R::KeyPress{0, KeyModifiers::command | KeyModifiers::shift}},
      {R"({"keyPress":{"code":12,"modifiers":16}})", R::KeyPress{12, KeyModifiers{16}}},
      {R"({"keyPress":{"code":12}})", std::nullopt},
      {R"({"text":{"_0":"Hello é€ 日本 😀"}})", R::Text{"Hello é€ 日本 😀"}},
      {R"({"text":{"_0":null}})", std::nullopt},
      {R"({"selectDisplay":{"_0":4294967295}})", R::SelectDisplay{4294967295u}},
      {R"({"selectDisplay":{"_0":4294967296}})", std::nullopt},
      {R"({"setFrameRate":{"_0":45}})", R::SetFrameRate{45}},
      {R"({"setFrameRate":{"_0":-5}})", R::SetFrameRate{-5}},
      {R"({"releaseAll":{}})", R::ReleaseAll{}},
      {R"({"releaseAll":{"ignored":1}})", R::ReleaseAll{}},
      {R"({"releaseAll":null})", std::nullopt},
      {R"({"moveTo":{"x":0.5,"y":0.5},"scroll":{"dx":0,"dy":1}})", std::nullopt},
      {R"({"moveTo":{"x":0.5,"y":0.5},"unknown":{}})", R::MoveTo{0.5, 0.5}},
      {R"({})", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decodeText(c.json);
    // Stops at the first row whose outcome differs, which also makes it valid to dereference the
    // expected value below whenever decoding succeeded.
    ASSERT_EQ(decoded.has_value(), c.expected.has_value()) << c.json;
    if (decoded) {
      EXPECT_EQ(*decoded, *c.expected) << c.json;
    }
  }
}

TEST(RemoteInput, EveryCaseRoundTrips) {
  using R = RemoteInput;
  // 0.1 and 0.9 have no exact binary form, so they come back equal only if enough digits are
  // written. The text holds a quote and a backslash, which JSON must escape. Modifiers 9 is
  // command (1) plus shift (8).
  const RemoteInput inputs[] = {R::MoveTo{0.1, 0.9},
                                R::MoveBy{-1.5, 2},
                                R::Button{MouseButton::right, false},
                                R::Click{MouseButton::left, 3},
                                R::Scroll{10, -10},
                                R::Key{36, true},
                                R::KeyPress{0, KeyModifiers{9}},
                                R::Text{"a\"b\\c"},
                                R::SelectDisplay{69733382},
                                R::SetFrameRate{60},
                                R::ReleaseAll{}};
  for (const auto& input : inputs) {
    // Compares an optional with a plain value, so a refused document counts as unequal and fails
    // here too.
    EXPECT_EQ(ChannelCoding::decodeRemoteInput(ChannelCoding::encode(input)), input)
        << toString(ChannelCoding::encode(input));
  }
}

TEST(HostEvent, HelloWritesItsMembersInOrderAndEveryEventRoundTrips) {
  HostEvent hello =
      HostEvent::Hello{{{69733382, "Built-in Display", 1512, 982}}, 69733382, 30, false};
  // Comparing text rather than parsed values also pins the order of the members and the absence of
  // spaces.
  EXPECT_EQ(toString(ChannelCoding::encode(hello)),
            R"({"hello":{"displays":[{"id":69733382,"name":"Built-in Display","width":1512,)"
            R"("height":982}],"displayId":69733382,"frameRate":30,"locked":false}})");
  const HostEvent events[] = {hello, HostEvent::DisplayChanged{7}, HostEvent::Locked{true}};
  for (const auto& event : events) {
    EXPECT_EQ(ChannelCoding::decodeHostEvent(ChannelCoding::encode(event)), event);
  }
  // A member without a label of its own is written under "_0".
  EXPECT_EQ(toString(ChannelCoding::encode(HostEvent::Locked{true})), R"({"locked":{"_0":true}})");
}

TEST(HostEvent, DecodingTable) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Display ids stop at 4294967295, the largest 32-bit value, and the number 1 is not taken for
  // true. An empty display list is accepted although displayId is 1, so decoding does not check
  // the id against the list. One display lacking its height refuses the whole hello.
  const Case cases[] = {
      {R"({"displayChanged":{"_0":4294967295}})", true},
      {R"({"displayChanged":{"_0":4294967296}})", false},
      {R"({"locked":{"_0":1}})", false},
      {R"({"hello":{"displays":[],"displayId":1,"frameRate":30,"locked":true}})", true},
      {R"({"hello":{"displays":[{"id":1,"name":"a","width":1}],"displayId":1,"frameRate":30,"locked":true}})",
       false},
      {R"({"hello":{"displays":{},"displayId":1,"frameRate":30,"locked":true}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChannelCoding::decodeHostEvent(toBytes(c.json)).has_value(), c.ok) << c.json;
  }
}

TEST(ChannelCoding, SnapFrameRateTable) {
  // 22 is 7 away from 15 and 8 from 30, so it goes down; 23 is the reverse. 45 is 15 away from
  // both 30 and 60, and the tie keeps 30. INT64_MIN is there because subtracting a rate from it
  // does not fit in 64 bits.
  const std::pair<std::int64_t, int> cases[] = {
      {-5, 15}, {0, 15},  {22, 15},  {23, 30},   {30, 30},        {45, 30},
      {46, 60}, {60, 60}, {999, 60}, {5000, 60}, {INT64_MIN, 15}, {INT64_MAX, 60}};
  for (auto [requested, snapped] : cases) {
    EXPECT_EQ(ChannelCoding::snapFrameRate(requested), snapped) << requested;
  }
}

}  // namespace
}  // namespace ombrel
