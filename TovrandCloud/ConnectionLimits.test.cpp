#include "TovrandCloud/ConnectionLimits.h"

#include <gtest/gtest.h>

namespace ombrel::cloud {
namespace {

using boost::asio::ip::make_address;

TEST(ConnectionLimits, PeersCountByTheirIPv4AddressOrTheirIPv6Network) {
  struct Case {
    const char* peer;
    const char* key;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // an IPv4 peer on a dual-stack socket
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionLimits::addressKey(make_address(c.peer)), c.key) << c.peer;
  }
}

TEST(ConnectionLimits, AdmitsWithinBothLimitsAndASlotGivesItsPlaceBack) {
  auto limits = ConnectionLimits::create(3, 2);
  auto a1 = limits->admit(make_address("2001:db8::1"));
  auto a2 = limits->admit(make_address("2001:db8::2"));
  ASSERT_TRUE(a1 && a2);
  // The same /64, another host in it.
  EXPECT_EQ(limits->admit(make_address("2001:db8::3")).error(),
            ConnectionLimits::Refusal::perAddress);
  auto b = limits->admit(make_address("192.0.2.1"));
  ASSERT_TRUE(b);
  EXPECT_EQ(limits->admit(make_address("192.0.2.2")).error(), ConnectionLimits::Refusal::total);
  EXPECT_EQ(limits->open(), 3u);

  a1 = std::unexpected(ConnectionLimits::Refusal::total);  // the slot goes
  EXPECT_EQ(limits->open(), 2u);
  EXPECT_EQ(limits->openFrom(make_address("2001:db8::9")), 1u);
  EXPECT_TRUE(limits->admit(make_address("2001:db8::3")));
}

}  // namespace
}  // namespace ombrel::cloud
