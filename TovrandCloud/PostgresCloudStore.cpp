#include "TovrandCloud/PostgresCloudStore.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "TovrandCloud/StoreTokens.h"
#include "TovrandKit/Identity/Uuid.h"

namespace ombrel::cloud {
namespace {

// Keys of the transaction-level advisory locks (pg_advisory_xact_lock) the nodes share.
constexpr std::int64_t kMigrationLock = 0x6f6d6272656c0001;     // "ombrel" 1
constexpr std::int64_t kRegistrationLock = 0x6f6d6272656c0002;  // "ombrel" 2
// Expired rows each purge removes at most; rows another node is purging are skipped.
constexpr std::int64_t kPurgeBatch = 100;

// What each schema version adds, in order: kSchema[v - 1] takes version v - 1 to v.
constexpr const char* kSchema[] = {
    // 1: "email" holds the account's key: the developer address, or the provider's subject.
    "CREATE TABLE accounts ("
    " id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, created_at BIGINT NOT NULL);"
    "CREATE TABLE devices ("
    " id TEXT PRIMARY KEY,"
    " account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL, kind TEXT NOT NULL, public_key TEXT NOT NULL,"
    " created_at BIGINT NOT NULL, last_seen_at BIGINT);"
    "CREATE INDEX devices_account ON devices(account_id);"
    "CREATE TABLE tokens ("
    " hash BYTEA PRIMARY KEY, kind INTEGER NOT NULL,"
    " device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,"
    " account_id TEXT NOT NULL, expires_at BIGINT NOT NULL);"
    "CREATE INDEX tokens_device ON tokens(device_id);"
    "CREATE INDEX tokens_expiry ON tokens(expires_at);"
    // Outlives the device: an id once registered cannot be claimed with another key.
    "CREATE TABLE device_keys (device_id TEXT PRIMARY KEY, public_key TEXT NOT NULL);"
    "CREATE TABLE used_identity_tokens (hash BYTEA PRIMARY KEY, expires_at BIGINT NOT NULL);"
    "CREATE INDEX used_identity_tokens_expiry ON used_identity_tokens(expires_at);",
};
static_assert(std::size(kSchema) == kCloudSchemaVersion);

// libpq's messages end in a line break and may run over several lines; the log wants one.
std::string oneLine(const char* message) {
  std::string text = message && *message ? message : "unknown error";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (auto& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return text;
}

// Classes of SQLSTATE after which the same request may work later: connection exceptions (08),
// insufficient resources (53), operator intervention such as a shutdown (57), and transaction
// rollbacks such as a deadlock or serialization failure (40).
bool transient(const char* state) {
  if (!state) return false;
  std::string_view s(state);
  return s.starts_with("08") || s.starts_with("53") || s.starts_with("57") || s.starts_with("40") ||
         s == "55P03";
}

constexpr const char* kDeviceColumns =
    "SELECT id, account_id, name, kind, public_key, created_at, last_seen_at FROM devices ";
// As SQLite orders text: by its bytes, whatever the database's collation.
constexpr const char* kDeviceOrder = " ORDER BY created_at, id COLLATE \"C\"";

}  // namespace

// The answer to one statement.
class PostgresCloudStore::Result {
 public:
  explicit Result(PGresult* r = nullptr) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(Result&& other) noexcept : r_(std::exchange(other.r_, nullptr)) {}
  Result& operator=(Result&& other) noexcept {
    std::swap(r_, other.r_);
    return *this;
  }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  [[nodiscard]] PGresult* get() const { return r_; }
  [[nodiscard]] int rows() const { return PQntuples(r_); }
  [[nodiscard]] std::string text(int row, int column) const {
    return std::string(PQgetvalue(r_, row, column),
                       static_cast<std::size_t>(PQgetlength(r_, row, column)));
  }
  [[nodiscard]] bool isNull(int row, int column) const { return PQgetisnull(r_, row, column) != 0; }
  [[nodiscard]] std::int64_t integer(int row, int column) const {
    const char* p = PQgetvalue(r_, row, column);
    std::int64_t value = 0;
    auto end = p + PQgetlength(r_, row, column);
    if (std::from_chars(p, end, value).ptr != end) throw std::runtime_error("not an integer");
    return value;
  }
  // Rows an INSERT, UPDATE or DELETE touched.
  [[nodiscard]] std::int64_t affected() const {
    const char* n = PQcmdTuples(r_);
    return n && *n ? std::stoll(n) : 0;
  }
  [[nodiscard]] std::string command() const { return PQcmdStatus(r_); }

 private:
  PGresult* r_;
};

std::expected<std::unique_ptr<PostgresCloudStore>, std::string> PostgresCloudStore::open(
    const std::string& uri) {
  std::unique_ptr<PostgresCloudStore> store(new PostgresCloudStore(uri));
  try {
    store->connect();
    store->migrate();
  } catch (const std::exception& e) {
    return std::unexpected(CloudStore::describe(uri) + ": " + e.what());
  }
  return store;
}

PostgresCloudStore::~PostgresCloudStore() {
  disconnect();
}

PostgresCloudStore::PostgresCloudStore(std::string uri) : uri_(std::move(uri)) {
  // The password as written in the URI and as libpq reads it (decoded, or from ?password=).
  auto authority = uri_.find("://");
  if (authority != std::string::npos) {
    auto userinfo = uri_.substr(authority + 3, uri_.find('@', authority) - authority - 3);
    if (auto colon = userinfo.find(':');
        uri_.find('@', authority) != std::string::npos && colon != std::string::npos) {
      secrets_.push_back(userinfo.substr(colon + 1));
    }
  }
  if (PQconninfoOption* options = PQconninfoParse(uri_.c_str(), nullptr)) {
    for (auto* o = options; o->keyword; ++o) {
      if (std::string_view(o->keyword) == "password" && o->val && *o->val) {
        secrets_.push_back(o->val);
      }
    }
    PQconninfoFree(options);
  }
  std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
}

std::string PostgresCloudStore::scrub(std::string message) const {
  for (const auto& secret : secrets_) {
    for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at)) {
      message.replace(at, secret.size(), "***");
    }
  }
  return message;
}

void PostgresCloudStore::connect() {
  auto failed = [&](PGconn* conn, std::string message) {
    message = scrub(std::move(message));
    PQfinish(conn);
    // Calls fail at once until the next attempt, which comes later after each failure.
    reconnectInterval_ =
        std::clamp(reconnectInterval_ * 2, kMinReconnectInterval, kMaxReconnectInterval);
    nextConnectAttempt_ = std::chrono::steady_clock::now() + reconnectInterval_;
    connectError_ = std::move(message);
    return StoreUnavailable(connectError_);
  };
  const char* keys[] = {"fallback_application_name", "dbname", nullptr};
  const char* values[] = {"ombrel-cloud", uri_.c_str(), nullptr};
  // Without waiting on the connection in libpq, so that a server that does not answer holds the
  // I/O thread for kConnectTimeout at most (the URI's connect_timeout plays no part).
  PGconn* conn = PQconnectStartParams(keys, values, 1);
  if (!conn) throw StoreUnavailable("out of memory");
  if (PQstatus(conn) == CONNECTION_BAD) throw failed(conn, oneLine(PQerrorMessage(conn)));
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  auto state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) throw failed(conn, oneLine(PQerrorMessage(conn)));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw failed(conn, "no connection to the database within " +
                             std::to_string(kConnectTimeout.count()) + " s");
    }
    pollfd pfd{PQsocket(conn),
               static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      throw failed(conn, "poll failed");
    }
    state = PQconnectPoll(conn);
  }
  // Notices ("relation already exists, skipping") are no business of the service's log.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  PQsetnonblocking(conn, 1);
  conn_ = conn;
  reconnectInterval_ = {};
}

void PostgresCloudStore::disconnect() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
}

pg_conn* PostgresCloudStore::connection() {
  if (conn_ && !inTransaction_ && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    // A server that shut down or restarted has said so on the idle connection: read it now, so
    // that the call goes to a new connection rather than failing on the old one.
    // It comes as a message and then the end of the stream, maybe apart.
    pollfd pfd{PQsocket(conn_), POLLIN, 0};
    for (int reads = 0; reads < 8 && PQstatus(conn_) == CONNECTION_OK && ::poll(&pfd, 1, 0) > 0;
         ++reads) {
      if (!PQconsumeInput(conn_)) {
        disconnect();
        break;
      }
    }
  }
  if (conn_ && PQstatus(conn_) != CONNECTION_OK) {
    disconnect();
    if (inTransaction_) throw StoreUnavailable("the database connection was lost");
  }
  if (!conn_) {
    // A transaction lives and dies with its connection: never go on with it on another.
    if (inTransaction_) throw StoreUnavailable("the database connection was lost");
    if (std::chrono::steady_clock::now() < nextConnectAttempt_) {
      throw StoreUnavailable(connectError_);
    }
    connect();
  }
  return conn_;
}

PostgresCloudStore::Result PostgresCloudStore::run(const char* sql,
                                                   const std::vector<Param>& params) {
  return execute(connection(), sql, params, false);
}

void PostgresCloudStore::runScript(const char* sql) {
  execute(connection(), sql, {}, true);
}

PostgresCloudStore::Result PostgresCloudStore::execute(pg_conn* conn, const char* sql,
                                                       const std::vector<Param>& params,
                                                       bool script) {
  auto lost = [&](std::string message) -> StoreUnavailable {
    disconnect();
    return StoreUnavailable(message);
  };
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const auto& p : params) {
    values.push_back(p.value.c_str());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  int sent = script ? PQsendQuery(conn, sql)
                    : PQsendQueryParams(conn, sql, static_cast<int>(params.size()), nullptr,
                                        values.data(), lengths.data(), formats.data(), 0);
  if (!sent) throw lost(oneLine(PQerrorMessage(conn)));

  // The I/O thread waits here, so never for longer than the deadline.
  auto deadline = std::chrono::steady_clock::now() + kStatementTimeout;
  auto await = [&](short events) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        throw lost("no answer from the database within " +
                   std::to_string(kStatementTimeout.count()) + " s");
      }
      pollfd pfd{PQsocket(conn), events, 0};
      int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (n > 0) return;
      if (n < 0 && errno != EINTR) throw lost("poll failed");
    }
  };
  while (true) {
    int flushed = PQflush(conn);
    if (flushed == 0) break;
    if (flushed < 0) throw lost(oneLine(PQerrorMessage(conn)));
    await(POLLIN | POLLOUT);
    if (!PQconsumeInput(conn)) throw lost(oneLine(PQerrorMessage(conn)));
  }
  // A script answers once per statement: the first failure is the one to report.
  Result result;
  bool failed = false;
  while (true) {
    while (PQisBusy(conn)) {
      await(POLLIN);
      if (!PQconsumeInput(conn)) throw lost(oneLine(PQerrorMessage(conn)));
    }
    Result next(PQgetResult(conn));
    if (!next.get()) break;
    if (failed) continue;
    auto status = PQresultStatus(next.get());
    failed = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
    result = std::move(next);
  }
  if (!result.get()) {
    if (PQstatus(conn) != CONNECTION_OK) throw lost(oneLine(PQerrorMessage(conn)));
    throw std::runtime_error("no answer to a statement");
  }
  auto status = PQresultStatus(result.get());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  // The primary message only: the detail may quote the values of a row.
  const char* primary = PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
  std::string message = oneLine(primary ? primary : PQresultErrorMessage(result.get()));
  if (PQstatus(conn) != CONNECTION_OK) throw lost(message);
  if (transient(PQresultErrorField(result.get(), PG_DIAG_SQLSTATE))) {
    throw StoreUnavailable(message);
  }
  throw std::runtime_error(message);
}

void PostgresCloudStore::rollback() {
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    return;
  }
  try {
    execute(conn_, "ROLLBACK", {}, false);
  } catch (const std::exception&) {
    // The server rolls back what a closed connection left open.
    disconnect();
  }
}

void PostgresCloudStore::transaction(const std::function<void()>& work) {
  if (inTransaction_) return work();
  // READ COMMITTED: each statement sees what others committed before it, so a statement after
  // a lock sees the work of whoever held the lock before.
  run("BEGIN");
  inTransaction_ = true;
  try {
    work();
    auto committed = run("COMMIT");
    inTransaction_ = false;
    // COMMIT of a transaction that failed somewhere answers ROLLBACK, not an error.
    if (committed.command() != "COMMIT")
      throw std::runtime_error("the transaction was rolled back");
  } catch (...) {
    inTransaction_ = false;
    rollback();
    throw;
  }
}

void PostgresCloudStore::migrate() {
  transaction([&] {
    // Nodes that start together migrate one after another.
    run("SELECT pg_advisory_xact_lock($1::bigint)", {kMigrationLock});
    runScript(
        "CREATE TABLE IF NOT EXISTS schema_version ("
        " id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL)");
    std::int64_t version = 0;
    if (auto r = run("SELECT version FROM schema_version WHERE id = 1"); r.rows() > 0) {
      version = r.integer(0, 0);
    }
    if (version > kCloudSchemaVersion) {
      throw std::runtime_error("the database has schema version " + std::to_string(version) +
                               ", newer than this service's " +
                               std::to_string(kCloudSchemaVersion));
    }
    if (version == kCloudSchemaVersion) return;
    for (auto v = version; v < kCloudSchemaVersion; ++v) runScript(kSchema[v]);
    run("INSERT INTO schema_version (id, version) VALUES (1, $1)"
        " ON CONFLICT (id) DO UPDATE SET version = excluded.version",
        {std::int64_t{kCloudSchemaVersion}});
  });
}

StoredDevice PostgresCloudStore::readDevice(const Result& r, int row) {
  StoredDevice d;
  d.id = r.text(row, 0);
  d.accountId = r.text(row, 1);
  d.name = r.text(row, 2);
  d.kind = r.text(row, 3);
  d.publicKey = r.text(row, 4);
  d.createdAt = r.integer(row, 5);
  if (!r.isNull(row, 6)) d.lastSeenAt = r.integer(row, 6);
  return d;
}

std::expected<std::string, RegisterError> PostgresCloudStore::registerDevice(
    const std::string& accountKey, const NewDevice& device, std::int64_t nowMillis,
    std::size_t maxDevices) {
  std::expected<std::string, RegisterError> result;
  transaction([&] {
    // One registration at a time over all nodes, as SQLite's one writer has it: the device
    // count, the key binding and the account's creation are then decided on what is committed.
    run("SELECT pg_advisory_xact_lock($1::bigint)", {kRegistrationLock});
    std::string accountId;
    if (auto r = run("SELECT id FROM accounts WHERE email = $1", {accountKey}); r.rows() > 0) {
      accountId = r.text(0, 0);
    }
    auto existing = this->device(device.id);
    if (existing && (accountId.empty() || existing->accountId != accountId)) {
      result = std::unexpected(RegisterError::deviceOwnedElsewhere);
      return;
    }
    auto bound = run("SELECT public_key FROM device_keys WHERE device_id = $1", {device.id});
    if (bound.rows() > 0 && bound.text(0, 0) != device.publicKey) {
      result = std::unexpected(RegisterError::keyMismatch);
      return;
    }
    if (existing) {
      run("UPDATE devices SET name = $1, kind = $2 WHERE id = $3",
          {device.name, device.kind, device.id});
      result = accountId;
      return;
    }
    if (accountId.empty()) {
      accountId = Uuid::random();
      run("INSERT INTO accounts (id, email, created_at) VALUES ($1, $2, $3)",
          {accountId, accountKey, nowMillis});
    } else {
      auto count = run("SELECT COUNT(*) FROM devices WHERE account_id = $1", {accountId});
      if (static_cast<std::size_t>(count.integer(0, 0)) >= maxDevices) {
        result = std::unexpected(RegisterError::tooManyDevices);
        return;
      }
    }
    run("INSERT INTO devices (id, account_id, name, kind, public_key, created_at)"
        " VALUES ($1, $2, $3, $4, $5, $6)",
        {device.id, accountId, device.name, device.kind, device.publicKey, nowMillis});
    run("INSERT INTO device_keys (device_id, public_key) VALUES ($1, $2)"
        " ON CONFLICT (device_id) DO NOTHING",
        {device.id, device.publicKey});
    result = accountId;
  });
  return result;
}

bool PostgresCloudStore::useIdentityToken(const std::string& token, std::int64_t expiresAtMillis,
                                          std::int64_t nowMillis) {
  bool fresh = false;
  transaction([&] {
    run("DELETE FROM used_identity_tokens WHERE hash IN (SELECT hash FROM used_identity_tokens"
        " WHERE expires_at <= $1 LIMIT $2 FOR UPDATE SKIP LOCKED)",
        {nowMillis, kPurgeBatch});
    // A node spending the same token at once holds its row: this waits for it, then conflicts.
    auto r =
        run("INSERT INTO used_identity_tokens (hash, expires_at) VALUES ($1, $2)"
            " ON CONFLICT (hash) DO NOTHING",
            {Param::bytes(StoreTokens::hash(token)), expiresAtMillis});
    fresh = r.affected() > 0;
  });
  return fresh;
}

IssuedTokens PostgresCloudStore::issueTokens(const TokenOwner& owner, std::int64_t nowMillis,
                                             std::int64_t accessTtlSeconds) {
  IssuedTokens issued{owner.accountId, owner.deviceId, StoreTokens::random(), StoreTokens::random(),
                      accessTtlSeconds};
  transaction([&] {
    run("INSERT INTO tokens (hash, kind, device_id, account_id, expires_at)"
        " VALUES ($1, $2, $5, $6, $7), ($3, $4, $5, $6, $8)",
        {Param::bytes(StoreTokens::hash(issued.accessToken)), std::int64_t{StoreTokens::kAccess},
         Param::bytes(StoreTokens::hash(issued.refreshToken)), std::int64_t{StoreTokens::kRefresh},
         owner.deviceId, owner.accountId, nowMillis + accessTtlSeconds * 1000,
         nowMillis + StoreTokens::kRefreshTtlSeconds * 1000});
    // Expired rows are of no use to anyone; keep the table small.
    run("DELETE FROM tokens WHERE hash IN (SELECT hash FROM tokens"
        " WHERE expires_at <= $1 LIMIT $2 FOR UPDATE SKIP LOCKED)",
        {nowMillis, kPurgeBatch});
  });
  return issued;
}

std::optional<TokenOwner> PostgresCloudStore::accessTokenOwner(const std::string& token,
                                                               std::int64_t nowMillis) {
  auto r =
      run("SELECT account_id, device_id FROM tokens"
          " WHERE hash = $1 AND kind = $2 AND expires_at > $3",
          {Param::bytes(StoreTokens::hash(token)), std::int64_t{StoreTokens::kAccess}, nowMillis});
  if (r.rows() == 0) return std::nullopt;
  return TokenOwner{r.text(0, 0), r.text(0, 1)};
}

std::optional<TokenOwner> PostgresCloudStore::consumeRefreshToken(const std::string& token,
                                                                  std::int64_t nowMillis) {
  // One statement finds and deletes it: of two nodes spending it at once, one gets the row.
  auto r =
      run("DELETE FROM tokens WHERE hash = $1 AND kind = $2"
          " RETURNING account_id, device_id, expires_at",
          {Param::bytes(StoreTokens::hash(token)), std::int64_t{StoreTokens::kRefresh}});
  if (r.rows() == 0 || r.integer(0, 2) <= nowMillis) return std::nullopt;
  return TokenOwner{r.text(0, 0), r.text(0, 1)};
}

std::vector<StoredDevice> PostgresCloudStore::devices(const std::string& accountId) {
  auto r = run((std::string(kDeviceColumns) + "WHERE account_id = $1" + kDeviceOrder).c_str(),
               {accountId});
  std::vector<StoredDevice> out;
  for (int row = 0; row < r.rows(); ++row) out.push_back(readDevice(r, row));
  return out;
}

std::optional<StoredDevice> PostgresCloudStore::device(const std::string& deviceId) {
  auto r = run((std::string(kDeviceColumns) + "WHERE id = $1").c_str(), {deviceId});
  if (r.rows() == 0) return std::nullopt;
  return readDevice(r, 0);
}

bool PostgresCloudStore::removeDevice(const std::string& accountId, const std::string& deviceId) {
  return run("DELETE FROM devices WHERE id = $1 AND account_id = $2", {deviceId, accountId})
             .affected() > 0;
}

std::vector<std::string> PostgresCloudStore::deleteAccount(const std::string& accountId) {
  std::vector<std::string> ids;
  transaction([&] {
    // No registration may add a device to the account while it goes.
    run("SELECT pg_advisory_xact_lock($1::bigint)", {kRegistrationLock});
    auto r =
        run(("SELECT id FROM devices WHERE account_id = $1" + std::string(kDeviceOrder)).c_str(),
            {accountId});
    for (int row = 0; row < r.rows(); ++row) ids.push_back(r.text(row, 0));
    run("DELETE FROM accounts WHERE id = $1", {accountId});
  });
  return ids;
}

void PostgresCloudStore::setLastSeen(const std::string& deviceId, std::int64_t nowMillis) {
  run("UPDATE devices SET last_seen_at = $1 WHERE id = $2", {nowMillis, deviceId});
}

void PostgresCloudStore::expireAccessTokens(const std::string& deviceId) {
  run("UPDATE tokens SET expires_at = 0 WHERE device_id = $1 AND kind = $2",
      {deviceId, std::int64_t{StoreTokens::kAccess}});
}

}  // namespace ombrel::cloud
