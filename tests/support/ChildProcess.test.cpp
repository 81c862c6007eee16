#include "ChildProcess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "TovrandKit/Testing/ScopedEnvironment.h"

namespace ombrel::test {
namespace {

using namespace std::chrono_literals;

ChildProcess::Options shell(const std::string& script) {
  return {.program = "sh", .arguments = {"-c", script}};
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gone or a zombie: either way it runs no more.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Reaped: no zombie is left for anyone to wait for.
bool reaped(pid_t pid) {
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_ = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-child-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(pattern);
  }();
};

TEST_F(ChildProcessTest, RunCollectsTheLinesAndTheExitStatus) {
  auto outcome = ChildProcess::run(shell("echo one; echo two; printf three; exit 3"));
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.lines, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(ChildProcessTest, TheEnvironmentIsTheTestsWithEntriesReplacedAddedAndLeftOut) {
  ScopedEnvironment environment;
  environment.set("OMBREL_CHILD_KEPT", "kept").set("OMBREL_CHILD_REPLACED", "old");
  environment.set("OMBREL_DROPPED_ONE", "x").set("OMBREL_DROPPED_TWO", "y");
  auto options = shell(
      "echo \"$OMBREL_CHILD_KEPT $OMBREL_CHILD_REPLACED $OMBREL_CHILD_ADDED "
      "${OMBREL_DROPPED_ONE-none} ${OMBREL_DROPPED_TWO-none}\"");
  options.environment = {"OMBREL_CHILD_REPLACED=new", "OMBREL_CHILD_ADDED=added"};
  options.removedEnvironment = {"OMBREL_DROPPED_"};
  auto outcome = ChildProcess::run(std::move(options));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.lines, (std::vector<std::string>{"kept new added none none"}));
}

TEST_F(ChildProcessTest, InputOutputAndErrorGoWhereTheOptionsSay) {
  struct Case {
    const char* name;
    ChildProcess::Output output;
    bool errorLog;
    bool errorToOutput;
    std::string outputFile;  // what the output file holds afterwards
    std::string errorFile;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"lines and an error log", ChildProcess::Output::lines, true, false, "", "err\n", {"out"}},
      {"a file", ChildProcess::Output::file, false, false, "out\n", "", {}},
      {"a file with the errors", ChildProcess::Output::file, false, true, "out\nerr\n", "", {}},
      {"a file and an error log", ChildProcess::Output::file, true, false, "out\n", "err\n", {}},
      {"nowhere", ChildProcess::Output::none, true, false, "", "err\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = shell("echo out; echo err >&2");
    options.output = c.output;
    options.outputFile = folder_ / "out.log";
    if (c.errorLog) options.errorLog = folder_ / "err.log";
    options.errorToOutput = c.errorToOutput;
    options.truncateLogs = true;
    auto outcome = ChildProcess::run(std::move(options));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.lines, c.lines);
    EXPECT_EQ(readFile(folder_ / "out.log"), c.outputFile);
    EXPECT_EQ(readFile(folder_ / "err.log"), c.errorFile);
    std::filesystem::remove(folder_ / "out.log");
    std::filesystem::remove(folder_ / "err.log");
  }
}

TEST_F(ChildProcessTest, LogsAreAppendedToUnlessEmptiedFirst) {
  std::ofstream(folder_ / "out.log") << "before\n";
  auto options = shell("echo after");
  options.output = ChildProcess::Output::file;
  options.outputFile = folder_ / "out.log";
  EXPECT_EQ(ChildProcess::run(options).status, 0);
  EXPECT_EQ(readFile(folder_ / "out.log"), "before\nafter\n");
  options.truncateLogs = true;
  EXPECT_EQ(ChildProcess::run(options).status, 0);
  EXPECT_EQ(readFile(folder_ / "out.log"), "after\n");
}

TEST_F(ChildProcessTest, WhatIsWrittenReachesItsInputAndItRunsInTheFolderAsked) {
  auto options = shell("read line; echo \"$line\"; pwd");
  options.workingDirectory = folder_;
  ChildProcess process(std::move(options));
  EXPECT_TRUE(process.write("hello\n"));
  process.closeInput();
  EXPECT_EQ(process.wait(), 0);
  process.waitForOutputEnd();
  EXPECT_EQ(process.lines(),
            (std::vector<std::string>{"hello", std::filesystem::canonical(folder_).string()}));
  EXPECT_FALSE(process.write("late\n"));
}

TEST_F(ChildProcessTest, AProgramThatCannotRunIsRefusedAtOnce) {
  EXPECT_THROW(ChildProcess({.program = "ombrel-no-such-program"}), std::runtime_error);
  EXPECT_THROW(ChildProcess({.program = (folder_ / "missing").string()}), std::runtime_error);
  auto options = shell("true");
  options.workingDirectory = folder_ / "missing";
  EXPECT_THROW(ChildProcess{std::move(options)}, std::runtime_error);
}

TEST_F(ChildProcessTest, ASignalEndsItAndItIsReaped) {
  ChildProcess process(shell("exec sleep 60"));
  const pid_t pid = process.pid();
  EXPECT_FALSE(process.poll());
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait(), -1);
  EXPECT_TRUE(reaped(pid));
}

TEST_F(ChildProcessTest, WaitingPastTheDeadlineKillsAndReapsIt) {
  ChildProcess process(shell("exec sleep 60"));
  const pid_t pid = process.pid();
  EXPECT_FALSE(process.waitForExit(50ms));
  EXPECT_TRUE(running(pid));
  EXPECT_EQ(process.wait(50ms), -1);
  EXPECT_TRUE(reaped(pid));
}

TEST_F(ChildProcessTest, StopAsksFirstAndKillsWhatDoesNotListen) {
  struct Case {
    const char* name;
    const char* script;
    int status;
  };
  const Case cases[] = {
      {"listens", "trap 'exit 7' TERM; while :; do sleep 0.05; done", 7},
      {"ignores", "trap '' TERM; while :; do sleep 0.05; done", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = shell(std::string("echo ready; ") + c.script);
    options.stopGrace = 500ms;
    ChildProcess process(std::move(options));
    ASSERT_TRUE(process.waitForLine([](const std::string& line) { return line == "ready"; }, 10s));
    const pid_t pid = process.pid();
    EXPECT_EQ(process.stop(), c.status);
    EXPECT_TRUE(reaped(pid));
  }
}

TEST_F(ChildProcessTest, TheDestructorLeavesNoProcessBehind) {
  pid_t pid = -1;
  {
    ChildProcess process(shell("exec sleep 60"));
    pid = process.pid();
  }
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(running(pid));
}

TEST_F(ChildProcessTest, AGroupOfItsOwnTakesItsHelpersAlong) {
  auto options = shell("sleep 60 & echo $!; wait");
  options.ownProcessGroup = true;
  ChildProcess process(std::move(options));
  auto line = process.waitForLine([](const std::string&) { return true; }, 10s);
  ASSERT_TRUE(line);
  const pid_t helper = std::stoi(process.lines()[*line]);
  EXPECT_TRUE(running(helper));
  process.signal(SIGKILL);
  EXPECT_EQ(process.wait(), -1);
  for (int i = 0; i < 500 && running(helper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(helper));
}

TEST_F(ChildProcessTest, TheParentDeathSignalEndsItWithTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> process;
  std::thread starter([&] {
    auto options = shell("exec sleep 60");
    options.parentDeathSignal = SIGTERM;
    process = std::make_unique<ChildProcess>(std::move(options));
  });
  starter.join();
  EXPECT_EQ(process->waitForExit(10s), -1);
}

TEST_F(ChildProcessTest, LinesAreHandedOverAsTheyArriveAndEventsFound) {
  std::mutex mutex;
  std::vector<std::string> seen;
  auto options = shell("echo '{\"event\":\"a\"}'; echo plain; echo '{\"event\":\"b\",\"n\":2}'");
  options.onLine = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    seen.push_back(line);
  };
  ChildProcess process(std::move(options));
  auto b = process.waitForEvent("b", 10s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value("n", 0), 2);
  EXPECT_FALSE(process.waitForEvent("a", 10s, 1));
  EXPECT_EQ(process.wait(), 0);
  process.waitForOutputEnd();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, process.lines());
  EXPECT_EQ(eventOf(seen[0]), "a");
  EXPECT_EQ(eventOf(seen[1]), "");
}

}  // namespace
}  // namespace ombrel::test
