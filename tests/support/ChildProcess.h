// A program run as a separate process by a test or benchmark: its standard output collected line
// by line on a thread of its own (or sent to a file), standard error into a file, standard input
// as a pipe, extra environment entries on top of the test's own. Stopped (and always reaped) if
// still running when the owner lets go of it; optionally also when the test process dies.
// Used from the thread that made it; the collected lines may be read from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel::test {

class ChildProcess {
 public:
  enum class Input { pipe, inherit, none };
  enum class Output { lines, inherit, none, file };

  struct Options {
    // A path, or a bare name looked up in PATH.
    std::string program;
    std::vector<std::string> arguments = {};
    // "NAME=value" entries that replace or add to the environment.
    std::vector<std::string> environment = {};
    // Empty: standard error is the test's own (or standard output's, with errorToOutput).
    std::filesystem::path errorLog = {};
    // Entries of the test's environment whose names begin with one of these are left out.
    std::vector<std::string> removedEnvironment = {};
    Input input = Input::pipe;
    Output output = Output::lines;
    // For Output::file.
    std::filesystem::path outputFile = {};
    bool errorToOutput = false;
    // Log files are appended to unless this asks for them to be emptied first.
    bool truncateLogs = false;
    // Called on the reader thread with each line of Output::lines as it arrives.
    std::function<void(const std::string&)> onLine = {};
    std::filesystem::path workingDirectory = {};
    // Runs as this user and group (a test running as root starting a server that refuses root).
    std::optional<std::pair<uid_t, gid_t>> user = {};
    // A group of its own, so that signal() and stop() reach the helpers it starts too.
    bool ownProcessGroup = false;
    // Sent to it when the thread that started it ends, the test process killed included.
    int parentDeathSignal = 0;
    // How stop() and the destructor end it: this signal, then SIGKILL after the grace period.
    int stopSignal = SIGTERM;
    std::chrono::milliseconds stopGrace = std::chrono::seconds(10);
  };

  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  struct Outcome {
    int status = -1;
    std::vector<std::string> lines;
  };
  // Runs to its end with no input; status -1 when it had to be killed at the deadline.
  [[nodiscard]] static Outcome run(Options options,
                                   std::chrono::seconds deadline = std::chrono::seconds(90));

  [[nodiscard]] pid_t pid() const { return pid_; }
  // False when not all of it could be written (the input is closed, or the process gone).
  bool write(const std::string& text);
  void closeInput();
  // To the process (to its group with ownProcessGroup) while it has not been reaped.
  void signal(int number) const;
  // The exit status once it has ended (-1 for a death by signal); nothing while it runs.
  [[nodiscard]] std::optional<int> poll();
  // Waits for the end; nothing when the deadline passes first (it is left running).
  std::optional<int> waitForExit(std::chrono::milliseconds deadline);
  // Waits for the end; -1 after killing it when the deadline passes first.
  int wait(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Ends it as the options say and reaps it; its exit status (-1 for a death by signal).
  int stop();

  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] std::string output() const;
  // Waits until some line satisfies `match` (lines from `from` on) and returns its index.
  std::optional<std::size_t> waitForLine(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds deadline, std::size_t from = 0);
  // The first JSON line from `from` on whose "event" member is `name`, waited for.
  std::optional<Json> waitForEvent(const std::string& name, std::chrono::milliseconds deadline,
                                   std::size_t from = 0);
  // Waits until standard output has ended (the process and whatever inherited it are gone).
  void waitForOutputEnd();

 private:
  void kill(int number) const;
  void reapAfterKill();

  Options options_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  // Wakes line waiters as each line arrives, so that a benchmark's timing is the line's own.
  std::condition_variable lineArrived_;
  std::vector<std::string> lines_;
  bool outputEnded_ = false;
};

// The "event" member of a JSON line, or empty.
[[nodiscard]] std::string eventOf(const std::string& line);
[[nodiscard]] std::optional<Json> parseLine(const std::string& line);

}  // namespace ombrel::test
