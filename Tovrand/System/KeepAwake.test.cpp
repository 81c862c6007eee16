// KeepAwake on its Linux layer: against a screensaver of ours on the private session bus, and,
// without one, against the X server's screensaver and DPMS (Xvfb under scripts/test).
#include "Tovrand/System/KeepAwake.h"

#include <gtest/gtest.h>

#include "Tovrand/System/Linux/ScreenSaverSleepBlocker.h"
#include "Tovrand/System/Testing/TestScreenSaver.h"
#include "TovrandKit/Testing/RequiredServices.h"

#include <chrono>
#include <functional>
#include <thread>

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using testing::TestScreenSaver;

std::unique_ptr<KeepAwake> makeKeepAwake() {
  auto bus = sessionBus();
  return std::make_unique<KeepAwake>(std::make_unique<ScreenSaverSleepBlocker>(bus.get(), ""));
}

class KeepAwakeScreenSaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_SESSION_BUS();
    screenSaver = std::make_unique<TestScreenSaver>();
    ASSERT_TRUE(screenSaver->isServing());
    keepAwake = makeKeepAwake();
  }

  std::unique_ptr<TestScreenSaver> screenSaver;
  std::unique_ptr<KeepAwake> keepAwake;
};

TEST_F(KeepAwakeScreenSaverTest, HoldsOneInhibitionWhoseCookieIsTheAssertion) {
  keepAwake->setActive(true);
  keepAwake->setActive(true);

  auto inhibitions = screenSaver->inhibitions();
  ASSERT_EQ(inhibitions.size(), 1u);
  EXPECT_EQ(inhibitions[0].application, "Ombrel");
  EXPECT_EQ(inhibitions[0].reason, "Ombrel is online so your iPhone can reach this Mac");
  EXPECT_TRUE(keepAwake->isActive());
  EXPECT_EQ(keepAwake->assertion(), inhibitions[0].cookie);
  EXPECT_TRUE(screenSaver->releases().empty());
}

TEST_F(KeepAwakeScreenSaverTest, ReleasesOnlyWhatItHolds) {
  keepAwake->setActive(false);
  EXPECT_TRUE(screenSaver->releases().empty());

  keepAwake->setActive(true);
  auto cookie = keepAwake->assertion();
  keepAwake->setActive(false);
  keepAwake->setActive(false);
  EXPECT_FALSE(keepAwake->isActive());
  EXPECT_EQ(screenSaver->releases(), std::vector<std::uint32_t>{cookie});

  // A second hold is a new inhibition, released in turn by the destructor.
  keepAwake->setActive(true);
  auto second = keepAwake->assertion();
  EXPECT_NE(second, cookie);
  keepAwake.reset();
  EXPECT_EQ(screenSaver->releases(), (std::vector<std::uint32_t>{cookie, second}));
  EXPECT_EQ(screenSaver->heldCount(), 0u);
}

TEST_F(KeepAwakeScreenSaverTest, RefusedInhibitionLeavesItInactiveAndTheNextCallTriesAgain) {
  screenSaver->failNextInhibit();
  keepAwake->setActive(true);
  EXPECT_FALSE(keepAwake->isActive());
  EXPECT_TRUE(screenSaver->inhibitions().empty());

  keepAwake->setActive(true);
  EXPECT_TRUE(keepAwake->isActive());
  ASSERT_EQ(screenSaver->inhibitions().size(), 1u);
  EXPECT_EQ(keepAwake->assertion(), screenSaver->inhibitions()[0].cookie);

  // Nothing was held after the refusal, so the destructor releases the one inhibition only.
  keepAwake.reset();
  EXPECT_EQ(screenSaver->releases().size(), 1u);
}

// Without a screensaver on the bus: the X screensaver is suspended and DPMS turned off on the
// server, and both are put back as they were. The server's screensaver runs on the server's
// clock, which no test can drive: with its timeout at one second, a suspension shows as a
// screensaver that stays off while the server counts the idle time past it.
class KeepAwakeXFallbackTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_DISPLAY();
    OMBREL_NEEDS_SESSION_BUS();
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    XGetScreenSaver(display_, &saver_.timeout, &saver_.interval, &saver_.blanking,
                    &saver_.exposures);
    int eventBase = 0;
    int errorBase = 0;
    // Xvfb has none; a real X server has.
    hasDpms_ = DPMSQueryExtension(display_, &eventBase, &errorBase) && DPMSCapable(display_);
    if (hasDpms_) dpmsBefore_ = dpmsOn();
  }
  void TearDown() override {
    if (!display_) return;
    XForceScreenSaver(display_, ScreenSaverReset);
    XSetScreenSaver(display_, saver_.timeout, saver_.interval, saver_.blanking, saver_.exposures);
    if (hasDpms_) setDpms(dpmsBefore_);
    XCloseDisplay(display_);
  }

  void setDpms(bool on) {
    if (on) {
      DPMSEnable(display_);
    } else {
      DPMSDisable(display_);
    }
    XSync(display_, False);
  }
  bool dpmsOn() {
    CARD16 level = 0;
    BOOL enabled = False;
    DPMSInfo(display_, &level, &enabled);
    return enabled == True;
  }

  // Polls the server's screensaver until `done` holds, for at most 20 seconds.
  bool waitForSaver(const std::function<bool(const XScreenSaverInfo&)>& done) {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    bool held = false;
    for (int turn = 0; turn < 400 && !held; ++turn) {
      if (turn > 0) std::this_thread::sleep_for(50ms);
      XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info);
      held = done(*info);
    }
    XFree(info);
    return held;
  }
  // Whether the screensaver was still off once the server counted 2.5 s of idle time.
  bool staysOffPastItsTimeout() {
    bool off = false;
    EXPECT_TRUE(waitForSaver([&](const XScreenSaverInfo& info) {
      off = info.state == ScreenSaverOff;
      return !off || info.idle >= 2500;
    }));
    return off;
  }
  bool comesOn() {
    return waitForSaver([](const XScreenSaverInfo& info) { return info.state == ScreenSaverOn; });
  }

  Display* display_ = nullptr;
  bool hasDpms_ = false;
  bool dpmsBefore_ = false;
  struct {
    int timeout = 0;
    int interval = 0;
    int blanking = 0;
    int exposures = 0;
  } saver_;
};

TEST_P(KeepAwakeXFallbackTest, SuspendsTheScreenSaverAndDpmsAndPutsBackWhatWasThere) {
  const bool dpmsWasOn = GetParam();
  if (!hasDpms_) {
    OMBREL_NEEDS_MACHINE(dpmsWasOn, "an X server with DPMS");
  } else {
    setDpms(dpmsWasOn);
  }
  XForceScreenSaver(display_, ScreenSaverReset);
  XSetScreenSaver(display_, 1, 0, DefaultBlanking, DefaultExposures);

  auto keepAwake = makeKeepAwake();
  keepAwake->setActive(true);
  ASSERT_TRUE(keepAwake->isActive());
  if (hasDpms_) {
    EXPECT_FALSE(dpmsOn());
  }
  EXPECT_TRUE(staysOffPastItsTimeout());

  // A screensaver that comes later sees no stray UnInhibit for the X hold.
  TestScreenSaver screenSaver;
  ASSERT_TRUE(screenSaver.isServing());
  keepAwake->setActive(false);
  EXPECT_TRUE(screenSaver.releases().empty());
  EXPECT_TRUE(comesOn());
  if (hasDpms_) {
    EXPECT_EQ(dpmsOn(), dpmsWasOn);
  }
}

INSTANTIATE_TEST_SUITE_P(DpmsOnAndOff, KeepAwakeXFallbackTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "DpmsOn" : "DpmsOff");
                         });

}  // namespace
}  // namespace ombrel
