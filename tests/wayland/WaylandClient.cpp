/*
 * Follows the test client's process through the text lines it prints: a wait hands a predicate to
 * the child process, gets back an index into its lines and reads the answer there. To wait for the
 * reaction to a command, take lineCount() before sending and pass it as `from`; otherwise an older
 * line may match at once. A wait that finds nothing gives nullopt, which start() turns into null.
 */
#include "tests/wayland/WaylandClient.h"

#include <cstdio>

namespace ombrel::testing {

std::unique_ptr<WaylandClient> WaylandClient::start() {
  auto client = std::make_unique<WaylandClient>(
      test::ChildProcess::Options{.program = OMBREL_WAYLAND_CLIENT});
  if (!client->waitFor("ready")) return nullptr;
  return client;
}

std::optional<std::string> WaylandClient::waitFor(const std::string& prefix, std::size_t from,
                                                  std::chrono::seconds deadline) {
  auto index = process_.waitForLine(
      [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, deadline, from);
  if (!index) return std::nullopt;
  return process_.lines().at(*index);
}

namespace {

std::optional<std::pair<int, int>> pointerReading(const std::string& line) {
  int x = 0;
  int y = 0;
  if (std::sscanf(line.c_str(), "enter %d %d", &x, &y) == 2 ||
      std::sscanf(line.c_str(), "motion %d %d", &x, &y) == 2) {
    return std::pair{x, y};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<int, int>> WaylandClient::waitForPointer(std::size_t from,
                                                                 std::chrono::seconds deadline) {
  auto index = process_.waitForLine(
      [](const std::string& line) { return pointerReading(line).has_value(); }, deadline, from);
  if (!index) return std::nullopt;
  return pointerReading(process_.lines().at(*index));
}

// Does not wait: it scans the lines so far and keeps the last reading, nullopt if there is none.
std::optional<std::pair<int, int>> WaylandClient::pointer() const {
  std::optional<std::pair<int, int>> at;
  for (const auto& line : process_.lines()) {
    if (auto reading = pointerReading(line)) at = reading;
  }
  return at;
}

}  // namespace ombrel::testing
