// The two stores side by side for the store tests: each backend makes a fresh database (a
// temporary SQLite file, or a new database on the binary's one PostgreSQL), names it as --store
// does, and reaches into it from outside the store, as a failing disk or a broken server would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "TovrandCloud/CloudStore.h"

namespace ombrel::test {

enum class StoreKind { sqlite, postgresql };

class StoreBackend {
 public:
  // Null for PostgreSQL when the binary's server did not start.
  static std::unique_ptr<StoreBackend> create(StoreKind kind);
  virtual ~StoreBackend() = default;

  // What --store takes for this database.
  [[nodiscard]] virtual std::string location() const = 0;
  // Makes every insert into `table` fail (as a full disk would) until called with false.
  virtual void failInserts(const std::string& table, bool fail) = 0;
  // Rows of `table`, counted from outside the store.
  [[nodiscard]] virtual std::int64_t count(const std::string& table) = 0;
  virtual void setSchemaVersion(int version) = 0;

  [[nodiscard]] std::unique_ptr<cloud::CloudStore> open() const;
};

[[nodiscard]] std::string storeKindName(StoreKind kind);

}  // namespace ombrel::test
