/*
 * Checks the form and variety of generated ids, and that a fresh identity's key text, device
 * record and signatures agree with one another.
 */
#include "TovrandKit/Identity/DeviceIdentity.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "TovrandKit/Identity/SignatureCheck.h"

namespace ombrel {
namespace {

TEST(DeviceIdentity, DeviceIdsAreLowerCaseVersion4Uuids) {
  // The fixed 4 is the version digit, and [89ab] are the four digits whose top two bits are 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = newDeviceId();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(DeviceIdentity, PublicKeyTextAndDeviceInfo) {
  auto identity = DeviceIdentity::makeEphemeral();
  ASSERT_TRUE(identity);
  auto text = identity->publicKeyBase64();
  EXPECT_EQ(text.size(), 88u);
  // 65 bytes are 21 groups of three with two bytes over, so the last of the 22 four-character
  // groups ends in one '='.
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(identity->publicKeyData().size(), 65u);
  EXPECT_EQ(identity->publicKeyData()[0], 0x04);
  auto info = identity->deviceInfo("Büro & Co", DeviceKind::mac);
  EXPECT_EQ(info, (DeviceInfo{identity->id(), "Büro & Co", DeviceKind::mac, text}));
  auto sig = identity->sign(toBytes("hello"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(SignatureCheck::verify(*sig, toBytes("hello"), text));
}

}  // namespace
}  // namespace ombrel
