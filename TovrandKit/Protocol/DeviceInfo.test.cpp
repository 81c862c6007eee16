#include "TovrandKit/Protocol/DeviceInfo.h"
#include "TovrandKit/Protocol/AccountDevice.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// Callers must pass well-formed JSON, because the result is dereferenced without a check. The
// refusals in the tables therefore come from fromJson, not from the parser.
Json parsed(std::string_view text) {
  return *JsonCoding::parse(text);
}

TEST(DeviceInfo, EncodesExactlyItsFourMembersInOrderAndReadsThemBack) {
  DeviceInfo mac{"M1", "Studio", DeviceKind::mac, "BPub=="};
  EXPECT_EQ(JsonCoding::dump(mac.toJson()),
            R"({"id":"M1","name":"Studio","kind":"mac","publicKey":"BPub=="})");
  EXPECT_EQ(DeviceInfo::fromJson(mac.toJson()), mac);
}

TEST(DeviceInfo, DecodingTable) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Extra members are ignored, but each of the four own members must be present with the right
  // type. Kinds match by exact case, so "Phone" is refused, and an array is not read by position.
  const Case cases[] = {
      {R"({"id":"P","name":"Phone","kind":"phone","publicKey":"k","extra":[1]})", true},
      {R"({"id":"P","name":"Pad","kind":"tablet","publicKey":"k"})", true},
      {R"({"id":"P","name":"Phone","kind":"Phone","publicKey":"k"})", false},
      {R"({"id":"P","name":"Phone","kind":"watch","publicKey":"k"})", false},
      {R"({"id":"P","name":"Phone","publicKey":"k"})", false},
      {R"({"id":7,"name":"Phone","kind":"phone","publicKey":"k"})", false},
      {R"({"id":"P","name":null,"kind":"phone","publicKey":"k"})", false},
      {R"(["P","Phone","phone","k"])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceInfo::fromJson(parsed(c.json)).has_value(), c.ok) << c.json;
  }
}

TEST(AccountDevice, DecodingTable) {
  const auto base = WallClock::time_point(1700000000000ms);
  struct Case {
    const char* json;
    bool ok;
    // These defaults are what an accepted row expects when lastSeenAt and online are absent or
    // null: no time, and offline.
    WallClock::time_point createdAt{};
    std::optional<WallClock::time_point> lastSeenAt{};
    bool online = false;
  };
  // Times are milliseconds since the epoch and keep their fraction: 1700000000000.5 is base plus
  // 500 microseconds. The earliest accepted time is -4600000000000, as one millisecond less is
  // refused. A bad optional member refuses the whole record instead of being treated as absent.
  const Case cases[] = {
      {R"({"id":"a","name":"n","kind":"phone","createdAt":1700000000000})", true, base},
      {R"({"id":"a","name":"n","kind":"phone","createdAt":1700000000000.5})", true, base + 500us},
      {R"({"id":"a","name":"n","kind":"mac","createdAt":1700000000000,"lastSeenAt":null,"online":null})",
       true, base},
      {R"({"id":"a","name":"n","kind":"tablet","createdAt":1700000000000,"lastSeenAt":1700000001000,"online":true})",
       true, base, base + 1s, true},
      {R"({"id":"a","name":"n","kind":"Phone","createdAt":1})", false},
      {R"({"id":"a","name":"n","kind":"watch","createdAt":1})", false},
      {R"({"id":"a","name":"n","kind":"phone"})", false},
      {R"({"id":"a","name":"n","kind":"phone","createdAt":"1"})", false},
      {R"({"id":"a","name":"n","kind":"phone","createdAt":1,"online":"yes"})", false},
      {R"({"id":"a","name":"n","kind":"phone","createdAt":1,"lastSeenAt":"x"})", false},
      // Times beyond what the wall clock takes from outside are refused, not wrapped around.
      {R"({"id":"a","name":"n","kind":"phone","createdAt":-4600000000000})", true,
       WallClock::time_point(-4600000000000ms)},
      {R"({"id":"a","name":"n","kind":"phone","createdAt":34000429496729600000000.5})", false},
      {R"({"id":"a","name":"n","kind":"phone","createdAt":-4600000000001})", false},
      {R"({"id":"a","name":"n","kind":"phone","createdAt":1,"lastSeenAt":1e300})", false},
  };
  for (const auto& c : cases) {
    auto device = AccountDevice::fromJson(parsed(c.json));
    ASSERT_EQ(device.has_value(), c.ok) << c.json;
    // Refused rows have no device to compare; the assertion above has already confirmed that the
    // refusal was expected.
    if (!device) continue;
    EXPECT_EQ(device->createdAt, c.createdAt) << c.json;
    EXPECT_EQ(device->lastSeenAt, c.lastSeenAt) << c.json;
    EXPECT_EQ(device->online, c.online) << c.json;
  }
}

TEST(AccountDevice, EncodesWholeMillisecondsAsIntegersAndReadsItsOwnFormBack) {
  const auto base = WallClock::time_point(1700000000000ms);
  struct Case {
    AccountDevice device;
    const char* json;
  };
  const Case cases[] = {
      {{"a", "n", DeviceKind::phone, base, std::nullopt, false},
       R"({"id":"a","name":"n","kind":"phone","createdAt":1700000000000,"online":false})"},
      {{"a", "n", DeviceKind::tablet, base, base + 1s, true},
       R"({"id":"a","name":"n","kind":"tablet","createdAt":1700000000000,"lastSeenAt":1700000001000,"online":true})"},
      {{"a", "n", DeviceKind::mac, base + 500us, std::nullopt, false},
       R"({"id":"a","name":"n","kind":"mac","createdAt":1700000000000.5,"online":false})"},
      {{"a", "n", DeviceKind::mac, WallClock::time_point(-1000ms), std::nullopt, false},
       R"({"id":"a","name":"n","kind":"mac","createdAt":-1000,"online":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonCoding::dump(c.device.toJson()), c.json);
    EXPECT_EQ(AccountDevice::fromJson(c.device.toJson()), c.device) << c.json;
  }
}

}  // namespace
}  // namespace ombrel
