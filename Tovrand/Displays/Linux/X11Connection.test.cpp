// Connections opened, used and closed on several threads at once, as capture, its control thread
// and the main thread do when sessions start and stop quickly. The extension libraries keep
// process-wide lists of per-connection data; a crash or a sanitizer report here is a heap that a
// reconnecting phone could corrupt.
#include "Tovrand/Displays/Linux/X11Connection.h"

// gtest first: Xlib's macros (None, Bool) would break its declarations.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TovrandKit/Testing/RequiredServices.h"

namespace ombrel {
namespace {

// What the capture, input, display list and keep-awake code ask of a connection of their own.
bool useEveryExtension(Display* x) {
  int event = 0, error = 0, major = 2, minor = 0;
  bool ok = XIQueryVersion(x, &major, &minor) == Success;
  ok = XShmQueryExtension(x) && ok;
  ok = XDamageQueryExtension(x, &event, &error) && ok;
  ok = XFixesQueryExtension(x, &event, &error) && ok;
  ok = XRRQueryExtension(x, &event, &error) && ok;
  ok = XTestQueryExtension(x, &event, &error, &major, &minor) && ok;
  ok = XScreenSaverQueryExtension(x, &event, &error) && ok;
  return ok;
}

TEST(X11Connection, ConnectionsComeAndGoOnSeveralThreadsWithoutHarmingEachOther) {
  OMBREL_NEEDS_DISPLAY();
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < kRounds; ++i) {
        auto connection = openXDisplay();
        if (!connection || !useEveryExtension(connection.get())) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ombrel
