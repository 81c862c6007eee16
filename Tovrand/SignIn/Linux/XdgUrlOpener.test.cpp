/*
 * Puts a shell script named xdg-open first on PATH and checks how the opener starts it. Script and
 * test talk through files beside the script: it writes its process id and arguments, waits for a
 * release file, then writes a done file. That shows what was passed and that open() returned while
 * the program was still running.
 */
#include "Tovrand/SignIn/Linux/XdgUrlOpener.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "TovrandKit/Testing/ScopedEnvironment.h"

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// Waits for a file a child process writes; the limit only keeps a broken run from hanging.
bool waitForFile(const fs::path& path) {
  // 3000 turns of 10 ms give up after about 30 seconds.
  for (int i = 0; i < 3000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class XdgUrlOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder.
    folder_ = fs::temp_directory_path() / ("ombrel-opener-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // Records its arguments, then stays until released, as a browser started in the
    // foreground would.
    std::ofstream(folder_ / "xdg-open") << "#!/bin/sh\n"
                                           "printf '%s\\n' \"$$\" > \"$0.pid\"\n"
                                           "printf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\"\n"
                                           "/bin/mv \"$0.tmp\" \"$0.args\"\n"
                                           "n=0\n"
                                           "while [ ! -e \"$0.release\" ] && [ $n -lt 600 ]; do\n"
                                           "  /bin/sleep 0.1; n=$((n + 1))\n"
                                           "done\n"
                                           ": > \"$0.done\"\n";
    // The PATH search needs the file to be executable.
    fs::permissions(folder_ / "xdg-open", fs::perms::owner_all);
    environment_.set("PATH", folder_.string() + ":/usr/bin:/bin");
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
  ScopedEnvironment environment_;
};

TEST_F(XdgUrlOpenerTest, PassesTheURLAsTheOnlyArgumentWithoutAShellAndDoesNotWait) {
  // Full of characters a shell would expand, split on or run; they must arrive unchanged.
  std::string url = "http://127.0.0.1:9/a?b=1&c=$(touch pwned)`id`;x y|z'\"*";
  ASSERT_TRUE(makeSystemUrlOpener()->open(url));
  ASSERT_TRUE(waitForFile(folder_ / "xdg-open.args"));
  EXPECT_FALSE(fs::exists(folder_ / "xdg-open.done")) << "open() waited for the opener to end";
  // Complete once it exists: the script writes a temporary file and renames it.
  std::ifstream in(folder_ / "xdg-open.args");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "1\n" + url + "\n");

  std::ofstream(folder_ / "xdg-open.release").flush();
  EXPECT_TRUE(waitForFile(folder_ / "xdg-open.done"));
  // Started through an intermediate child: the opener is not ours to reap.
  pid_t pid = 0;
  std::ifstream(folder_ / "xdg-open.pid") >> pid;
  ASSERT_GT(pid, 0);
  // A running child of ours would give 0 here; -1 with ECHILD means it is not our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(XdgUrlOpenerTest, AProgramThatCannotStartIsReported) {
  EXPECT_FALSE(XdgUrlOpener("ombrel-no-such-opener").open("http://127.0.0.1:9/"));
  fs::create_directories(folder_ / "empty");
  // Replaces the whole PATH, so an xdg-open installed on the machine is not found either.
  environment_.set("PATH", (folder_ / "empty").string());
  EXPECT_FALSE(makeSystemUrlOpener()->open("http://127.0.0.1:9/"));
}

}  // namespace
}  // namespace ombrel
