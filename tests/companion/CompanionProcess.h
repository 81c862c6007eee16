// ombrel-companion run as a separate process for one test: its standard output collected line by
// line (decoded as JSON when the verb runs with --json), standard input as a pipe the test may
// write to, and its exit status. Killed if still running when the test lets go of it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"

namespace ombrel::test {

class CompanionProcess {
 public:
  explicit CompanionProcess(const std::vector<std::string>& args);
  ~CompanionProcess();
  CompanionProcess(const CompanionProcess&) = delete;
  CompanionProcess& operator=(const CompanionProcess&) = delete;

  // Runs to its end and returns the exit status (-1 when it had to be killed).
  [[nodiscard]] static int run(const std::vector<std::string>& args,
                               std::vector<Json>* lines = nullptr);

  void write(const std::string& text);
  void closeInput();
  // The exit status once it has ended; nothing while it runs.
  [[nodiscard]] std::optional<int> poll();
  // Waits for the end; -1 after killing it when the deadline passes first.
  int wait(std::chrono::seconds deadline = std::chrono::seconds(60));
  // Waits for the end while running `queue`'s tasks, so the test's side of the exchange goes on;
  // -1 after killing it when the deadline passes first.
  int waitServing(ManualMainQueue& queue, std::chrono::seconds deadline = std::chrono::seconds(90));
  // Standard output so far, one entry per line; lines that are not JSON are kept as strings.
  [[nodiscard]] std::vector<Json> lines() const;
  // The first line whose "event" member is `event`.
  [[nodiscard]] std::optional<Json> event(const std::string& name) const;

 private:
  ChildProcess process_;
};

}  // namespace ombrel::test
