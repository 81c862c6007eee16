/*
 * Runs the ombrel-cloud binary as a child process for tests and talks to it over HTTP. Starting it
 * creates a scratch folder, launches the program on a port the system picks, and reads the URL
 * from its first output line; requests, counters and log reads then use that URL and folder until
 * the destructor stops the child and cleans up. Beside this stand helpers for test certificates,
 * ports and raw loopback sockets. Failures during setup throw, while the socket helpers report
 * them by their return value.
 */
#include "CloudProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ChildProcess.h"
#include "TovrandKit/Runtime/Base64.h"

namespace ombrel::test {
namespace {

// Goes through the shell, so callers must quote their paths. The command's output is discarded;
// the exception carries just the command, which can be run by hand to see the reason.
void runOrThrow(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

}  // namespace

// mkdtemp creates the folder and writes the unique name over the X's in the string itself, so
// "pattern" is the real path afterwards.
std::filesystem::path makeScratchFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The first byte is fixed and "fill" sets the other 64, so different fills give different keys,
// while the same fill gives the same key again.
std::string fakePublicKey(char fill) {
  Bytes key(65, static_cast<std::uint8_t>(fill));
  key[0] = 0x04;
  return Base64::encode(key);
}

TestCA TestCA::create(const std::filesystem::path& folder) {
  TestCA ca{folder, folder / "ca.pem"};
  // Must come before openssl runs, which writes into the folder but does not create it. The CA's
  // key stays there as ca.key for issue() to sign with.
  std::filesystem::create_directories(folder);
  runOrThrow(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj '/CN=Ombrel Test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign -keyout '" +
      (folder / "ca.key").string() + "' -out '" + ca.caFile.string() + "'");
  return ca;
}

// Makes a key and a request, then has the CA sign it. The result is certificate first, key second,
// the order in which start() passes them on. Names must differ within one CA, or the files of the
// earlier certificate are overwritten.
std::pair<std::filesystem::path, std::filesystem::path> TestCA::issue(
    const std::string& name, const std::string& subjectAltNames) const {
  auto key = folder / (name + ".key");
  auto csr = folder / (name + ".csr");
  auto cert = folder / (name + ".pem");
  auto ext = folder / (name + ".ext");
  // The alternative names are given at signing through this file. The temporary stream closes at
  // the end of the statement, before openssl reads it.
  std::ofstream(ext) << "subjectAltName=" << subjectAltNames << "\n"
                     << "extendedKeyUsage=serverAuth\n";
  runOrThrow("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + name +
             "' -keyout '" + key.string() + "' -out '" + csr.string() + "'");
  runOrThrow("openssl x509 -req -days 2 -in '" + csr.string() + "' -CA '" + caFile.string() +
             "' -CAkey '" + (folder / "ca.key").string() + "' -CAcreateserial -extfile '" +
             ext.string() + "' -out '" + cert.string() + "'");
  return {cert, key};
}

// Returns only once the service has said where it listens. If anything here throws, destroying p
// stops the child and removes the scratch folder.
std::unique_ptr<CloudProcess> CloudProcess::start(Options options) {
  std::unique_ptr<CloudProcess> p(new CloudProcess());
  p->folder_ = makeScratchFolder("ombrel-cloud-test");
  // A data folder given by the caller is the caller's to keep, so that a later service can start
  // on the same data; the destructor looks at this flag.
  p->ownsData_ = options.dataFolder.empty();
  p->dataFolder_ = p->ownsData_ ? p->folder_ / "data" : options.dataFolder;

  // A benchmark may compare another build of the service with this one.
  const char* binary = std::getenv("OMBREL_CLOUD_BINARY");
  // An unset or empty variable falls back to the path built in. Port 0 lets the system choose, so
  // that tests can run side by side.
  std::vector<std::string> args{binary && *binary ? binary : OMBREL_CLOUD_BINARY,
                                "--listen", "127.0.0.1:0", "--data",
                                p->dataFolder_.string()};
  if (options.dev) args.emplace_back("--dev");
  if (options.testControl) args.emplace_back("--test-control");
  if (options.tls) {
    args.insert(args.end(), {"--tls-cert", options.tls->first.string(), "--tls-key",
                             options.tls->second.string()});
  }
  args.insert(args.end(), options.extraArguments.begin(), options.extraArguments.end());
  std::vector<std::string> environment{"OMBREL_LOG_STDERR=1", "OMBREL_LOG_LEVEL=info"};
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  p->process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      .program = args.front(),
      .arguments = {args.begin() + 1, args.end()},
      .environment = std::move(environment),
      .errorLog = p->folder_ / "cloud.log",
      .removedEnvironment = {"OMBREL_LOG_"},
      .input = ChildProcess::Input::inherit,
      .truncateLogs = true,
      // The service drains its connections first; that may take a while under load.
      .stopGrace = std::chrono::seconds(60),
  });
  p->pid_ = p->process_->pid();

  // The first line names the URL it listens on.
  p->process_->waitForLine([](const std::string&) { return true; }, std::chrono::seconds(15));
  // The wait above may also end without a line, after its 15 seconds, hence the check for an empty
  // list.
  auto lines = p->process_->lines();
  std::string line = lines.empty() ? std::string() : lines.front();
  auto marker = line.find("listening on ");
  if (marker == std::string::npos) {
    throw std::runtime_error("ombrel-cloud did not start: " + p->log());
  }
  // 13 is the length of "listening on " with its final space, so the URL is what remains of the
  // line.
  p->url_ = line.substr(marker + 13);
  p->session_ = HttpSession::create();
  return p;
}

CloudProcess::~CloudProcess() {
  // The child goes first: it may still be writing its log and data while it shuts down.
  process_.reset();
  std::error_code ec;
  // In both branches only folder_ is deleted, never the caller's data folder. The error_code
  // overloads keep a failed removal from throwing out of a destructor.
  if (!ownsData_) {
    for (auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
    std::filesystem::remove(folder_, ec);
  } else {
    std::filesystem::remove_all(folder_, ec);
  }
}

// Reads the file anew at each call, so a test sees what has been written so far; without a file
// the result is empty.
std::string CloudProcess::log() const {
  std::ifstream in(folder_ / "cloud.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Turns the asynchronous session into a blocking call. A transport failure comes back as a result
// without a value, so callers test it before using the reply.
HttpResult CloudProcess::request(const std::string& method, const std::string& path,
                                 const std::optional<std::string>& body,
                                 const std::optional<std::string>& bearer) const {
  HttpRequest request;
  request.method = method;
  request.url = url_ + path;
  request.body = body;
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  std::promise<HttpResult> promise;
  auto future = promise.get_future();
  // The callback refers to a local promise. That holds because get() below does not return before
  // the callback has set the value.
  session_->perform(std::move(request),
                    [&promise](HttpResult result) { promise.set_value(std::move(result)); });
  return future.get();
}

// Sends exactly the headers given: unlike request(), it adds no content type and no authorization.
HttpResult CloudProcess::requestWith(
    const std::string& method, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& headers,
    const std::optional<std::string>& body) const {
  HttpRequest request;
  request.method = method;
  request.url = url_ + path;
  request.body = body;
  request.headers = headers;
  std::promise<HttpResult> promise;
  auto future = promise.get_future();
  session_->perform(std::move(request),
                    [&promise](HttpResult result) { promise.set_value(std::move(result)); });
  return future.get();
}

// Only 204 counts as done; a missing reply and any other status are both false.
bool CloudProcess::control(const std::string& what, const std::string& body) const {
  auto result = request("POST", "/_test/" + what, body);
  return result && result->status == 204;
}

Json CloudProcess::stats() const {
  auto result = request("GET", "/_test/stats");
  if (!result) return Json::object();
  return Json::parse(result->body);
}

// Keys look like "POST /v1/auth/apple". One that was not counted yet gives 0, and so does a failed
// stats request, whose empty object has no "requests" either.
int CloudProcess::requestCount(const std::string& methodAndPath) const {
  auto s = stats();
  auto& requests = s["requests"];
  return requests.contains(methodAndPath) ? requests[methodAndPath].get<int>() : 0;
}

std::uint16_t portOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// The first executable match wins, in PATH order, with the system folders searched last because a
// user's PATH often lacks them. Returns an empty path when nothing is found.
std::filesystem::path findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Binding to port 0 makes the system assign a free port, which getsockname reads back. The socket
// is closed before returning so that the caller's server can bind the number.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Tries at least once, even with a bound of zero, and then every 50 ms. The steady clock keeps a
// change of the system time from stretching or cutting the wait.
bool waitForPort(std::uint16_t port, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int fd = connectFrom(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// args must not be empty: its first element is the program. Both output streams end up in the one
// log file.
std::unique_ptr<ChildProcess> startServer(std::vector<std::string> args,
                                          const std::filesystem::path& log) {
  return std::make_unique<ChildProcess>(ChildProcess::Options{
      .program = args.front(),
      .arguments = {args.begin() + 1, args.end()},
      .input = ChildProcess::Input::inherit,
      .output = ChildProcess::Output::file,
      .outputFile = log,
      .errorToOutput = true,
      .stopGrace = std::chrono::minutes(1),
  });
}

// Binds the given source address before connecting, so the server sees the connection come from
// there; the local port stays 0 for the system to choose. Returns a descriptor the caller must
// close, or -1.
int connectFrom(std::uint16_t port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a WebSocket upgrade and never reads the answer, which gives the service a client that
// stays connected but silent. The caller owns the returned descriptor.
int openSilentSocket(const std::string& url, const std::string& deviceId,
                     const std::string& token) {
  int fd = connectFrom(portOf(url));
  if (fd < 0) return -1;
  std::string request = "GET /v1/ws?deviceId=" + deviceId +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
                        token + "\r\n\r\n";
  // A partial write counts as failure too, since half a request would never become a WebSocket.
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace ombrel::test
