// Keeping the display awake in the GNOME Wayland session, and the hot key that GNOME on Wayland
// does not offer. The session manager is ours (gnome-session does not run headless), on the
// test session's bus.
#include "Tovrand/System/Linux/GnomeSessionSleepBlocker.h"

#include <gtest/gtest.h>

#include <mutex>

#include "Tovrand/System/GlobalHotKey.h"
#include "Tovrand/System/KeepAwake.h"
#include "Tovrand/System/Testing/TestBusService.h"
#include "TovrandKit/Testing/RequiredServices.h"
#include "tests/wayland/MutterEnvironment.h"

namespace ombrel {
namespace {

// Stands in for the session manager and keeps a record of what it was asked. handle() appends to
// calls_ and calls() copies it out under the same mutex, so a test may read while a call is being
// answered.
class TestSessionManager final : public testing::TestBusService {
 public:
  struct Call {
    std::string method;
    std::uint32_t value;  // the flags of Inhibit, the cookie of Uninhibit
  };

  TestSessionManager()
      : TestBusService({}, "org.gnome.SessionManager",
                       {{"/org/gnome/SessionManager",
                         "<node><interface name='org.gnome.SessionManager'>"
                         "<method name='Inhibit'><arg type='s' direction='in'/>"
                         "<arg type='u' direction='in'/><arg type='s' direction='in'/>"
                         "<arg type='u' direction='in'/><arg type='u' direction='out'/></method>"
                         "<method name='Uninhibit'><arg type='u' direction='in'/></method>"
                         "</interface></node>"}}) {
    // Started in the body, when mutex_ and calls_ already exist, so the first call can be recorded
    // at once.
    start();
  }
  // Stopped here rather than left to the base class: by the time the base destructor runs, mutex_
  // and calls_ are gone and handle() no longer reaches this override.
  ~TestSessionManager() override { stop(); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Whatever is not Inhibit is read as Uninhibit, the one other method in the interface XML. Its
  // null result goes with a method that has no out argument.
  GVariant* handle(const std::string&, const std::string& method, GVariant* parameters,
                   GError**) override {
    std::lock_guard lock(mutex_);
    if (method == "Inhibit") {
      const gchar* app = nullptr;
      guint32 xid = 0;
      const gchar* reason = nullptr;
      guint32 flags = 0;
      // The & in the format borrows the strings from `parameters`, so nothing is freed here. Only
      // the flags are kept.
      g_variant_get(parameters, "(&su&su)", &app, &xid, &reason, &flags);
      calls_.push_back({method, flags});
      return g_variant_new("(u)", 4242u);
    }
    guint32 cookie = 0;
    g_variant_get(parameters, "(u)", &cookie);
    calls_.push_back({method, cookie});
    return nullptr;
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

TEST(GnomeSessionSleepBlocker, KeepAwakeHoldsAnIdleInhibitionAndReleasesIt) {
  OMBREL_NEEDS_MUTTER();
  TestSessionManager manager;
  ASSERT_TRUE(manager.isServing());
  {
    // Declared in an inner scope so that it is destroyed while the manager still serves and can
    // record the release.
    KeepAwake awake(makeSystemDisplaySleepBlocker({}));
    awake.setActive(true);
    EXPECT_TRUE(awake.isActive());
    auto calls = manager.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "Inhibit");
    EXPECT_EQ(calls[0].value, GnomeSessionSleepBlocker::kInhibitIdle);
  }
  // Let go with the keep-awake still on: the inhibition goes with it.
  auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "Uninhibit");
  // 4242 is what handle() answered to Inhibit, so this shows that the cookie of the reply is the
  // one handed back.
  EXPECT_EQ(calls[1].value, 4242u);
}

TEST(GnomeSessionSleepBlocker, WithoutASessionManagerNothingIsHeld) {
  OMBREL_NEEDS_MUTTER();
  KeepAwake awake(makeSystemDisplaySleepBlocker({}));
  awake.setActive(true);
  // No TestSessionManager runs in this test. Asking for keep-awake is not enough: isActive() has
  // to tell that nothing was obtained.
  EXPECT_FALSE(awake.isActive());
}

TEST(WaylandHotKey, IsOffRatherThanPretending) {
  OMBREL_NEEDS_MUTTER();
  EXPECT_EQ(makeSystemHotKeyGrab(35, 0, [] {}, {}), nullptr);
}

}  // namespace
}  // namespace ombrel
