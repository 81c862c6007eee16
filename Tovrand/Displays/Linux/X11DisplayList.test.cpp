#include "Tovrand/Displays/Linux/X11DisplayList.h"

// gtest first: Xlib's macros (None, Bool) would break its declarations.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>

#include "Tovrand/Displays/Linux/X11MonitorTesting.h"
#include "TovrandKit/Testing/RequiredServices.h"

namespace ombrel {
namespace {

class X11DisplayListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_DISPLAY();
    connection_ = openXDisplay();
    ASSERT_TRUE(connection_) << "cannot open DISPLAY";
  }

  Display* display() const { return connection_.get(); }

  XDisplayPtr connection_;
};

TEST_F(X11DisplayListTest, ServerMonitorCoversTheScreenAndIsTheMainDisplay) {
  X11DisplayList list(display());
  auto displays = list.displays();
  ASSERT_EQ(displays.size(), 1u);
  const auto& only = displays.front();
  EXPECT_EQ(only.x, 0);
  EXPECT_EQ(only.y, 0);
  EXPECT_EQ(only.width, DisplayWidth(display(), DefaultScreen(display())));
  EXPECT_EQ(only.height, DisplayHeight(display(), DefaultScreen(display())));
  EXPECT_FALSE(only.name.empty());
  EXPECT_NE(only.id, 0u);
  // A monitor with an output is named by its output's XID, which never has the top bits set.
  EXPECT_EQ(only.id & 0xE0000000u, 0u);

  auto main = list.mainDisplay();
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(*main, only);
  EXPECT_EQ(list.display(only.id), only);
  EXPECT_EQ(list.display(only.id + 1), std::nullopt);
}

TEST_F(X11DisplayListTest, ListsAddedMonitorsInServerOrderWithTheirGeometry) {
  X11DisplayList list(display());
  const auto before = list.displays();
  ASSERT_FALSE(before.empty());
  {
    ScopedMonitor right(display(), "OMBREL-TEST-RIGHT", 960, 0, 960, 540, false);
    auto displays = list.displays();
    ASSERT_EQ(displays.size(), before.size() + 1);
    auto added = std::find_if(displays.begin(), displays.end(),
                              [](const auto& d) { return d.name == "OMBREL-TEST-RIGHT"; });
    ASSERT_NE(added, displays.end());
    EXPECT_EQ(added->id,
              X11DisplayList::kOutputlessMonitorBit | static_cast<std::uint32_t>(right.name()));
    EXPECT_EQ(added->x, 960);
    EXPECT_EQ(added->y, 0);
    EXPECT_EQ(added->width, 960);
    EXPECT_EQ(added->height, 540);
    EXPECT_FALSE(added->primary);
    // Ids stay unique so that a display can be chosen by id.
    for (const auto& d : displays) {
      EXPECT_EQ(std::count_if(displays.begin(), displays.end(),
                              [&](const auto& other) { return other.id == d.id; }),
                1);
    }
  }
  EXPECT_EQ(list.displays(), before);
}

TEST_F(X11DisplayListTest, PrimaryMonitorIsTheMainDisplay) {
  X11DisplayList list(display());
  ScopedMonitor left(display(), "OMBREL-TEST-LEFT", 0, 0, 800, 600, false);
  ScopedMonitor primary(display(), "OMBREL-TEST-PRIMARY", 800, 0, 1120, 1080, true);
  auto displays = list.displays();
  auto primaries =
      std::count_if(displays.begin(), displays.end(), [](const auto& d) { return d.primary; });
  EXPECT_EQ(primaries, 1);
  auto main = list.mainDisplay();
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->name, "OMBREL-TEST-PRIMARY");
  EXPECT_EQ(main->x, 800);
  EXPECT_EQ(main->width, 1120);
}

// The input injector asks for its display on every pointer move.
TEST_F(X11DisplayListTest, AWatchingListAsksTheServerOnlyAfterItReportedAChange) {
  auto watched = openXDisplay();
  ASSERT_TRUE(watched);
  X11DisplayList list(watched.get());
  list.watchChanges();
  const auto before = list.displays();
  // The serial of the next request stands still while no request is made.
  const auto serial = XNextRequest(watched.get());
  EXPECT_EQ(list.displays(), before);
  EXPECT_EQ(list.mainDisplay(), X11DisplayList(display()).mainDisplay());
  EXPECT_EQ(XNextRequest(watched.get()), serial);
  {
    ScopedMonitor added(display(), "OMBREL-TEST-WATCHED", 100, 100, 640, 480, false);
    // Once the server has answered anything on this connection, its change report is in.
    XSync(watched.get(), False);
    EXPECT_EQ(list.displays().size(), before.size() + 1);
  }
  XSync(watched.get(), False);
  EXPECT_EQ(list.displays(), before);
}

TEST_F(X11DisplayListTest, OpensItsOwnConnection) {
  auto own = X11DisplayList::open();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->displays(), X11DisplayList(display()).displays());
}

TEST(X11DisplayListOpen, FailsForADisplayThatDoesNotExist) {
  EXPECT_EQ(X11DisplayList::open(":9473"), nullptr);
}

}  // namespace
}  // namespace ombrel
