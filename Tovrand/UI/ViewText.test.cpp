/*
 * Checks the panel's status line, the account device line and the countdown against tables of
 * inputs and exact expected texts. The fixture sets the time zone to UTC around each test, because
 * the date texts are read in local time. Every time is built from fixed dates or offsets, so no
 * result depends on when the tests run.
 */
#include "Tovrand/UI/ViewText.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "TovrandKit/Testing/ScopedEnvironment.h"

namespace ombrel {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Dates are local: the table reads them in UTC, whatever the machine's zone.
class ViewTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // localtime_r need not look at TZ again by itself, so tzset has to follow the change for the
    // new zone to take effect.
    environment_.emplace().set("TZ", "UTC");
    ::tzset();
  }
  void TearDown() override {
    // The guard ends before tzset runs, so the C library rereads the environment as it stands
    // without the override.
    environment_.reset();
    ::tzset();
  }

  // The fields are taken as UTC, which matches the local fields the code reads back while TZ is
  // UTC. The hour defaults to noon.
  static WallClock::time_point at(int year, unsigned month, unsigned day, int hour = 12,
                                  int minute = 0) {
    return time_point_cast<WallClock::duration>(
        sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)) +
        hours(hour) + minutes(minute));
  }

  // Optional so that the override can begin in SetUp and end in TearDown, before the fixture
  // itself is destroyed.
  std::optional<ScopedEnvironment> environment_;
};

TEST_F(ViewTextTest, ThePanelSaysWhetherThisMacCanBeReached) {
  using S = SignalingState;
  struct Case {
    AppPhase phase;
    bool paused;
    S signaling;
    const char* line;
  };
  const Case cases[] = {
      // Signed out comes first, whatever else holds.
      {AppPhase::signedOut, true, S::online, "Sign in to make this Mac reachable."},
      {AppPhase::ready, true, S::online, "Offline. Nobody can connect."},
      {AppPhase::ready, false, S::connecting, "Connecting…"},
      {AppPhase::ready, false, S::online, "Your devices can reach this Mac."},
      {AppPhase::ready, false, S::offline, "Not reachable. Check the internet connection."},
      {AppPhase::ready, false, S::signedOut, "Not reachable. Check the internet connection."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ViewText::panelStatus(c.phase, c.paused, c.signaling), c.line);
  }
}

TEST_F(ViewTextTest, AnAccountDeviceSaysWhenItWasLastOnline) {
  // The last day of a 31-day month: March 1 is then 30 days back yet in the same month, giving 30
  // / 7 = 4 weeks, while March 31, 2024 is exactly 12 months back.
  const auto now = at(2025, 3, 31, 12);
  struct Case {
    const char* name;
    bool online;
    std::optional<WallClock::time_point> lastSeenAt;
    const char* status;
  };
  // Rows sit on both sides of a unit's limit: 23 hours stays in hours while 36 becomes a day, and
  // 6 days stays in days while 8 becomes a week.
  const Case cases[] = {
      // Online wins over any last-seen time; never seen shows when it was added.
      {"online", true, now - 3h, "Online"},
      {"never seen", false, std::nullopt, "Added Mar 4, 2025"},
      {"just now", false, now - 400ms, "Last online now"},
      {"seconds", false, now - 45s, "Last online 45 seconds ago"},
      {"a minute", false, now - 61s, "Last online 1 minute ago"},
      {"minutes", false, now - 5min - 30s, "Last online 5 minutes ago"},
      {"an hour", false, now - 1h, "Last online 1 hour ago"},
      {"hours", false, now - 23h, "Last online 23 hours ago"},
      {"a day", false, now - 36h, "Last online yesterday"},
      {"days", false, now - 6 * 24h, "Last online 6 days ago"},
      {"a week", false, now - 8 * 24h, "Last online last week"},
      {"weeks", false, now - 15 * 24h, "Last online 2 weeks ago"},
      // Months and years are calendar ones: March 1 to March 31 is not a month yet.
      {"thirty days", false, at(2025, 3, 1, 12), "Last online 4 weeks ago"},
      {"a month", false, at(2025, 2, 27, 12), "Last online last month"},
      {"months", false, at(2024, 9, 30, 12), "Last online 6 months ago"},
      {"a day short of a year", false, at(2024, 4, 1, 12), "Last online 11 months ago"},
      {"a year", false, at(2024, 3, 31, 12), "Last online last year"},
      {"years", false, at(2021, 12, 1, 12), "Last online 3 years ago"},
      // A clock ahead of ours.
      {"future", false, now + 2h, "Last online in 2 hours"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure's output, since a failed EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(c.name);
    // The id differs from "mac-1", so the rule for this device does not hold and the later ones
    // are reached. The creation date shows only in the row without a last-seen time.
    AccountDevice device{"phone-1",         "Anna’s iPhone", DeviceKind::phone,
                         at(2025, 3, 4, 9), c.lastSeenAt,    c.online};
    EXPECT_EQ(ViewText::accountDeviceStatus(device, "mac-1", now), c.status);
  }
  // Online is set as well, which shows that the matching id wins over it.
  AccountDevice mac{"mac-1", "Test Mac", DeviceKind::mac, at(2025, 3, 4, 9), std::nullopt, true};
  EXPECT_EQ(ViewText::accountDeviceStatus(mac, "mac-1", now), "This device");
}

TEST_F(ViewTextTest, TheCountdownShowsWholeSecondsLeftAndStopsAtZero) {
  struct Case {
    WallClock::duration remaining;
    const char* text;
  };
  // 299.4 and 299 seconds pin the rounding up, and -30 seconds the floor at zero. 3600 seconds is
  // the first value written with hours, where minutes gain a leading zero.
  const Case cases[] = {
      {300s, "5:00"}, {299s + 400ms, "5:00"}, {299s, "4:59"},     {61s, "1:01"},
      {60s, "1:00"},  {9s, "0:09"},           {1ms, "0:01"},      {0s, "0:00"},
      {-30s, "0:00"}, {3600s, "1:00:00"},     {3725s, "1:02:05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ViewText::countdown(c.remaining), c.text);
  }
}

}  // namespace
}  // namespace ombrel
