/*
 * Drives the sign-in paths through a whole CloudApi over a SQLite store, and in one test through a
 * bare AuthRoutes to see which paths it takes and which it leaves alone. Requests count as local
 * until a test clears fromLoopback. Where a status alone would not prove enough, the store, the
 * request counts or the reply's headers are checked as well.
 */
#include "TovrandCloud/AuthRoutes.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "TovrandCloud/CloudApiTesting.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud {
namespace {

using testing::kNowMillis;
using testing::request;
using testing::signInBody;

class AuthRoutesTest : public testing::CloudApiFixture {};

TEST_F(AuthRoutesTest, DeveloperSignInAnswersOnlyRequestsFromLoopback) {
  api(true, false);
  auto remote = request("POST", "/v1/auth/dev", signInBody("a@test", "mac-1"));
  remote.fromLoopback = false;
  auto refused = api_->handle(remote);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(Json::parse(refused.body)["error"], "not_found");
  // A 404 could still hide a device that was registered before the refusal, so the store is asked
  // too.
  EXPECT_FALSE(store_->device("mac-1"));
  remote.fromLoopback = true;
  EXPECT_EQ(api_->handle(remote).status, 200);
}

TEST_F(AuthRoutesTest, TheDeveloperIssuerAnswersOnlyLoopbackRequestsInDeveloperMode) {
  // One issuer serves both passes, so the mode is the only thing that differs between them.
  static const auto issuer = std::make_shared<const DevIssuer>(*DevIssuer::create());
  for (bool dev : {true, false}) {
    SCOPED_TRACE(dev ? "developer mode" : "production");
    // Test control is on only because counts() reads /_test/stats.
    api(dev, true, SignInKeys{Jwks(), issuer, nullptr});
    auto token = request("POST", "/dev/token", R"({"email":"a@test"})");
    auto page = request("GET",
                        "/dev/authorize?client_id=com.ombrel.signin&redirect_uri=http://127.0.0.1/"
                        "&response_type=id_token&response_mode=form_post");
    for (auto* r : {&token, &page}) r->fromLoopback = false;
    EXPECT_EQ(api_->handle(token).status, 404);
    EXPECT_EQ(api_->handle(page).status, 404);
    for (auto* r : {&token, &page}) r->fromLoopback = true;
    EXPECT_EQ(api_->handle(token).status, dev ? 200 : 404);
    EXPECT_EQ(api_->handle(page).status, dev ? 200 : 404);
    // Two of each, one remote and one local: refused requests count too, since the router counts
    // before it routes. The stats request itself is not counted.
    EXPECT_EQ(counts(), Json::parse(R"({"GET /dev/authorize":2,"POST /dev/token":2})"));
  }
}

TEST_F(AuthRoutesTest, TakesOnlyTheSignInPathsAndRefusesTheirOtherMethods) {
  CloudOptions options;
  // AuthRoutes keeps a reference to `options`, so that is declared first and lives longer.
  AuthRoutes auth(options, *store_, [] { return kNowMillis; }, {});
  struct Case {
    const char* method;
    const char* path;
    std::optional<int> status;  // none: not a sign-in path
  };
  const Case cases[] = {
      {"GET", "/v1/auth/apple", 405},
      {"PUT", "/v1/auth/apple/callback", 405},
      {"GET", "/v1/auth/apple/web/callback", 405},
      {"POST", "/v1/auth/apple/web", 405},
      {"POST", "/v1/auth/web", 405},
      {"POST", "/v1/auth/oidc/web", 405},
      {"GET", "/v1/auth/refresh", 405},
      // Without --dev the developer paths are unknown, whatever the method.
      {"POST", "/v1/auth/dev", 404},
      {"POST", "/dev/token", 404},
      {"GET", "/dev/authorize", 404},
      {"GET", "/dev/oidc/jwks", 404},
      {"GET", "/v1/devices", std::nullopt},
      {"GET", "/v1/ws", std::nullopt},
      {"GET", "/v1/auth", std::nullopt},
      {"GET", "/v1/auth/apple/", std::nullopt},
      {"GET", "/app/", std::nullopt},
      {"GET", "/dev", std::nullopt},
  };
  for (const auto& c : cases) {
    // Stays empty unless the reply is called. A path that is not taken must leave it so, because
    // the router then offers the same reply to the next routes.
    std::optional<int> answered;
    bool taken =
        auth.route(request(c.method, c.path), c.path, [&](ApiResponse r) { answered = r.status; });
    EXPECT_EQ(taken, c.status.has_value()) << c.method << " " << c.path;
    EXPECT_EQ(answered, c.status) << c.method << " " << c.path;
  }
}

TEST_F(AuthRoutesTest, ARefreshTokenWorksOnceAndTheNewTokensAreKeptByNoCache) {
  api(true, false);
  auto first = api_->handle(request("POST", "/v1/auth/dev", signInBody("a@test", "mac-1")));
  ASSERT_EQ(first.status, 200);
  // Built once and sent twice, so the second refresh presents the very same token.
  auto refreshBody = Json{{"refreshToken", Json::parse(first.body)["refreshToken"]}}.dump();
  auto refreshed = api_->handle(request("POST", "/v1/auth/refresh", refreshBody));
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_EQ(refreshed.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-store"}}));
  auto tokens = Json::parse(refreshed.body);
  EXPECT_EQ(tokens["deviceId"], "mac-1");
  EXPECT_NE(tokens["refreshToken"], Json::parse(refreshBody)["refreshToken"]);
  // The clock stands still in this fixture, so the 401 comes from the token having been used, not
  // from its age.
  auto again = api_->handle(request("POST", "/v1/auth/refresh", refreshBody));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(Json::parse(again.body)["error"], "unauthorized");
}

}  // namespace
}  // namespace ombrel::cloud
