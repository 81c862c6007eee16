// Session detection and mutter's monitors, on the real headless mutter of this binary.
#include "Tovrand/Displays/Linux/MutterDisplayList.h"

#include <gtest/gtest.h>

#include <chrono>

#include "Tovrand/Displays/Linux/DisplayServerDetection.h"
#include "TovrandKit/Testing/RequiredServices.h"
#include "tests/wayland/MutterEnvironment.h"

namespace ombrel {
namespace {

using testing::MutterEnvironment;

TEST(DisplayServerDetection, ChoosesLayersFromSessionTypeDisplaysAndMutterInterfaces) {
  struct Case {
    const char* what;
    DisplayServerFacts facts;
    DisplayServerKind expected;
  };
  // The full set of facts, from which the cases below take away or change what they are about.
  const DisplayServerFacts gnome{.sessionType = "wayland",
                                 .waylandDisplay = true,
                                 .x11Display = true,
                                 .screenCast = true,
                                 .remoteDesktop = true,
                                 .displayConfig = true};
  // Takes the facts by value, so a case changes its own copy and `gnome` stays whole for the next
  // one.
  auto with = [](DisplayServerFacts f, auto change) {
    change(f);
    return f;
  };
  // A session type of "x11" wins even with a Wayland display and all of mutter's interfaces
  // present. Without a type, an X11 display decides for x11, and Wayland is chosen only when that
  // display is absent. A "tty" session with neither display is still gnomeWayland, because the
  // interfaces are on the bus.
  const Case cases[] = {
      {"GNOME on Wayland with Xwayland", gnome, DisplayServerKind::gnomeWayland},
      {"another compositor", with(gnome, [](auto& f) { f.screenCast = f.remoteDesktop = false; }),
       DisplayServerKind::unsupportedWayland},
      {"ScreenCast without RemoteDesktop", with(gnome, [](auto& f) { f.remoteDesktop = false; }),
       DisplayServerKind::unsupportedWayland},
      {"an X11 session on a bus with mutter", with(gnome, [](auto& f) { f.sessionType = "x11"; }),
       DisplayServerKind::x11},
      {"no session type, Wayland display only",
       with(gnome, [](auto& f) { f.sessionType.clear(), f.x11Display = false; }),
       DisplayServerKind::gnomeWayland},
      {"no session type, both displays", with(gnome, [](auto& f) { f.sessionType.clear(); }),
       DisplayServerKind::x11},
      {"tty session, headless mutter",
       with(gnome, [](auto& f) { f.sessionType = "tty", f.waylandDisplay = f.x11Display = false; }),
       DisplayServerKind::gnomeWayland},
      {"nothing at all", DisplayServerFacts{}, DisplayServerKind::x11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayServerDetection::choose(c.facts), c.expected) << c.what;
  }
  // Refers to "another compositor" by its index, so a row put before it breaks this check.
  // DisplayConfig is still true there and is therefore not in the list.
  EXPECT_EQ(DisplayServerDetection::missingInterfaces(cases[1].facts),
            "org.gnome.Mutter.ScreenCast, org.gnome.Mutter.RemoteDesktop");
}

TEST(DisplayServerDetection, PicksMutterInTheHeadlessSession) {
  OMBREL_NEEDS_MUTTER();
  EXPECT_EQ(DisplayServerDetection::current(), DisplayServerKind::gnomeWayland);
  // Reads the facts afresh from the live session. An empty string means that no interface is
  // missing.
  EXPECT_EQ(DisplayServerDetection::missingInterfaces(DisplayServerDetection::currentFacts()), "");
}

TEST(MutterDisplayList, ListsTheVirtualMonitorWithConnectorGeometryAndScale) {
  OMBREL_NEEDS_MUTTER();
  MutterDisplayList list;
  auto monitors = list.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].connector, "Meta-0");
  EXPECT_FALSE(monitors[0].name.empty());
  EXPECT_EQ(monitors[0].width, MutterEnvironment::kWidth);
  EXPECT_EQ(monitors[0].height, MutterEnvironment::kHeight);
  // At scale 1.0 the width and the pixel width are the same number; the next test tells the pixel
  // width apart from the scale.
  EXPECT_EQ(monitors[0].pixelWidth, MutterEnvironment::kWidth);
  EXPECT_EQ(monitors[0].scale, 1.0);
  EXPECT_TRUE(monitors[0].primary);
  auto main = list.mainDisplay();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->id, MutterDisplayList::displayId("Meta-0"));
  EXPECT_EQ(list.display(main->id), main);
  // An id that belongs to no monitor gives an empty result, not the main display as a fallback.
  EXPECT_FALSE(list.display(main->id + 1));
}

TEST(MutterDisplayList, ReadsAgainWhenMutterReportsMonitorsChanged) {
  OMBREL_NEEDS_MUTTER();
  auto bus = sessionBus();
  MutterDisplayList list(shareBus(bus.get()));
  int changes = 0;
  list.watchChanges([&] { ++changes; });
  // Reads the list once before the change, so that the 2.0 expected later cannot come from a first
  // read.
  ASSERT_EQ(list.monitors().at(0).scale, 1.0);

  ASSERT_EQ(MutterEnvironment::applyMonitorConfig(bus.get(), 2.0), "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The change is reported through the default main context, which nothing else runs here, so the
  // test has to turn it itself.
  while (changes == 0 && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  // At least one, because a single reconfiguration may be reported more than once.
  ASSERT_GE(changes, 1);
  auto changed = list.monitors();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].scale, 2.0);
  // Scaling leaves the mode alone: at 2.0 the monitor still has 1920 pixels across.
  EXPECT_EQ(changed[0].pixelWidth, MutterEnvironment::kWidth);
  // The id follows the connector, so a session keeps its display across the change.
  EXPECT_EQ(MutterDisplayList::describe(changed[0]).id, MutterDisplayList::displayId("Meta-0"));

  // The counter is already above zero, so the second wait has to look for a rise from here, for
  // example from 1 to 2.
  const int before = changes;
  // The session is shared by the whole binary, and other tests expect the monitor at scale 1.0.
  ASSERT_EQ(MutterEnvironment::applyMonitorConfig(bus.get(), 1.0), "");
  while (changes == before && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  EXPECT_EQ(list.monitors().at(0).scale, 1.0);
}

}  // namespace
}  // namespace ombrel
