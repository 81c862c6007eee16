/*
 * Tests the SQLite store against a real file in a temporary folder. Beside the store, each test
 * opens a second, raw connection to the same file. It plays the older service that left its tables
 * behind, or another process that holds the lock. In the first test it also reads the version
 * back, so that check sees the file and not the store's own view.
 */
#include "TovrandCloud/SqliteCloudStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "TovrandKit/Stores/Linux/TemporaryFolder.h"

namespace ombrel::cloud {
namespace {

// Runs `sql` on a connection of its own; the first value of the last row, if any.
std::string exec(sqlite3* db, const std::string& sql) {
  std::string value;
  char* error = nullptr;
  // A lambda without captures converts to the C callback, so the result travels through the void
  // pointer. Each row overwrites the value, and a NULL leaves the earlier one.
  int rc = sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &value, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  return value;
}

TEST(SqliteCloudStore, TakesOnADatabaseFromBeforeTheSchemaHadAVersion) {
  TemporaryFolder folder;
  auto file = folder.path() / "cloud.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The tables as the service made them before it kept a version, without device_keys even.
  exec(db,
       "CREATE TABLE accounts (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE,"
       " created_at INTEGER NOT NULL);"
       "CREATE TABLE devices (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES"
       " accounts(id) ON DELETE CASCADE, name TEXT NOT NULL, kind TEXT NOT NULL,"
       " public_key TEXT NOT NULL, created_at INTEGER NOT NULL, last_seen_at INTEGER);"
       "INSERT INTO accounts VALUES ('acc-1', 'a@test', 5);"
       "INSERT INTO devices VALUES ('mac-1', 'acc-1', 'Mac', 'mac', 'key-1', 6, NULL);");
  // The raw connection stays open but has no transaction under way, so it holds no lock that could
  // block the migration.
  auto store = SqliteCloudStore::open(file);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(exec(db, "SELECT version FROM schema_version"), std::to_string(kCloudSchemaVersion));
  auto devices = (*store)->devices("acc-1");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Mac");
  // The device's key was bound by the migration.
  EXPECT_EQ((*store)->registerDevice("a@test", {"mac-1", "Mac", "mac", "key-2"}, 7),
            std::unexpected(RegisterError::keyMismatch));
  EXPECT_EQ((*store)->registerDevice("a@test", {"mac-1", "Mac", "mac", "key-1"}, 7), "acc-1");
  sqlite3_close(db);
}

TEST(SqliteCloudStore, ALockHeldElsewhereIsUnavailableForNowAndTheFilesAreThisUsersAlone) {
  TemporaryFolder folder;
  auto file = folder.path() / "new" / "cloud.sqlite";
  auto store = SqliteCloudStore::open(file);
  ASSERT_TRUE(store) << store.error();
  struct stat info {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // In WAL mode this keeps other writers out while readers may go on, so the probe has to be a
  // call that writes.
  exec(db, "BEGIN EXCLUSIVE");
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)(*store)->registerDevice("a@test", {"d", "n", "mac", "k"}, 1),
               StoreUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  exec(db, "ROLLBACK");
  // The same store object must work again once the lock is gone, so the failed call may not leave
  // a transaction open behind it.
  EXPECT_TRUE((*store)->registerDevice("a@test", {"d", "n", "mac", "k"}, 1));
  sqlite3_close(db);
}

}  // namespace
}  // namespace ombrel::cloud
