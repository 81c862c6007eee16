// The Wayland tests' client (ombrel-wayland-test-client) as a child process: started on the
// test session's compositor, waited for until it has shown its window, and its readings of the
// seat as lines.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ChildProcess.h"

namespace ombrel::testing {

class WaylandClient {
 public:
  // Null when it did not show its window in time.
  [[nodiscard]] static std::unique_ptr<WaylandClient> start();

  void send(const std::string& command) { process_.write(command + "\n"); }
  // The first line from `from` on that starts with `prefix`, waited for.
  std::optional<std::string> waitFor(const std::string& prefix, std::size_t from = 0,
                                     std::chrono::seconds deadline = std::chrono::seconds(10));
  // The first enter or motion reading from line `from` on, waited for.
  std::optional<std::pair<int, int>> waitForPointer(
      std::size_t from, std::chrono::seconds deadline = std::chrono::seconds(10));
  // Where the pointer is over the client's surface, by its last enter or motion line.
  [[nodiscard]] std::optional<std::pair<int, int>> pointer() const;
  [[nodiscard]] std::size_t lineCount() const { return process_.lines().size(); }
  [[nodiscard]] std::string output() const { return process_.output(); }

  explicit WaylandClient(test::ChildProcess::Options options) : process_(std::move(options)) {}

 private:
  test::ChildProcess process_;
};

}  // namespace ombrel::testing
