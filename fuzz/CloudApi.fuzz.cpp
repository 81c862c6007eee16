// The reference cloud's request router with a store on a temporary folder, developer sign-in and
// test control on. An input is up to 16 requests separated by "\n%%\n", each written as
//   METHOD TARGET [remote]      ("remote": not from loopback)
//   AUTHORIZATION
//   BODY...
// where $ACCESS, $REFRESH, $DEVICE and $PHONE stand for the tokens and ids of a signed-in mac and
// its phone, both with a socket on the hub, set up anew for each input, and $IDTOKEN for an
// identity token of the developer issuer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TovrandCloud/CloudApi.h"
#include "TovrandCloud/SqliteCloudStore.h"
#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/SignIn/SignInNonce.h"
#include "fuzz/FuzzCheck.h"

using namespace ombrel;
using namespace ombrel::cloud;

namespace {

constexpr std::int64_t kStartMillis = 1765843200000;
constexpr const char* kMacKey =
    "BL18c7iLLptM7aYgIrLai+Exk6W1btwm5994QuJM0LXrBgWtp72oOsaiuA1+MUBA+kf/Frg7rIXO2wFEUbt85xo=";
constexpr const char* kPhoneKey =
    "BIRLMq9oYV+mVOTYXjIBn+doJMapzy5Dc96+qyBh5iVUUT/B4AmZ9p5YVVt6X8NuOm51j+MW2+FN23DBi9lJgfI=";

class QuietConnection : public SignalingConnection {
 public:
  using SignalingConnection::SignalingConnection;
  void sendText(std::string) override {}
  void close(std::uint16_t code) override {
    OMBREL_FUZZ_CHECK(code >= 1000 && code <= 4999, "socket closed with an invalid code");
  }
  void drop() override {}
  void freeze() override {}
};

std::filesystem::path& folder() {
  static std::filesystem::path path;
  return path;
}

std::shared_ptr<const DevIssuer> issuer() {
  static const auto made = [] {
    auto i = DevIssuer::create();
    OMBREL_FUZZ_CHECK(i.has_value(), "no developer issuer");
    return std::make_shared<const DevIssuer>(std::move(*i));
  }();
  return made;
}

CloudStore& store() {
  static std::unique_ptr<CloudStore> store = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrel-fuzz-cloud-XXXXXX");
    OMBREL_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    folder() = pattern;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder(), ec);
    });
    auto opened = SqliteCloudStore::open(folder() / "cloud.sqlite");
    OMBREL_FUZZ_CHECK(opened.has_value(), "the store does not open");
    return std::move(*opened);
  }();
  return *store;
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::vector<std::string_view> split(std::string_view input, std::string_view separator) {
  std::vector<std::string_view> parts;
  while (parts.size() < 16) {
    auto at = input.find(separator);
    parts.push_back(input.substr(0, at));
    if (at == std::string_view::npos) break;
    input.remove_prefix(at + separator.size());
  }
  return parts;
}

std::string_view takeLine(std::string_view& text) {
  auto nl = text.find('\n');
  auto line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A failing request logs a line; millions of them would only bury libFuzzer's own output.
  [[maybe_unused]] static const bool quiet =
      (ombrel::Log::setSink([](const ombrel::LogRecord&) {}), true);
  auto& db = store();
  std::int64_t now = kStartMillis;

  // The same starting point for every input: one account with a mac and a phone, both online.
  for (const char* id : {"fuzz-mac", "fuzz-phone"}) {
    if (auto device = db.device(id)) (void)db.deleteAccount(device->accountId);
  }
  auto account =
      db.registerDevice("owner@example.com", {"fuzz-mac", "Studio", "mac", kMacKey}, now);
  OMBREL_FUZZ_CHECK(account.has_value(), "the mac does not register");
  OMBREL_FUZZ_CHECK(
      db.registerDevice("owner@example.com", {"fuzz-phone", "Phone", "phone", kPhoneKey}, now),
      "the phone does not register");
  auto tokens = db.issueTokens({*account, "fuzz-mac"}, now, 3600);

  SignalingHub hub([](const std::string&) {});
  CloudOptions options;
  options.dev = true;
  options.testControl = true;
  options.stunURLs = {"stun:127.0.0.1:3478"};
  options.turnURLs = {"turn:127.0.0.1:3478?transport=udp"};
  options.turnSecret = "fuzz-secret";
  CloudApi api(
      options, db, hub, [&now] { return now; }, SignInKeys{Jwks(), issuer(), nullptr});
  // A token spent by one input must not refuse the next: each input gets one of its own.
  static std::int64_t inputs = 0;
  const std::string idNonce = "fuzz-nonce";
  const auto idToken =
      issuer()->token("someone@example.com", now / 1000 + ++inputs, SignInNonce::digest(idNonce));
  (void)hub.attach(std::make_shared<QuietConnection>(*account, "fuzz-mac"));
  (void)hub.attach(std::make_shared<QuietConnection>(*account, "fuzz-phone"));

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (auto part : split(input, "\n%%\n")) {
    std::string text(part);
    replaceAll(text, "$ACCESS", tokens.accessToken);
    replaceAll(text, "$REFRESH", tokens.refreshToken);
    replaceAll(text, "$DEVICE", "fuzz-mac");
    replaceAll(text, "$PHONE", "fuzz-phone");
    replaceAll(text, "$IDTOKEN", idToken);
    replaceAll(text, "$NONCE", idNonce);
    std::string_view rest(text);
    std::string_view head = takeLine(rest);
    ApiRequest request;
    request.method = std::string(head.substr(0, head.find(' ')));
    head.remove_prefix(std::min(head.size(), request.method.size() + 1));
    auto space = head.find(' ');
    request.target = std::string(head.substr(0, space));
    request.fromLoopback = space == std::string_view::npos || head.substr(space + 1) != "remote";
    request.authorization = std::string(takeLine(rest));
    request.body = std::string(rest);
    request.host = "127.0.0.1:8440";
    request.contentType = "application/json";

    if (request.method == "GET" && CloudApi::isSocketPath(request.target)) {
      auto admission = api.admitSocket(request.target, request.authorization);
      OMBREL_FUZZ_CHECK(admission.status != 101 || !admission.owner.deviceId.empty(),
                        "a socket admitted without a device");
    } else {
      auto response = api.handle(request);
      OMBREL_FUZZ_CHECK(response.status >= 100 && response.status <= 599, "invalid status");
      OMBREL_FUZZ_CHECK(response.delay.count() >= 0, "negative hold");
      // A remote request never reaches test control: it is unknown, or not even a target.
      if (!request.fromLoopback && request.target.starts_with("/_test/")) {
        OMBREL_FUZZ_CHECK(response.status == 404 || response.status == 400,
                          "test control answered a remote request");
      }
    }
    now += 1000;
  }
  return 0;
}
