#include "ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>

extern char** environ;

namespace ombrel::test {
namespace {

// The file a bare program name runs, as execvp would find it; looked up before the fork, since
// the child may only make async-signal-safe calls.
std::string resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string folder(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    auto candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

int openLog(const std::filesystem::path& file, bool truncate) {
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND),
                0600);
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
  const std::string program = resolveProgram(options_.program);
  std::vector<std::string> arguments{options_.program};
  arguments.insert(arguments.end(), options_.arguments.begin(), options_.arguments.end());
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& extra : options_.environment) replaced = replaced || extra.starts_with(name);
    for (const auto& prefix : options_.removedEnvironment) {
      replaced = replaced || entry.starts_with(prefix);
    }
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), options_.environment.begin(), options_.environment.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child's ends of its standard streams (-1: the test's own), all opened here.
  int childIn = -1, childOut = -1, childErr = -1;
  auto closeAll = [&] {
    for (int* fd : {&childIn, &childOut, &childErr, &input_, &output_}) closeIfOpen(*fd);
  };
  auto cannot = [&](const std::string& what) {
    closeAll();
    return std::runtime_error("cannot start " + options_.program + ": " + what);
  };
  if (options_.input == Input::pipe) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw cannot("pipe failed");
    childIn = in[0];
    input_ = in[1];
  } else if (options_.input == Input::none) {
    childIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  switch (options_.output) {
    case Output::lines: {
      int out[2];
      if (::pipe2(out, O_CLOEXEC) != 0) throw cannot("pipe failed");
      output_ = out[0];
      childOut = out[1];
      break;
    }
    case Output::none:
      childOut = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      break;
    case Output::file:
      childOut = openLog(options_.outputFile, options_.truncateLogs);
      if (childOut < 0) throw cannot("cannot open " + options_.outputFile.string());
      break;
    case Output::inherit:
      break;
  }
  if (!options_.errorLog.empty()) {
    childErr = openLog(options_.errorLog, options_.truncateLogs);
    if (childErr < 0) throw cannot("cannot open " + options_.errorLog.string());
  }
  if (options_.user) {
    for (int fd : {options_.output == Output::file ? childOut : -1, childErr}) {
      if (fd >= 0 && ::fchown(fd, options_.user->first, options_.user->second) != 0) {
        throw cannot("cannot hand its log over");
      }
    }
  }
  // Tells the parent why exec failed; closed by a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw cannot("pipe failed");
  const std::string folder = options_.workingDirectory.string();
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the test binary has threads.
    auto fail = [&](int error) {
      ssize_t ignored = ::write(report[1], &error, sizeof error);
      (void)ignored;
      ::_exit(127);
    };
    if (options_.ownProcessGroup && ::setpgid(0, 0) != 0) fail(errno);
    if (childIn >= 0 && ::dup2(childIn, 0) < 0) fail(errno);
    if (childOut >= 0 && ::dup2(childOut, 1) < 0) fail(errno);
    if (childErr >= 0 && ::dup2(childErr, 2) < 0) fail(errno);
    if (options_.errorToOutput && childErr < 0 && ::dup2(1, 2) < 0) fail(errno);
    // Nothing else of the test binary's: a socket that a server held open would outlive the
    // test's own close.
    ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    if (options_.user) {
      gid_t group = options_.user->second;
      if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 ||
          ::setuid(options_.user->first) != 0) {
        fail(errno);
      }
    }
    // After the change of user, which would clear it.
    if (options_.parentDeathSignal != 0) {
      ::prctl(PR_SET_PDEATHSIG, options_.parentDeathSignal);
      if (::getppid() != parent) ::_exit(125);
    }
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) fail(errno);
    ::execve(program.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  const int forkError = errno;
  ::close(report[1]);
  for (int* fd : {&childIn, &childOut, &childErr}) closeIfOpen(*fd);
  if (pid_ < 0) {
    ::close(report[0]);
    pid_ = -1;
    errno = forkError;
    throw cannot("fork failed");
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    reapAfterKill();
    throw cannot(std::system_category().message(error));
  }

  if (output_ < 0) return;
  reader_ = std::thread([this] {
    std::string pending;
    char buffer[4096];
    for (;;) {
      auto n = ::read(output_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (options_.onLine) options_.onLine(line);
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(std::move(line));
        }
        lineArrived_.notify_all();
      }
    }
    if (!pending.empty() && options_.onLine) options_.onLine(pending);
    {
      std::lock_guard lock(mutex_);
      if (!pending.empty()) lines_.push_back(pending);
      outputEnded_ = true;
    }
    lineArrived_.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  stop();
  closeInput();
  // The pipe ends with the process and whatever it left behind holding it.
  if (reader_.joinable()) reader_.join();
  closeIfOpen(output_);
}

ChildProcess::Outcome ChildProcess::run(Options options, std::chrono::seconds deadline) {
  ChildProcess process(std::move(options));
  process.closeInput();
  Outcome outcome;
  outcome.status = process.wait(deadline);
  // The output is complete once the reader has seen its end.
  process.waitForOutputEnd();
  outcome.lines = process.lines();
  return outcome;
}

bool ChildProcess::write(const std::string& text) {
  if (input_ < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(input_, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::closeInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void ChildProcess::signal(int number) const {
  if (pid_ > 0 && !status_) kill(number);
}

void ChildProcess::kill(int number) const {
  ::kill(options_.ownProcessGroup ? -pid_ : pid_, number);
}

std::optional<int> ChildProcess::poll() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return status_;
}

void ChildProcess::reapAfterKill() {
  kill(SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!poll() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return poll();
}

int ChildProcess::wait(std::chrono::milliseconds deadline) {
  if (!waitForExit(deadline)) {
    reapAfterKill();
    status_ = -1;
  }
  return *status_;
}

int ChildProcess::stop() {
  if (pid_ <= 0) return -1;
  if (!poll()) {
    kill(options_.stopSignal);
    // In case a test left it stopped.
    kill(SIGCONT);
    if (!waitForExit(options_.stopGrace)) reapAfterKill();
  }
  return *status_;
}

void ChildProcess::waitForOutputEnd() {
  if (reader_.joinable()) reader_.join();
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
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds deadline,
    std::size_t from) {
  auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(mutex_);
  for (;;) {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (match(lines_[i])) return i;
    }
    from = std::max(from, lines_.size());
    if (outputEnded_ || std::chrono::steady_clock::now() >= until) return std::nullopt;
    // Bounded, so that a deadline passes even when no line comes.
    lineArrived_.wait_until(
        lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  }
}

std::optional<Json> ChildProcess::waitForEvent(const std::string& name,
                                               std::chrono::milliseconds deadline,
                                               std::size_t from) {
  auto index =
      waitForLine([&](const std::string& line) { return eventOf(line) == name; }, deadline, from);
  if (!index) return std::nullopt;
  return parseLine(lines()[*index]);
}

std::optional<Json> parseLine(const std::string& line) {
  if (!line.starts_with('{')) return std::nullopt;
  auto json = JsonCoding::parse(line);
  if (!json || !json->is_object()) return std::nullopt;
  return *json;
}

std::string eventOf(const std::string& line) {
  auto json = parseLine(line);
  if (!json) return {};
  return json->value("event", "");
}

}  // namespace ombrel::test
