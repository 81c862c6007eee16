/*
 * Checks one fresh identity end to end: key encoding, device description, and a signature that
 * verifies against the key's text form.
 */
#include "TovrandKit/Identity/DeviceIdentity.h"

#include <gtest/gtest.h>

#include "TovrandKit/Identity/SignatureCheck.h"

namespace ombrel {
namespace {

TEST(DeviceIdentity, PublicKeyTextAndDeviceInfo) {
  auto identity = DeviceIdentity::makeEphemeral();
  ASSERT_TRUE(identity);
  auto text = identity->publicKeyBase64();
  // 65 bytes are 21 groups of three plus two bytes, so 22 × 4 = 88 characters with one padding
  // sign.
  EXPECT_EQ(text.size(), 88u);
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
