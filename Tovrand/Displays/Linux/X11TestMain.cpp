// The main of test programs that open X displays: Xlib must be ready for threads, and its
// default error handler replaced, before GoogleTest starts anything.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

#include "Tovrand/Displays/Linux/X11Connection.h"

namespace {

std::ptrdiff_t threadCount() {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/self/task", error);
  return error ? 0 : std::distance(tasks, std::filesystem::directory_iterator{});
}

// Sessions leave GLib and GStreamer pool threads that end on their own a little later. The leak
// checker stops every thread at exit and fails when one ends under it, so let them end first.
void letPoolThreadsEnd() {
  g_thread_pool_stop_unused_threads();
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto count = threadCount();
  auto steadySince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    g_thread_pool_stop_unused_threads();
    auto now = threadCount();
    if (now != count) {
      count = now;
      steadySince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - steadySince >= 500ms) {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ombrel::initializeXlib();
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  letPoolThreadsEnd();
  return result;
}
