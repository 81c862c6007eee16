#include "PostgresServer.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace ombrel::test {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(30);

// Debian keeps the server's programs under /usr/lib/postgresql/VERSION/bin, out of PATH: the
// newest there, else OMBREL_POSTGRES_BIN, else whatever PATH has.
std::filesystem::path findBinaries() {
  if (const char* bin = std::getenv("OMBREL_POSTGRES_BIN"); bin && *bin) return bin;
  std::error_code ec;
  std::filesystem::path best;
  int bestVersion = -1;
  for (auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    auto bin = entry.path() / "bin";
    if (!std::filesystem::exists(bin / "initdb", ec) ||
        !std::filesystem::exists(bin / "postgres")) {
      continue;
    }
    int version = std::atoi(entry.path().filename().c_str());
    if (version > bestVersion) {
      bestVersion = version;
      best = bin;
    }
  }
  if (!best.empty()) return best;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty() && ::access((std::filesystem::path(dir) / "initdb").c_str(), X_OK) == 0) {
        return dir;
      }
    }
  }
  return {};
}

std::uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("random");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (auto b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string tail(const std::string& text, std::size_t bytes = 2000) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

struct RunAs {
  bool other = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Runs `args` in `folder` as `who`, its output appended to `logFile`. It ends with the test
// binary (with the thread that started it) even when that is killed; asked to stop, it shuts
// down fast. Throws when it cannot be started.
std::unique_ptr<ChildProcess> spawn(const std::vector<std::string>& args, const RunAs& who,
                                    const std::filesystem::path& folder,
                                    const std::filesystem::path& logFile) {
  return std::make_unique<ChildProcess>(ChildProcess::Options{
      .program = args.front(),
      .arguments = {args.begin() + 1, args.end()},
      .input = ChildProcess::Input::none,
      .output = ChildProcess::Output::file,
      .outputFile = logFile,
      .errorToOutput = true,
      .workingDirectory = folder,
      .user = who.other ? std::optional(std::pair(who.uid, who.gid)) : std::nullopt,
      .parentDeathSignal = SIGINT,
      .stopSignal = SIGINT,
      .stopGrace = std::chrono::seconds(30),
  });
}

struct Connection {
  PGconn* conn;
  ~Connection() { PQfinish(conn); }
};

std::unique_ptr<PostgresServer>& theServer() {
  static std::unique_ptr<PostgresServer> server;
  return server;
}

std::string& theFailure() {
  static std::string failure = "not started";
  return failure;
}

}  // namespace

std::expected<std::unique_ptr<PostgresServer>, std::string> PostgresServer::start() {
  std::unique_ptr<PostgresServer> s(new PostgresServer());
  s->bin_ = findBinaries();
  if (s->bin_.empty()) return std::unexpected("no initdb found");
  std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-pg-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::unexpected("mkdtemp failed");
  s->folder_ = pattern;
  if (::geteuid() == 0) {
    // getpwnam here, before any fork: the child may call nothing of the kind.
    passwd* user = ::getpwnam("postgres");
    if (!user) return std::unexpected("running as root, and there is no postgres user to run as");
    s->asOtherUser_ = true;
    s->uid_ = user->pw_uid;
    s->gid_ = user->pw_gid;
    if (::chown(s->folder_.c_str(), s->uid_, s->gid_) != 0) {
      return std::unexpected("cannot give " + s->folder_.string() + " to postgres");
    }
  }
  s->password_ = randomHex(16);
  RunAs who{s->asOtherUser_, s->uid_, s->gid_};
  auto initLog = s->folder_ / "initdb.log";
  std::unique_ptr<ChildProcess> init;
  try {
    init = spawn({(s->bin_ / "initdb").string(), "-D", (s->folder_ / "data").string(), "-U",
                  "postgres", "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync",
                  "--no-instructions", "-E", "UTF8", "--locale=C"},
                 who, s->folder_, initLog);
  } catch (const std::runtime_error&) {
    return std::unexpected("cannot start " + (s->bin_ / "initdb").string());
  }
  if (int status = init->wait(std::chrono::hours(1)); status != 0) {
    return std::unexpected((s->bin_ / "initdb").string() + " ended with " + std::to_string(status) +
                           ": " + tail(readFile(initLog)));
  }
  // A port free now may be taken before postgres binds it: a few tries.
  std::string why;
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = freeLoopbackPort();
    auto launched = s->launch();
    if (launched) {
      try {
        s->admin("postgres",
                 "CREATE ROLE " + std::string(kRole) + " LOGIN PASSWORD '" + s->password_ + "'");
      } catch (const std::exception& e) {
        return std::unexpected(e.what());
      }
      return s;
    }
    why = launched.error();
  }
  return std::unexpected(why);
}

std::expected<void, std::string> PostgresServer::launch() {
  auto logFile = folder_ / "postgres.log";
  auto before = readFile(logFile).size();
  RunAs who{asOtherUser_, uid_, gid_};
  try {
    postmaster_ = spawn({(bin_ / "postgres").string(), "-D", (folder_ / "data").string(), "-p",
                         std::to_string(port_), "-h", "127.0.0.1", "-k", folder_.string(), "-c",
                         "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
                         "-c", "shared_buffers=16MB", "-c", "max_connections=100"},
                        who, folder_, logFile);
  } catch (const std::runtime_error&) {
    return std::unexpected("cannot start postgres");
  }
  auto conninfo = "host=" + folder_.string() + " port=" + std::to_string(port_) +
                  " dbname=postgres user=postgres connect_timeout=2";
  auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PQping(conninfo.c_str()) == PQPING_OK) return {};
    if (postmaster_->poll()) {
      postmaster_.reset();
      return std::unexpected("postgres exited: " + tail(readFile(logFile).substr(before)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return std::unexpected("postgres did not answer: " + tail(readFile(logFile).substr(before)));
}

PostgresServer::~PostgresServer() {
  stop();
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

bool PostgresServer::stop() {
  if (!postmaster_) return false;
  postmaster_->stop();
  postmaster_.reset();
  return true;
}

bool PostgresServer::restart() {
  if (postmaster_) return true;
  return launch().has_value();
}

std::string PostgresServer::log() const {
  return readFile(folder_ / "postgres.log");
}

std::string PostgresServer::uri(const std::string& database) const {
  return "postgresql://" + std::string(kRole) + ":" + password_ +
         "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PostgresServer::createDatabase() {
  auto name = "ombrel_test_" + std::to_string(++databases_);
  admin("postgres", "CREATE DATABASE " + name + " OWNER " + kRole);
  return name;
}

std::string PostgresServer::admin(const std::string& database, const std::string& sql) const {
  auto conninfo = "host=" + folder_.string() + " port=" + std::to_string(port_) +
                  " dbname=" + database + " user=postgres";
  Connection c{PQconnectdb(conninfo.c_str())};
  if (PQstatus(c.conn) != CONNECTION_OK) {
    throw std::runtime_error(std::string("cannot connect as the superuser: ") +
                             PQerrorMessage(c.conn));
  }
  PQsetNoticeProcessor(
      c.conn, [](void*, const char*) {}, nullptr);
  PGresult* r = PQexec(c.conn, sql.c_str());
  auto status = PQresultStatus(r);
  std::string value;
  if (status == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) {
    value = PQgetvalue(r, 0, 0);
  }
  std::string error = PQresultErrorMessage(r);
  PQclear(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + error);
  }
  return value;
}

void PostgresEnvironment::SetUp() {
  auto started = PostgresServer::start();
  if (started) {
    theServer() = std::move(*started);
    theFailure().clear();
  } else {
    theFailure() = started.error();
  }
}

void PostgresEnvironment::TearDown() {
  theServer().reset();
}

PostgresServer* PostgresEnvironment::server() {
  return theServer().get();
}

const std::string& PostgresEnvironment::failure() {
  return theFailure();
}

namespace {
// Registered before main: gtest's main then sets it up once, before the first test.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);
}  // namespace

}  // namespace ombrel::test
