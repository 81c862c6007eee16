/*
 * Pins the username layout and the credential for one fixed input, so a change of key, message or
 * encoding shows up as a mismatch.
 */
#include "TovrandCloud/TurnCredentials.h"

#include <gtest/gtest.h>

namespace ombrel::cloud {
namespace {

TEST(TurnCredentials, FollowTheRestFormThatCoturnChecks) {
  auto c = TurnCredentials::make("s3cret", "dev1", 1700000000);
  EXPECT_EQ(c.username, "1700000000:dev1");
  // base64(HMAC-SHA1("s3cret", "1700000000:dev1")), computed independently.
  EXPECT_EQ(c.credential, "w8yL1JhPGwcUa1dkEMsH5DuGKav=");
}

}  // namespace
}  // namespace ombrel::cloud
