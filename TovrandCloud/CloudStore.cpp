#include "TovrandCloud/CloudStore.h"

#include <string_view>

#include "TovrandCloud/PostgresCloudStore.h"
#include "TovrandCloud/SqliteCloudStore.h"

namespace ombrel::cloud {
namespace {

constexpr std::string_view kSqlitePrefix = "sqlite:";

bool isPostgres(std::string_view location) {
  return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

}  // namespace

std::string CloudStore::describe(const std::string& location) {
  if (!isPostgres(location)) return location;
  // scheme://[user[:password]@]hosts[/database][?settings]: the settings may hold a password
  // too. Anything before the last "@" counts as the user part, also where a password holds a
  // "/" that should have been escaped.
  auto authority = location.find("://") + 3;
  auto rest = location.substr(authority, location.find('?', authority) - authority);
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    rest = rest.substr(0, rest.find(':')).substr(0, at) + rest.substr(at);
  }
  return location.substr(0, authority) + rest;
}

std::expected<std::unique_ptr<CloudStore>, std::string> CloudStore::open(
    const std::string& location) {
  if (isPostgres(location)) {
    auto store = PostgresCloudStore::open(location);
    if (!store) return std::unexpected(store.error());
    return std::unique_ptr<CloudStore>(std::move(*store));
  }
  if (knownLocation(location)) {
    auto store = SqliteCloudStore::open(location.substr(kSqlitePrefix.size()));
    if (!store) return std::unexpected(store.error());
    return std::unique_ptr<CloudStore>(std::move(*store));
  }
  return std::unexpected("not a store: want sqlite:PATH or postgresql://...");
}

}  // namespace ombrel::cloud
