#include "TovrandKit/Identity/Uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace ombrel {
namespace {

TEST(Uuid, RandomOnesAreDistinctLowerCaseVersion4Uuids) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = Uuid::random();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace ombrel
