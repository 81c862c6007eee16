#include "TovrandCloud/CloudOptions.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "TovrandKit/Stores/Linux/TemporaryFolder.h"

namespace ombrel::cloud {
namespace {

struct ListenCase {
  const char* listen;
  bool loopback;
};

TEST(CloudOptions, DeveloperSignInAndTestControlAreRefusedUnlessListeningOnLoopback) {
  const ListenCase cases[] = {
      {"127.0.0.1:0", true},   {"127.0.0.2:8440", true}, {"[::1]:8440", true},
      {"0.0.0.0:8440", false}, {"[::]:8440", false},     {"192.0.2.10:8440", false},
  };
  for (const auto& c : cases) {
    for (const std::string flag : {"--dev", "--test-control"}) {
      SCOPED_TRACE(std::string(c.listen) + " " + flag);
      auto options = parseOptions({"--listen", c.listen, flag, "--data", "/nonexistent"});
      EXPECT_EQ(options.has_value(), c.loopback);
      if (!options) {
        EXPECT_TRUE(options.error().starts_with(flag + " is only allowed on a loopback address"))
            << options.error();
      }
    }
    // Without a flag the same address has to parse, so the refusal above came from the flag.
    SCOPED_TRACE(c.listen);
    EXPECT_TRUE(parseOptions({"--listen", c.listen, "--data", "/nonexistent"}));
  }
}

TEST(CloudOptions, TheStoreIsSqliteInTheDataFolderUnlessTheOptionsOrTheEnvironmentNameAnother) {
  ::unsetenv(kStoreVariable);
  EXPECT_EQ(parseOptions({"--data", "/srv/cloud"})->store, "sqlite:/srv/cloud/cloud.sqlite");
  EXPECT_EQ(parseOptions({"--store", "sqlite:/tmp/x.db"})->store, "sqlite:/tmp/x.db");
  const std::string uri = "postgresql://ombrel:s3cret@127.0.0.1:5432/cloud";
  EXPECT_EQ(parseOptions({"--data", "/d", "--store", uri})->store, uri);

  TemporaryFolder folder;
  auto file = folder.path() / "store";
  std::ofstream(file) << uri << "\r\nsecond line\n";
  EXPECT_EQ(parseOptions({"--store-file", file.string()})->store, uri);
  auto missing = parseOptions({"--store-file", (folder.path() / "none").string()});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("--store-file " + (folder.path() / "none").string()));

  ::setenv(kStoreVariable, uri.c_str(), 1);
  EXPECT_EQ(parseOptions({"--data", "/d"})->store, uri);
  // The command line wins.
  EXPECT_EQ(parseOptions({"--store", "sqlite:/a.db"})->store, "sqlite:/a.db");
  ::setenv(kStoreVariable, "redis://x:s3cret@h", 1);
  auto wrong = parseOptions({});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), std::string(kStoreVariable) + " wants sqlite:PATH or postgresql://...");
  ::unsetenv(kStoreVariable);

  // A location that is none is refused without being quoted: it may hold a password.
  for (const auto& bad : {"mysql://u:s3cret@h/db", "sqlite:", "/var/lib/cloud.sqlite"}) {
    auto refused = parseOptions({"--store", bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "--store wants sqlite:PATH or postgresql://...");
  }
  EXPECT_NE(usage().find("--store-file FILE"), std::string::npos);
  EXPECT_NE(usage().find(kStoreVariable), std::string::npos);
}

struct BusCase {
  std::vector<std::string> args;
  bool accepted;
};

TEST(CloudOptions, TheBusWantsANatsURLAndTheNodeIdASubjectSafeName) {
  const BusCase cases[] = {
      {{}, true},
      {{"--bus", "nats://127.0.0.1:4222", "--node-id", "node-1.a_b"}, true},
      {{"--bus", "http://127.0.0.1:4222"}, false},
      {{"--node-id", "two words"}, false},
      {{"--node-id", "a*b"}, false},
      {{"--node-id", std::string(65, 'n')}, false},
      {{"--bus"}, false},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--data", "/nonexistent"});
    SCOPED_TRACE(args.front());
    auto options = parseOptions(args);
    EXPECT_EQ(options.has_value(), c.accepted);
    if (options && !c.args.empty()) {
      EXPECT_EQ(options->busURL, "nats://127.0.0.1:4222");
      EXPECT_EQ(options->nodeId, "node-1.a_b");
    }
  }
}

struct IssuerCase {
  const char* name;
  std::vector<std::string> args;
  const char* error;  // part of it; nullptr: accepted
};

TEST(CloudOptions, OpenIdConnectIssuersComeInPairsOfAnHttpsUrlAndAClientId) {
  const IssuerCase cases[] = {
      {"https", {"--oidc-issuer", "https://id.example.com", "--oidc-client-id", "c"}, nullptr},
      {"loopback http with a path",
       {"--oidc-issuer", "http://127.0.0.1:9000/dev", "--oidc-client-id", "c"},
       nullptr},
      {"IPv6 loopback", {"--oidc-issuer", "http://[::1]:9000", "--oidc-client-id", "c"}, nullptr},
      {"two",
       {"--oidc-issuer", "https://a.example", "--oidc-client-id", "a", "--oidc-issuer",
        "https://b.example", "--oidc-client-id", "b"},
       nullptr},
      {"http elsewhere",
       {"--oidc-issuer", "http://id.example.com", "--oidc-client-id", "c"},
       "loopback"},
      {"localhost by name",
       {"--oidc-issuer", "http://localhost:9000", "--oidc-client-id", "c"},
       "loopback"},
      {"other scheme", {"--oidc-issuer", "ftp://id.example.com", "--oidc-client-id", "c"}, "https"},
      {"relative", {"--oidc-issuer", "id.example.com", "--oidc-client-id", "c"}, "absolute"},
      {"query", {"--oidc-issuer", "https://id.example.com/?a=b", "--oidc-client-id", "c"}, "alone"},
      {"user", {"--oidc-issuer", "https://u@id.example.com", "--oidc-client-id", "c"}, "alone"},
      {"no client id", {"--oidc-issuer", "https://id.example.com"}, "needs its --oidc-client-id"},
      {"client id of the first missing",
       {"--oidc-issuer", "https://a.example", "--oidc-issuer", "https://b.example",
        "--oidc-client-id", "b"},
       "https://a.example needs"},
      {"client id first",
       {"--oidc-client-id", "c", "--oidc-issuer", "https://a.example"},
       "follows"},
      {"two client ids",
       {"--oidc-issuer", "https://a.example", "--oidc-client-id", "a", "--oidc-client-id", "b"},
       "follows"},
      {"client id with a space",
       {"--oidc-issuer", "https://a.example", "--oidc-client-id", "a b"},
       "printable"},
      {"issuer twice",
       {"--oidc-issuer", "https://a.example", "--oidc-client-id", "a", "--oidc-issuer",
        "https://a.example", "--oidc-client-id", "b"},
       "twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.end(), {"--data", "/nonexistent"});
    auto options = parseOptions(args);
    if (!c.error) {
      ASSERT_TRUE(options.has_value()) << options.error();
      ASSERT_FALSE(options->oidcIssuers.empty());
      EXPECT_EQ(options->oidcIssuers.front().issuer, c.args[1]);
      EXPECT_EQ(options->oidcIssuers.front().clientId, c.args[3]);
      continue;
    }
    ASSERT_FALSE(options.has_value());
    EXPECT_NE(options.error().find(c.error), std::string::npos) << options.error();
  }
}

}  // namespace
}  // namespace ombrel::cloud
