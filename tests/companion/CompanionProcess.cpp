/*
 * Runs the companion binary through a ChildProcess and turns its output lines into JSON. Most
 * methods pass straight through; `run` covers a whole command in one call, while waitServing lets
 * a test play the other side in the same thread as the companion runs.
 */
#include "CompanionProcess.h"

#include <csignal>

namespace ombrel::test {

CompanionProcess::CompanionProcess(const std::vector<std::string>& args)
    : process_({
          .program = OMBREL_COMPANION_BINARY,
          .arguments = args,
          .stopSignal = SIGKILL,
          .stopGrace = std::chrono::seconds(0),
      }) {}

CompanionProcess::~CompanionProcess() = default;

int CompanionProcess::run(const std::vector<std::string>& args, std::vector<Json>* lines) {
  CompanionProcess process(args);
  process.closeInput();
  int status = process.wait();
  // The process can end before its last output has been collected; without this wait, `lines`
  // could come back short.
  process.process_.waitForOutputEnd();
  if (lines) *lines = process.lines();
  return status;
}

void CompanionProcess::write(const std::string& text) {
  process_.write(text);
}

void CompanionProcess::closeInput() {
  process_.closeInput();
}

std::optional<int> CompanionProcess::poll() {
  return process_.poll();
}

int CompanionProcess::wait(std::chrono::seconds deadline) {
  return process_.wait(deadline);
}

int CompanionProcess::waitServing(ManualMainQueue& queue, std::chrono::seconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  // The queue's wait wakes for its own tasks only: it is asked again in short turns.
  while (!poll() && std::chrono::steady_clock::now() < until) {
    queue.waitUntil([&] { return poll().has_value(); }, std::chrono::milliseconds(50));
  }
  // Returns the status if the process has ended; otherwise the zero deadline kills it at once and
  // gives -1.
  return wait(std::chrono::seconds(0));
}

std::vector<Json> CompanionProcess::lines() const {
  std::vector<Json> lines;
  for (const auto& line : process_.lines()) {
    auto json = JsonCoding::parse(line);
    lines.push_back(json ? *json : Json(line));
  }
  return lines;
}

std::optional<Json> CompanionProcess::event(const std::string& name) const {
  for (const auto& line : lines()) {
    // Lines kept as plain strings have no members, so they are passed over first.
    if (line.is_object() && line.value("event", "") == name) return line;
  }
  return std::nullopt;
}

}  // namespace ombrel::test
