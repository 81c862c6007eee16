// A program run as a separate process by an end-to-end test or benchmark: its standard output
// collected line by line on a thread of its own, standard error into a file, standard input as a
// pipe, extra environment entries on top of the test's own. Killed if still running when the
// owner lets go of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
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
  struct Options {
    std::string program;
    std::vector<std::string> arguments = {};
    // "NAME=value" entries that replace or add to the environment.
    std::vector<std::string> environment = {};
    // Empty: standard error is the test's own.
    std::filesystem::path errorLog = {};
  };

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
  void write(const std::string& text);
  void closeInput();
  void signal(int number) const;
  // The exit status once it has ended (-1 for a death by signal); nothing while it runs.
  [[nodiscard]] std::optional<int> poll();
  // Waits for the end; -1 after killing it when the deadline passes first.
  int wait(std::chrono::seconds deadline = std::chrono::seconds(60));

  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] std::string output() const;
  // Waits until some line satisfies `match` (lines from `from` on) and returns its index.
  std::optional<std::size_t> waitForLine(const std::function<bool(const std::string&)>& match,
                                         std::chrono::seconds deadline, std::size_t from = 0);
  // The first JSON line from `from` on whose "event" member is `name`, waited for.
  std::optional<Json> waitForEvent(const std::string& name, std::chrono::seconds deadline,
                                   std::size_t from = 0);

 private:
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
