// LockMonitor on its Linux layer, against a fake logind and a screensaver of ours on the private
// session bus (which plays the system bus for logind here). Signals arrive on the GLib default
// main context, which the tests run with a bound.
#include "Tovrand/System/LockMonitor.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Tovrand/System/Linux/LogindLockSignals.h"
#include "Tovrand/System/Testing/FakeLogind.h"
#include "Tovrand/System/Testing/MainContextWait.h"
#include "Tovrand/System/Testing/TestScreenSaver.h"
#include "TovrandKit/Testing/RequiredServices.h"

namespace ombrel {
namespace {

using testing::FakeLogind;
using testing::TestScreenSaver;

// Holds the bus connection and the record of published values. heard is declared before
// subscription, so the subscription ends before the vector it writes to is destroyed.
class LockMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_SESSION_BUS();
    bus = sessionBus();
    ASSERT_TRUE(bus);
  }

  // A monitor on the test bus, recording every value it publishes.
  std::unique_ptr<LockMonitor> makeMonitor(std::optional<std::string> sessionId = {}) {
    // The same connection is passed for both buses, so the fake logind and the screensaver are
    // heard through it alike.
    auto monitor = std::make_unique<LockMonitor>(
        std::make_unique<LogindLockSignals>(bus.get(), bus.get(), std::move(sessionId)));
    // Subscribing comes after the constructor has read the initial state. The tests expect heard
    // to hold signals only, without that first value.
    subscription = monitor->isLocked().subscribe([this](bool locked) { heard.push_back(locked); });
    // The signal matches are in place before any test emits.
    testing::roundTrip(bus.get());
    return monitor;
  }

  // Waits for at least count values and returns false on timeout. Tests compare the whole vector
  // afterwards, which also catches extra values that have arrived.
  bool hear(std::size_t count) {
    return testing::runMainContextUntil([&] { return heard.size() >= count; });
  }

  DBusConnectionPtr bus;
  std::vector<bool> heard;
  Subscription subscription;
};

// One starting situation and the state the monitor should read from it. An empty lockedHint leaves
// the property out of the fake session, and knowsProcesses false makes its lookup by process id
// fail.
struct InitialCase {
  const char* name;
  bool logindRuns;
  std::optional<bool> lockedHint;
  bool knowsProcesses;
  std::optional<std::string> sessionId;
  bool expected;
};
// Lets GoogleTest print a failing case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const InitialCase& c) {
  return out << c.name;
}

class LockMonitorInitialTest : public LockMonitorTest,
                               public ::testing::WithParamInterface<InitialCase> {};

TEST_P(LockMonitorInitialTest, ReadsTheSessionsLockedHint) {
  const auto& c = GetParam();
  std::optional<FakeLogind> logind;
  if (c.logindRuns) {
    // The fake has to be serving before the monitor exists, because the initial state is read
    // once, in the monitor's constructor.
    logind.emplace(c.lockedHint, c.knowsProcesses);
    ASSERT_TRUE(logind->isServing());
  }
  auto monitor = makeMonitor(c.sessionId);
  EXPECT_EQ(monitor->isLocked().value(), c.expected);
}

// The fake knows one session, "c7". With process lookup refused, id "c7" still finds it and reads
// true, while "c8" or no id finds nothing and reads false, although the hint itself is true.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockMonitorInitialTest,
    ::testing::Values(InitialCase{"Locked", true, true, true, {}, true},
                      InitialCase{"Unlocked", true, false, true, {}, false},
                      InitialCase{"NoLockedHint", true, std::nullopt, true, {}, false},
                      InitialCase{"FoundBySessionId", true, true, false,
                                  std::string(FakeLogind::kSessionId), true},
                      InitialCase{"ProcessInNoSession", true, true, false, {}, false},
                      InitialCase{"OtherSessionId", true, true, false, std::string("c8"), false},
                      InitialCase{"NoLogind", false, std::nullopt, true, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LockMonitorTest, WithoutAnyBusItReadsUnlocked) {
  // The id is one the fake would know, so the missing buses alone account for the unlocked result.
  LockMonitor monitor(std::make_unique<LogindLockSignals>(nullptr, nullptr, "c7"));
  EXPECT_FALSE(monitor.isLocked().value());
}

TEST_F(LockMonitorTest, FollowsLogindsSignalsRepeatsIncluded) {
  FakeLogind logind(false);
  ASSERT_TRUE(logind.isServing());
  auto monitor = makeMonitor();

  logind.emitLock();
  logind.emitLock();
  logind.emitUnlock();
  // A property change counts as a report just like the Lock and Unlock signals. If equal values
  // were dropped, only true, false, true would arrive and hear(4) would time out.
  logind.emitLockedHint(true);
  ASSERT_TRUE(hear(4));
  EXPECT_EQ(heard, (std::vector<bool>{true, true, false, true}));
  EXPECT_TRUE(monitor->isLocked().value());
}

class LockMonitorScreenSaverTest : public LockMonitorTest,
                                   public ::testing::WithParamInterface<bool> {};

// Runs once per set of screensaver names, true being GNOME. The second true repeats the state
// already published and must still be heard.
TEST_P(LockMonitorScreenSaverTest, ActiveChangedIsPublishedEveryTime) {
  TestScreenSaver screenSaver(GetParam() ? TestScreenSaver::gnome()
                                         : TestScreenSaver::freedesktop());
  ASSERT_TRUE(screenSaver.isServing());
  // No logind at all: the screensaver alone drives the monitor.
  auto monitor = makeMonitor();
  EXPECT_FALSE(monitor->isLocked().value());

  screenSaver.emitActiveChanged(true);
  screenSaver.emitActiveChanged(true);
  screenSaver.emitActiveChanged(false);
  ASSERT_TRUE(hear(3));
  EXPECT_EQ(heard, (std::vector<bool>{true, true, false}));
}

INSTANTIATE_TEST_SUITE_P(FreedesktopAndGnome, LockMonitorScreenSaverTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "Gnome" : "Freedesktop");
                         });

// Silence cannot be waited for directly, so a second, live monitor hears the same signal and marks
// the moment when the released one would have heard it too.
TEST_F(LockMonitorTest, AReleasedMonitorHearsNothingMore) {
  TestScreenSaver screenSaver;
  ASSERT_TRUE(screenSaver.isServing());
  auto released = makeMonitor();
  std::vector<bool> heardByLive;
  // The screensaver is heard through the second argument; the first can be null as no logind takes
  // part.
  LockMonitor live(std::make_unique<LogindLockSignals>(nullptr, bus.get(), std::nullopt));
  auto liveSubscription =
      live.isLocked().subscribe([&](bool locked) { heardByLive.push_back(locked); });
  testing::roundTrip(bus.get());

  // Destroying the monitor must end its reports even though the fixture's subscription object
  // still exists.
  released.reset();
  screenSaver.emitActiveChanged(true);
  // Both were subscribed on one connection, so the released one's turn has passed by now.
  ASSERT_TRUE(testing::runMainContextUntil([&] { return !heardByLive.empty(); }));
  EXPECT_TRUE(heard.empty());
}

}  // namespace
}  // namespace ombrel
