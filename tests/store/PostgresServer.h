// A throwaway PostgreSQL for the tests of one binary: `initdb` in a temporary folder, `postgres`
// on a free loopback port and a unix socket in that folder, both removed when it stops. As root
// it runs as the `postgres` user that Debian's package creates (PostgreSQL refuses to run as
// root), in a folder that user owns. The superuser "postgres" is trusted on the unix socket; the
// role the service connects as, "ombrel", needs its password over TCP, as a real one would.
//
// PostgresEnvironment starts one for the whole binary, before the first test; each test makes a
// fresh database of its own. The server follows the thread that started it (it is stopped if
// that thread ends), so start and restart it from the test's own thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "TovrandKit/Testing/RequiredServices.h"

namespace ombrel::test {

class PostgresServer {
 public:
  static constexpr const char* kRole = "ombrel";

  [[nodiscard]] static std::expected<std::unique_ptr<PostgresServer>, std::string> start();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A new, empty database owned by kRole; its name.
  [[nodiscard]] std::string createDatabase();
  // What the service connects to `database` with: postgresql://ombrel:PASSWORD@127.0.0.1:PORT/DB.
  [[nodiscard]] std::string uri(const std::string& database) const;
  [[nodiscard]] const std::string& password() const { return password_; }
  // Runs `sql` as the superuser in `database`; the first row's first value, if any. Throws on
  // failure.
  std::string admin(const std::string& database, const std::string& sql) const;

  // Shuts down fast (clients are disconnected) and waits for it; true when it stopped.
  bool stop();
  // Starts again on the same port and folder; true once it answers.
  bool restart();
  [[nodiscard]] bool running() const { return postmaster_ != nullptr; }
  // The postmaster's process id (each connection has a process of its own besides).
  [[nodiscard]] pid_t pid() const { return postmaster_ ? postmaster_->pid() : -1; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string log() const;

 private:
  PostgresServer() = default;
  std::expected<void, std::string> launch();
  std::filesystem::path folder_;
  std::filesystem::path bin_;
  uid_t uid_ = 0;  // whom initdb and postgres run as
  gid_t gid_ = 0;
  bool asOtherUser_ = false;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> postmaster_;
  std::string password_;
  int databases_ = 0;
};

class PostgresEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  // The binary's server, or null when it could not start (failure() says why).
  static PostgresServer* server();
  static const std::string& failure();
};

}  // namespace ombrel::test

// Skips the test without PostgreSQL, or fails it when OMBREL_REQUIRE_SERVICES is set.
#define OMBREL_NEEDS_POSTGRES()                                                       \
  OMBREL_NEEDS_SERVICE(!::ombrel::test::PostgresEnvironment::server(),                \
                       "PostgreSQL (initdb and postgres from Debian's postgresql: " + \
                           ::ombrel::test::PostgresEnvironment::failure() + ")")
