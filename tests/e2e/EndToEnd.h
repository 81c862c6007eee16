// The three processes of an end-to-end run, each with private folders under one scratch folder:
// the headless host (driven through `ombrel ctl --json`), phones (`ombrel-companion`), and the X
// client the host's screen shows. Also a PNG reader for the companion's saved frames. Shared by
// the end-to-end tests and the end-to-end benchmark; blocking, for one test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel::test {

// Polls `condition` every 50 ms until it holds or `bound` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::seconds bound = std::chrono::seconds(60));

class HostProcess {
 public:
  // Settings point at `cloudURL` with ICE on loopback alone and the identity kept in files.
  HostProcess(std::filesystem::path folder, const std::string& cloudURL);
  ~HostProcess();

  void start();
  [[nodiscard]] ChildProcess& process() { return *process_; }
  [[nodiscard]] bool running();

  struct Answer {
    int status = -1;
    // Every JSON line of the answer, in order; the last is the verb's own.
    std::vector<Json> lines;
    [[nodiscard]] const Json& last() const;
  };
  // `ombrel ctl VERB ... --json`, to its end.
  Answer ctl(std::vector<std::string> arguments) const;
  [[nodiscard]] Json status() const;
  // Signs in through the developer page and waits until the host is online.
  [[nodiscard]] bool signIn(const std::string& email);
  [[nodiscard]] bool waitForSignaling(const std::string& state,
                                      std::chrono::seconds bound = std::chrono::seconds(60));
  [[nodiscard]] std::string deviceId() const;
  [[nodiscard]] std::string log() const;
  // `ombrel ctl pair` left running, and the link it printed.
  std::unique_ptr<ChildProcess> startPairing(std::string& link) const;

  [[nodiscard]] std::vector<std::string> environment() const;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<ChildProcess> process_;
};

class PhoneProcess {
 public:
  PhoneProcess(std::filesystem::path folder, std::string cloudURL);

  [[nodiscard]] ChildProcess::Options command(std::vector<std::string> arguments) const;
  ChildProcess::Outcome run(std::vector<std::string> arguments) const;
  std::unique_ptr<ChildProcess> start(std::vector<std::string> arguments) const;
  [[nodiscard]] bool signIn(const std::string& email, const std::string& name) const;
  // `connect --loopback-only --json` with more arguments, left running.
  std::unique_ptr<ChildProcess> connect(std::vector<std::string> arguments = {}) const;
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::string cloudURL_;
};

// Pairs `phone` with `host`, answering the host's question with `answer` ("approve" or "deny").
// The phone's pair outcome (its exit status and lines).
ChildProcess::Outcome pairThroughCtl(HostProcess& host, const PhoneProcess& phone,
                                     const std::string& answer);

class XClientProcess {
 public:
  // With `animateMillis`, the middle square changes shade that often (with `scroll`, the whole
  // screen moves instead).
  explicit XClientProcess(int animateMillis = 0, bool scroll = false);
  [[nodiscard]] bool ready();
  [[nodiscard]] ChildProcess& process() { return *process_; }
  // Lines from `from` on that start with `prefix` ("motion ", "press ", "text ").
  [[nodiscard]] std::vector<std::string> linesStarting(const std::string& prefix,
                                                       std::size_t from = 0) const;
  // Everything typed from line `from` on, joined.
  [[nodiscard]] std::string typed(std::size_t from = 0) const;

 private:
  std::unique_ptr<ChildProcess> process_;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  // The pixel at (x, y) as 0xRRGGBB.
  [[nodiscard]] std::uint32_t at(int x, int y) const;
};
[[nodiscard]] std::optional<Picture> readPNG(const std::filesystem::path& path);
// Whether two colours are within `tolerance` in each channel (video coding shifts them a little).
[[nodiscard]] bool near(std::uint32_t colour, std::uint32_t expected, int tolerance = 48);

}  // namespace ombrel::test
