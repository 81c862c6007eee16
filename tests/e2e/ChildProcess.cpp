/*
 * Runs a program with piped input and output, and lets the caller send text, wait for particular
 * lines and learn the exit status. The reader thread started by the constructor appends lines
 * under mutex_ and signals lineArrived_, on which waitForLine() and, through it, waitForEvent()
 * sleep. poll() reaps the child without blocking and keeps the result in status_; wait(), signal()
 * and the destructor rely on it so that a reaped pid is not used again. Output is complete only
 * when the reader has ended, which is why run() joins it before copying the lines.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace ombrel::test {

ChildProcess::ChildProcess(Options options) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children, which could otherwise hold a pipe open
  // and hide its end. The dup2 copies on 0 and 1 do not inherit the flag, so the child keeps just
  // those.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!options.errorLog.empty()) {
    // Opened for appending, so several runs can share one log.
    posix_spawn_file_actions_addopen(&actions, 2, options.errorLog.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  std::vector<std::string> arguments{options.program};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `arguments`, which must not change until the spawn is
  // done.
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // The name keeps its "=": PATH=/bin gives "PATH=", which an extra PATH=/x replaces but an
    // extra PATHEXT=y does not.
    auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& extra : options.environment) replaced = replaced || extra.starts_with(name);
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int spawned =
      posix_spawn(&pid_, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (spawned != 0) {
    // The destructor does not run when a constructor throws, so the pipe ends are closed here.
    close(input_);
    close(output_);
    throw std::runtime_error("cannot start " + options.program);
  }
  reader_ = std::thread([this] {
    std::string pending;
    char buffer[4096];
    for (;;) {
      auto n = read(output_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        {
          // The lock ends before the notification, so a woken waiter can take the mutex right
          // away.
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, nl));
        }
        lineArrived_.notify_all();
        pending.erase(0, nl + 1);
      }
    }
    {
      std::lock_guard lock(mutex_);
      // A last line without a newline still counts. It is added under the same lock as
      // outputEnded_, so whoever sees the flag also sees the line.
      if (!pending.empty()) lines_.push_back(pending);
      outputEnded_ = true;
    }
    lineArrived_.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  if (!poll() && pid_ > 0) {
    // Asked first: a host that is killed outright cannot give back the keys it bound in the
    // shared X server's keymap, and later tests would find them still bound.
    kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!poll() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Reached with a live child only when SIGTERM did not end it within ten seconds.
  if (!poll() && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  closeInput();
  // The pipe ends with the process (none of the programs run here leaves children behind).
  if (reader_.joinable()) reader_.join();
  if (output_ >= 0) close(output_);
}

ChildProcess::Outcome ChildProcess::run(Options options, std::chrono::seconds deadline) {
  ChildProcess process(std::move(options));
  // A program that reads its input meets end of file at once instead of waiting for text.
  process.closeInput();
  Outcome outcome;
  outcome.status = process.wait(deadline);
  // The output is complete once the reader has seen its end.
  if (process.reader_.joinable()) process.reader_.join();
  outcome.lines = process.lines();
  return outcome;
}

void ChildProcess::write(const std::string& text) {
  if (input_ < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe may accept only part of the text; the next turn goes on from `done`.
    auto n = ::write(input_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::closeInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void ChildProcess::signal(int number) const {
  // After the child is reaped its pid may be given to another process, so a known exit stops the
  // signal.
  if (pid_ > 0 && !status_) kill(pid_, number);
}

std::optional<int> ChildProcess::poll() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return status_;
}

int ChildProcess::wait(std::chrono::seconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!poll() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // This last look catches an exit during the final sleep; without it a finished child could be
  // reported as -1.
  if (!poll()) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = -1;
  }
  return *status_;
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string ChildProcess::output() const {
  std::string text;
  for (const auto& line : lines()) text += line + "\n";
  return text;
}

std::optional<std::size_t> ChildProcess::waitForLine(
    const std::function<bool(const std::string&)>& match, std::chrono::seconds deadline,
    std::size_t from) {
  auto until = std::chrono::steady_clock::now() + deadline;
  // The mutex is held while `match` runs, so `match` must not call lines() or output(), which lock
  // it too.
  std::unique_lock lock(mutex_);
  for (;;) {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (match(lines_[i])) return i;
    }
    // Lines already tried are skipped next time: from 2 with 5 lines goes on at 5, while from 8
    // stays at 8.
    from = std::max(from, lines_.size());
    // Checked after the scan, so even a zero deadline looks at the lines already there.
    if (outputEnded_ || std::chrono::steady_clock::now() >= until) return std::nullopt;
    // Bounded, so that a deadline passes even when no line comes.
    lineArrived_.wait_until(
        lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  }
}

std::optional<Json> ChildProcess::waitForEvent(const std::string& name,
                                               std::chrono::seconds deadline, std::size_t from) {
  auto index =
      waitForLine([&](const std::string& line) { return eventOf(line) == name; }, deadline, from);
  if (!index) return std::nullopt;
  // The index still holds after the lock was released, because lines are only ever appended.
  return parseLine(lines()[*index]);
}

std::optional<Json> parseLine(const std::string& line) {
  // Plain log lines are turned away before any parsing. A line with a blank before the brace is
  // turned away too.
  if (!line.starts_with('{')) return std::nullopt;
  auto json = JsonCoding::parse(line);
  if (!json || !json->is_object()) return std::nullopt;
  return *json;
}

std::string eventOf(const std::string& line) {
  auto json = parseLine(line);
  if (!json) return {};
  // Empty stands both for a line that is not a JSON object and for an object without the member.
  return json->value("event", "");
}

}  // namespace ombrel::test
