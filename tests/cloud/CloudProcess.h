// A real ombrel-cloud for one test: spawned on a free loopback port with a temporary data folder
// (optionally over TLS with a test CA made by the openssl command), stopped when the test ends.
// Its log goes to a file the test can read. Also blocking helpers for requests and test control.
#pragma once

#include <cstdint>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TovrandKit/Cloud/HttpSession.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel::test {

class ChildProcess;

// A certificate authority and server certificates made for one test run.
struct TestCA {
  std::filesystem::path folder;
  std::filesystem::path caFile;
  // Makes a key and a certificate for `names` (DNS:... and IP:... entries).
  [[nodiscard]] std::pair<std::filesystem::path, std::filesystem::path> issue(
      const std::string& name, const std::string& subjectAltNames) const;
  [[nodiscard]] static TestCA create(const std::filesystem::path& folder);
};

class CloudProcess {
 public:
  struct Options {
    bool dev = true;
    bool testControl = true;
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls;  // cert, key
    std::vector<std::string> extraArguments;
    // NAME=VALUE entries added to its environment.
    std::vector<std::string> environment;
    // Empty: a fresh folder of its own. Given: kept when the process stops (restart tests).
    std::filesystem::path dataFolder;
  };

  static std::unique_ptr<CloudProcess> start(Options options);
  static std::unique_ptr<CloudProcess> start() { return start(Options{}); }
  ~CloudProcess();
  CloudProcess(const CloudProcess&) = delete;
  CloudProcess& operator=(const CloudProcess&) = delete;

  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string log() const;
  [[nodiscard]] const std::filesystem::path& dataFolder() const { return dataFolder_; }

  // Blocking request on a private session; the path may carry a query.
  HttpResult request(const std::string& method, const std::string& path,
                     const std::optional<std::string>& body = std::nullopt,
                     const std::optional<std::string>& bearer = std::nullopt) const;
  // As request(), with these header fields as given (Host and Content-Type included).
  HttpResult requestWith(const std::string& method, const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::optional<std::string>& body = std::nullopt) const;
  // POST /_test/<what>; true when the service answered 204.
  bool control(const std::string& what, const std::string& body = {}) const;
  [[nodiscard]] Json stats() const;
  [[nodiscard]] int requestCount(const std::string& methodAndPath) const;

 private:
  CloudProcess() = default;
  pid_t pid_ = -1;
  std::string url_;
  std::filesystem::path folder_;
  std::filesystem::path dataFolder_;
  bool ownsData_ = true;
  std::shared_ptr<HttpSession> session_;
  std::unique_ptr<ChildProcess> process_;
};

// A unique scratch folder under the temp directory, removed by the caller.
[[nodiscard]] std::filesystem::path makeScratchFolder(const std::string& prefix);

// Standard base64 of a well-formed (not necessarily valid) uncompressed P-256 point.
[[nodiscard]] std::string fakePublicKey(char fill = 'k');

// Raw loopback connections, for tests and benchmarks that play a client the service must resist.
[[nodiscard]] std::uint16_t portOf(const std::string& url);
// A TCP connection to the loopback `port` from `source`, one of the machine's 127/8 addresses;
// -1 when it cannot be made.
[[nodiscard]] int connectFrom(std::uint16_t port, const std::string& source = "127.0.0.1");
// A loopback TCP port nothing listens on at the moment of asking.
[[nodiscard]] std::uint16_t freePort();
// Whether something accepts on the loopback `port`, asked every 50 ms for up to `bound`.
[[nodiscard]] bool waitForPort(std::uint16_t port, std::chrono::milliseconds bound = std::chrono::seconds(15));
// A program on PATH or in the system folders (nats-server, haproxy); empty when not installed.
[[nodiscard]] std::filesystem::path findProgram(const std::string& name);
// A server started for a test or benchmark (`args` with its program first), its output in `log`;
// stopped with SIGTERM when dropped.
[[nodiscard]] std::unique_ptr<ChildProcess> startServer(std::vector<std::string> args,
                                                        const std::filesystem::path& log);
// A signaling socket opened by hand that then neither reads nor answers anything; -1 on failure.
[[nodiscard]] int openSilentSocket(const std::string& url, const std::string& deviceId,
                                   const std::string& token);

}  // namespace ombrel::test
