#include "Tovrand/Pairing/QRCode.h"

#include <gtest/gtest.h>

#include "Tovrand/Pairing/Testing/QRReader.h"
#include "TovrandKit/Pairing/PairingLink.h"

namespace ombrel {
namespace {

PairingLink awkwardLink() {
  PairingLink link;
  link.macId = "0f1e2d3c-4b5a-4697-8877-665544332211";
  for (std::size_t i = 0; i < link.fingerprint.size(); ++i) {
    link.fingerprint[i] = static_cast<std::uint8_t>(i * 7 + 1);
    link.secret[i] = static_cast<std::uint8_t>(255 - i * 5);
  }
  // Spaces, "+" (which a query could read as a space), "&" (which would end the value) and
  // letters outside ASCII.
  link.macName = "Zoë’s Büro + Studio & Co 日本";
  return link;
}

class QRCodeScans : public ::testing::TestWithParam<int> {};

TEST_P(QRCodeScans, TheScaledImageReadsBackAsTheLink) {
  const auto link = awkwardLink();
  const auto url = link.url();
  auto modules = QRCode::encode(url);
  ASSERT_TRUE(modules);
  auto image = QRCode::scaled(*modules, GetParam());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, GetParam());
  EXPECT_EQ(image->height, GetParam());

  auto texts = testing::readQRCodes(*image);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], url);
  EXPECT_EQ(PairingLink::parse(texts[0]), link);
}

// A whole number of pixels per module, and sizes that are not.
INSTANTIATE_TEST_SUITE_P(Edges, QRCodeScans, ::testing::Values(200, 256, 333, 512));

TEST(QRCode, ModuleImageIsSquareWithAWhiteQuietZoneAndThreeFinderPatterns) {
  auto image = QRCode::encode("ombrel://pair?v=1");
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, image->height);
  // Versions are 21 + 4n modules wide.
  EXPECT_EQ((image->width - 2 * QRCode::kQuietZone - 21) % 4, 0);
  for (int i = 0; i < image->width; ++i) {
    for (int q = 0; q < QRCode::kQuietZone; ++q) {
      ASSERT_EQ(image->at(i, q), 255);
      ASSERT_EQ(image->at(q, i), 255);
      ASSERT_EQ(image->at(i, image->height - 1 - q), 255);
      ASSERT_EQ(image->at(image->width - 1 - q, i), 255);
    }
  }
  const int last = image->width - 1 - QRCode::kQuietZone;
  EXPECT_EQ(image->at(QRCode::kQuietZone, QRCode::kQuietZone), 0);
  EXPECT_EQ(image->at(last, QRCode::kQuietZone), 0);
  EXPECT_EQ(image->at(QRCode::kQuietZone, last), 0);
  // The white separator ring around the top-left finder pattern.
  EXPECT_EQ(image->at(QRCode::kQuietZone + 7, QRCode::kQuietZone + 7), 255);
}

TEST(QRCode, ScalingRefusesEdgesNoViewCouldAskForAndEmptyImages) {
  auto image = QRCode::encode("x");
  ASSERT_TRUE(image);
  for (int edge : {0, -1, QRCode::kMaxEdge + 1}) {
    EXPECT_FALSE(QRCode::scaled(*image, edge)) << edge;
  }
  EXPECT_FALSE(QRCode::scaled(GreyImage{}, 100));
  auto smallest = QRCode::scaled(*image, 1);
  ASSERT_TRUE(smallest);
  EXPECT_EQ(smallest->pixels.size(), 1u);
  EXPECT_FALSE(QRCode::encode(""));
  // Past the largest symbol at level M.
  EXPECT_FALSE(QRCode::encode(std::string(3000, 'a')));
}

}  // namespace
}  // namespace ombrel
