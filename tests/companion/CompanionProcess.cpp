/*
 * Runs the companion binary with its standard input and output on two pipes and collects what it
 * prints while the test goes on. The constructor spawns it and starts a reader thread, which
 * stores finished lines under the mutex that lines() and event() also take. The exit status can be
 * reaped only once, so it is kept in status_, which is looked at before the pid is used again. The
 * reader stops when the output pipe ends, so it is joined only after the child has ended or been
 * killed.
 */
#include "CompanionProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace ombrel::test {

CompanionProcess::CompanionProcess(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // A child that kept the write end of its own input would never see end of file after
  // closeInput().
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv{const_cast<char*>(OMBREL_COMPANION_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int spawned =
      posix_spawn(&pid_, OMBREL_COMPANION_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies of the child's ends must go too: read() on output_ reports the end only
  // once nobody holds the write end.
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (spawned != 0) throw std::runtime_error("cannot start ombrel-companion");
  reader_ = std::thread([this] {
    std::string pending;
    char buffer[4096];
    for (;;) {
      auto n = read(output_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      // One read may stop mid-line or bring several lines: "a\nb" stores a and leaves b pending
      // until its newline comes.
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        auto line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        auto json = JsonCoding::parse(line);
        std::lock_guard lock(mutex_);
        lines_.push_back(json ? *json : Json(line));
      }
    }
  });
}

CompanionProcess::~CompanionProcess() {
  // The kill comes before the join below, because the reader stays blocked in read() while the
  // child keeps its output open.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  closeInput();
  if (reader_.joinable()) reader_.join();
  if (output_ >= 0) close(output_);
}

int CompanionProcess::run(const std::vector<std::string>& args, std::vector<Json>* lines) {
  CompanionProcess process(args);
  process.closeInput();
  int status = process.wait();
  // The exit may be noticed before the reader has emptied the pipe, so lines() is asked only after
  // the join.
  if (process.reader_.joinable()) process.reader_.join();
  if (lines) *lines = process.lines();
  return status;
}

void CompanionProcess::write(const std::string& text) {
  if (input_ < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(input_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void CompanionProcess::closeInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

std::optional<int> CompanionProcess::poll() {
  if (status_) return status_;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // Stored at once, since waitpid reports a child's end only once. exit(3) gives 3, a death by
    // signal gives -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return status_;
}

int CompanionProcess::wait(std::chrono::seconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!poll() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asked once more, so that a child that ended during the last sleep keeps its real status.
  if (!poll()) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = -1;
  }
  return *status_;
}

int CompanionProcess::waitServing(ManualMainQueue& queue, std::chrono::seconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  // The queue's wait wakes for its own tasks only: it is asked again in short turns.
  while (!poll() && std::chrono::steady_clock::now() < until) {
    queue.waitUntil([&] { return poll().has_value(); }, std::chrono::milliseconds(50));
  }
  // With no time left to wait, this returns the stored status or kills the child.
  return wait(std::chrono::seconds(0));
}

std::vector<Json> CompanionProcess::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<Json> CompanionProcess::event(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    if (line.is_object() && line.value("event", "") == name) return line;
  }
  return std::nullopt;
}

}  // namespace ombrel::test
