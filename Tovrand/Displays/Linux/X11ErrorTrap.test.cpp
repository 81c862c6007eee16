// The process-wide X error handler and the trap, against the test run's X server: a refused
// request is a reported failure, never the end of the process, and each error reaches the trap
// of the connection and requests that caused it.
#include "Tovrand/Displays/Linux/X11ErrorTrap.h"

// gtest first: Xlib's macros (None, Bool) would break its declarations.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Testing/RequiredServices.h"

namespace ombrel {
namespace {

class X11ErrorTrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_DISPLAY();
    connection_ = openXDisplay();
    ASSERT_TRUE(connection_);
    previousSink_ = Log::setSink([this](const LogRecord& record) {
      std::lock_guard lock(mutex_);
      if (record.category == "x11") logged_.push_back(record.message);
    });
  }
  void TearDown() override { Log::setSink(previousSink_); }

  Display* display() const { return connection_.get(); }
  // An id of this client's range that names nothing: every request on it is refused.
  XID unusedId() const { return XAllocID(display()); }
  std::vector<std::string> logged() {
    std::lock_guard lock(mutex_);
    return logged_;
  }

  XDisplayPtr connection_;
  Log::Sink previousSink_;
  std::mutex mutex_;
  std::vector<std::string> logged_;
};

TEST_F(X11ErrorTrapTest, ReportsTheErrorOfARefusedRequestWithItsCodes) {
  struct Case {
    const char* name;
    std::function<void(Display*, XID)> request;
    int errorCode;  // 0: the request succeeds
    int requestCode;
  };
  const Case cases[] = {
      // No reply: the error arrives only after a round trip, which check() makes.
      {"map", [](Display* d, XID id) { XMapWindow(d, id); }, BadWindow, X_MapWindow},
      // A reply: the error is in by the time the call returns.
      {"geometry",
       [](Display* d, XID id) {
         Window root = 0;
         int x = 0, y = 0;
         unsigned width = 0, height = 0, border = 0, depth = 0;
         XGetGeometry(d, id, &root, &x, &y, &width, &height, &border, &depth);
       },
       BadDrawable, X_GetGeometry},
      {"refused then answered",
       [](Display* d, XID id) {
         XUnmapWindow(d, id);
         XWindowAttributes attributes{};
         XGetWindowAttributes(d, DefaultRootWindow(d), &attributes);
       },
       BadWindow, X_UnmapWindow},
      {"accepted", [](Display* d, XID) { XMapWindow(d, DefaultRootWindow(d)); }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X11ErrorTrap trap(display());
    c.request(display(), unusedId());
    auto error = trap.check();
    if (c.errorCode == 0) {
      EXPECT_FALSE(error);
      EXPECT_FALSE(trap.failed());
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCode, c.errorCode);
    EXPECT_EQ(error->requestCode, c.requestCode);
    EXPECT_NE(error->description.find(c.errorCode == BadWindow ? "BadWindow" : "BadDrawable"),
              std::string::npos)
        << error->description;
    EXPECT_TRUE(trap.failed());
  }
  EXPECT_TRUE(logged().empty());
}

TEST_F(X11ErrorTrapTest, AnErrorNoTrapCoversIsLoggedAndTheProcessCarriesOn) {
  XMapWindow(display(), unusedId());
  XFlush(display());
  {
    // Set after the refused request: the error is not this trap's, even though it arrives
    // while the trap waits.
    X11ErrorTrap trap(display());
    XMapWindow(display(), DefaultRootWindow(display()));
    EXPECT_FALSE(trap.check());
  }
  XMapWindow(display(), unusedId());
  XSync(display(), False);
  auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("X error 3 from request 8"), std::string::npos) << lines[0];
}

TEST_F(X11ErrorTrapTest, AnotherConnectionsErrorIsNotThisTrapsOwn) {
  auto other = openXDisplay();
  ASSERT_TRUE(other);
  X11ErrorTrap trap(display());
  X11ErrorTrap otherTrap(other.get());
  XMapWindow(other.get(), XAllocID(other.get()));
  XSync(other.get(), False);
  EXPECT_FALSE(trap.check());
  EXPECT_TRUE(otherTrap.failed());
}

TEST_F(X11ErrorTrapTest, AnInnerTrapClaimsItsOwnRequestsAndTheOuterOneTheRest) {
  X11ErrorTrap outer(display());
  XUnmapWindow(display(), unusedId());
  {
    X11ErrorTrap inner(display());
    XMapWindow(display(), unusedId());
    auto error = inner.check();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->requestCode, X_MapWindow);
  }
  auto error = outer.check();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->requestCode, X_UnmapWindow);
}

// Capture and input use their connections on threads of their own at the same time.
TEST_F(X11ErrorTrapTest, TrapsOnConnectionsOfSeveralThreadsSeeTheirOwnErrors) {
  constexpr int kRounds = 200;
  auto run = [](int requestCode, int& matched) {
    auto connection = openXDisplay();
    if (!connection) return;
    Display* d = connection.get();
    for (int i = 0; i < kRounds; ++i) {
      X11ErrorTrap trap(d);
      if (requestCode == X_MapWindow) {
        XMapWindow(d, XAllocID(d));
      } else {
        XUnmapWindow(d, XAllocID(d));
      }
      auto error = trap.check();
      if (error && error->requestCode == requestCode) ++matched;
    }
  };
  int mapped = 0;
  int unmapped = 0;
  std::thread first(run, X_MapWindow, std::ref(mapped));
  std::thread second(run, X_UnmapWindow, std::ref(unmapped));
  first.join();
  second.join();
  EXPECT_EQ(mapped, kRounds);
  EXPECT_EQ(unmapped, kRounds);
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace ombrel
