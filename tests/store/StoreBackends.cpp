#include "StoreBackends.h"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "PostgresServer.h"

namespace ombrel::test {
namespace {

class SqliteBackend final : public StoreBackend {
 public:
  SqliteBackend() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ombrel-store-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
  }
  ~SqliteBackend() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::string location() const override { return "sqlite:" + file().string(); }

  void failInserts(const std::string& table, bool fail) override {
    exec(fail ? "CREATE TRIGGER fail_" + table + " BEFORE INSERT ON " + table +
                    " BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
              : "DROP TRIGGER fail_" + table);
  }

  std::int64_t count(const std::string& table) override {
    return std::stoll(exec("SELECT COUNT(*) FROM " + table));
  }

  void setSchemaVersion(int version) override {
    exec("UPDATE schema_version SET version = " + std::to_string(version));
  }

 private:
  std::filesystem::path file() const { return folder_ / "cloud.sqlite"; }

  // From a connection of its own, as another process would.
  std::string exec(const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file().c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    std::string value;
    char* error = nullptr;
    int rc = sqlite3_exec(
        db, sql.c_str(),
        [](void* out, int columns, char** values, char**) {
          if (columns > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
          return 0;
        },
        &value, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + message);
    return value;
  }

  std::filesystem::path folder_;
};

class PostgresBackend final : public StoreBackend {
 public:
  explicit PostgresBackend(PostgresServer& server)
      : server_(server), database_(server.createDatabase()) {}

  std::string location() const override { return server_.uri(database_); }

  void failInserts(const std::string& table, bool fail) override {
    if (fail) {
      server_.admin(database_,
                    "CREATE FUNCTION fail_writes() RETURNS trigger LANGUAGE plpgsql AS"
                    " $$ BEGIN RAISE EXCEPTION 'disk full'; END $$;"
                    "CREATE TRIGGER fail_" +
                        table + " BEFORE INSERT ON " + table +
                        " FOR EACH ROW EXECUTE FUNCTION fail_writes();");
    } else {
      server_.admin(database_, "DROP TRIGGER fail_" + table + " ON " + table +
                                   "; DROP FUNCTION fail_writes();");
    }
  }

  std::int64_t count(const std::string& table) override {
    return std::stoll(server_.admin(database_, "SELECT COUNT(*) FROM " + table));
  }

  void setSchemaVersion(int version) override {
    server_.admin(database_, "UPDATE schema_version SET version = " + std::to_string(version));
  }

 private:
  PostgresServer& server_;
  std::string database_;
};

}  // namespace

std::unique_ptr<StoreBackend> StoreBackend::create(StoreKind kind) {
  if (kind == StoreKind::sqlite) return std::make_unique<SqliteBackend>();
  auto* server = PostgresEnvironment::server();
  if (!server) return nullptr;
  return std::make_unique<PostgresBackend>(*server);
}

std::unique_ptr<cloud::CloudStore> StoreBackend::open() const {
  auto store = cloud::CloudStore::open(location());
  if (!store) throw std::runtime_error("the store does not open: " + store.error());
  return std::move(*store);
}

std::string storeKindName(StoreKind kind) {
  return kind == StoreKind::sqlite ? "SQLite" : "PostgreSQL";
}

}  // namespace ombrel::test
