#include "TovrandCloud/CloudStore.h"

#include <gtest/gtest.h>

namespace ombrel::cloud {
namespace {

struct LocationCase {
  const char* location;
  bool known;
  const char* described;  // what the log shows of it
};

TEST(CloudStoreLocation, NamesSqliteFilesAndPostgresUrisAndLogsThemWithoutAPassword) {
  const LocationCase cases[] = {
      {"sqlite:/var/lib/ombrel/cloud.sqlite", true, "sqlite:/var/lib/ombrel/cloud.sqlite"},
      {"sqlite::memory:", true, "sqlite::memory:"},
      {"sqlite:", false, "sqlite:"},
      {"postgresql://ombrel:s3cret@db.internal:5432/cloud", true,
       "postgresql://ombrel@db.internal:5432/cloud"},
      {"postgres://ombrel:s3cret@db/cloud?sslmode=require&password=s3cret", true,
       "postgres://ombrel@db/cloud"},
      {"postgresql://ombrel@db/cloud", true, "postgresql://ombrel@db/cloud"},
      {"postgresql://db", true, "postgresql://db"},
      {"postgresql://:s3cret@db?x=1", true, "postgresql://@db"},
      {"postgresql://u:p%40ss@h1:5432,h2:5433/cloud", true, "postgresql://u@h1:5432,h2:5433/cloud"},
      {"postgresql://u:a/b@h/db", true, "postgresql://u@h/db"},
      {"postgresql://u@h/d@b", true, "postgresql://u@h/d@b"},
      {"mysql://u:p@h/db", false, "mysql://u:p@h/db"},
      {"/var/lib/ombrel", false, "/var/lib/ombrel"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(CloudStore::knownLocation(c.location), c.known);
    EXPECT_EQ(CloudStore::describe(c.location), c.described);
  }
}

TEST(CloudStoreLocation, OpensTheStoreItNames) {
  auto memory = CloudStore::open(std::string("sqlite::memory:"));
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_TRUE((*memory)->registerDevice("a@test", {"d", "n", "mac", "k"}, 1));
  auto unknown = CloudStore::open(std::string("mysql://u:p@h/db"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "not a store: want sqlite:PATH or postgresql://...");
  // Nothing listens on port 1: refused at once, and no password in the message.
  auto refused = CloudStore::open(std::string("postgresql://u:s3cret@127.0.0.1:1/db"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("postgresql://u@127.0.0.1:1/db: ")) << refused.error();
  EXPECT_EQ(refused.error().find("s3cret"), std::string::npos);
  // Nor where libpq quotes a part of a URI it cannot read.
  for (const std::string uri : {"postgresql://u:s3%zzcret@127.0.0.1:1/db",
                                "postgresql://u@127.0.0.1:1/db?password=s3cret&bogus=%zz"}) {
    auto unreadable = CloudStore::open(uri);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().find("s3"), std::string::npos) << unreadable.error();
  }
}

}  // namespace
}  // namespace ombrel::cloud
