// Test support for the router and its routes: a CloudApi over a SQLite store in a temporary
// folder and a hub without a bus, and requests as a client on this machine sends them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "TovrandCloud/CloudApi.h"
#include "TovrandCloud/SqliteCloudStore.h"
#include "TovrandKit/Runtime/Base64.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Stores/Linux/TemporaryFolder.h"

namespace ombrel::cloud::testing {

// The clock of each CloudApi the fixture builds. Time stands still, so tokens do not age during a
// test.
inline constexpr std::int64_t kNowMillis = 1'700'000'000'000;

// The key has 65 bytes, 0x04 and then 64 of filler, and is the same for every device.
inline Json deviceJson(const std::string& deviceId, const std::string& kind = "mac") {
  Bytes key(65, 'k');
  key[0] = 0x04;
  return Json{{"id", deviceId}, {"name", "n"}, {"kind", kind}, {"publicKey", Base64::encode(key)}};
}

// The email decides the account: two devices signed in with the same one share it.
inline std::string signInBody(const std::string& email, const std::string& deviceId,
                              const std::string& kind = "mac") {
  return Json{{"email", email}, {"device", deviceJson(deviceId, kind)}}.dump();
}

inline ApiRequest request(std::string method, std::string target, std::string body = {},
                          std::string authorization = {}) {
  // Filled by position: authorization comes before the body here, the other way round than in the
  // parameters. `true` is fromLoopback.
  return ApiRequest{
      std::move(method), std::move(target), std::move(authorization), std::move(body), true,
      "127.0.0.1:8440",  "application/json"};
}

// api() has to be called before signIn or counts, since api_ is empty until then.
class CloudApiFixture : public ::testing::Test {
 protected:
  CloudApi& api(bool dev, bool testControl, SignInKeys keys = {}) {
    CloudOptions options;
    options.dev = dev;
    options.testControl = testControl;
    return api(std::move(options), std::move(keys));
  }
  CloudApi& api(CloudOptions options, SignInKeys keys = {}) {
    // Replaces an earlier CloudApi but keeps the store: devices stay signed in, while request
    // counts start again from zero.
    api_.emplace(
        std::move(options), *store_, hub_, [] { return kNowMillis; }, std::move(keys));
    return *api_;
  }
  // Returns the device's owner and its bearer authorization.
  std::pair<TokenOwner, std::string> signIn(const std::string& email, const std::string& deviceId,
                                            const std::string& kind = "mac") {
    // A real developer sign-in, so the CloudApi must have been built with `dev` set.
    auto reply = api_->handle(request("POST", "/v1/auth/dev", signInBody(email, deviceId, kind)));
    EXPECT_EQ(reply.status, 200);
    auto body = Json::parse(reply.body);
    return {TokenOwner{body["accountId"], body["deviceId"]},
            "Bearer " + body["accessToken"].get<std::string>()};
  }
  // Needs test control, without which /_test/stats is a 404.
  Json counts() {
    return Json::parse(api_->handle(request("GET", "/_test/stats")).body)["requests"];
  }

  // The order matters, as members are destroyed from last to first: api_ goes before the hub and
  // store it refers to, and the store before the folder that holds its file.
  TemporaryFolder folder_;
  std::unique_ptr<CloudStore> store_ = *SqliteCloudStore::open(folder_.path() / "cloud.sqlite");
  SignalingHub hub_{nullptr};
  std::optional<CloudApi> api_;
};

}  // namespace ombrel::cloud::testing
