// Real ombrel-cloud processes on the binary's PostgreSQL: two nodes sharing one database through
// sign-in, refresh and the device list, and a service whose database stops and starts again
// under it while requests keep coming.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../cloud/CloudProcess.h"
#include "../cloud/CloudTestSupport.h"
#include "PostgresServer.h"
#include "TovrandCloud/CloudOptions.h"

namespace ombrel::test {
namespace {

// The kernel separates the arguments with NUL bytes. The string keeps them, and a search in it
// goes past them to the later arguments.
std::string commandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives "transport" when no reply came and an empty string when the body is not a JSON object with
// an "error". Parsing with exceptions off lets a body that is not JSON take the second way.
std::string errorCode(const HttpResult& reply) {
  if (!reply) return "transport";
  auto json = Json::parse(reply->body, nullptr, false);
  return json.is_object() && json.contains("error") ? json["error"].get<std::string>() : "";
}

// The ids keep the order of the reply, and the callers compare that order too. EXPECT_TRUE records
// a failure but does not return, so the check after it keeps a missing reply from being read.
std::vector<std::string> deviceIds(const HttpResult& reply) {
  std::vector<std::string> ids;
  EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "transport");
  if (!reply || reply->status != 200) return ids;
  auto body = Json::parse(reply->body);
  for (auto& d : body["devices"]) ids.push_back(d["id"].get<std::string>());
  return ids;
}

// Each test gets a database and a folder of its own, while the server comes from the environment
// and is not owned here.
class CloudServicePostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_POSTGRES();
    server_ = PostgresEnvironment::server();
    database_ = server_->createDatabase();
    folder_ = makeScratchFolder("ombrel-pg-service");
  }
  void TearDown() override {
    // A test that ends during its outage leaves the server stopped; it is started again here for
    // the tests that follow. GoogleTest runs TearDown even when SetUp ended early, hence the null
    // check.
    if (server_ && !server_->running()) {
      EXPECT_TRUE(server_->restart());
    }
    // With an error code, a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

  // A node whose store's URI comes from --store-file, or from the environment.
  std::unique_ptr<CloudProcess> startNode(bool fromFile) {
    CloudProcess::Options options;
    auto uri = server_->uri(database_);
    if (fromFile) {
      auto file = folder_ / "store";
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the node starts and reads it.
      std::ofstream(file) << uri << "\n";
      options.extraArguments = {"--store-file", file.string()};
    } else {
      options.environment = {std::string(cloud::kStoreVariable) + "=" + uri};
    }
    auto node = CloudProcess::start(options);
    // Checked for both ways of passing the URI, since other users of a machine can usually read a
    // process's command line.
    EXPECT_EQ(commandLine(node->pid()).find(server_->password()), std::string::npos);
    return node;
  }

  PostgresServer* server_ = nullptr;
  std::string database_;
  std::filesystem::path folder_;
};

TEST_F(CloudServicePostgresTest, TwoNodesShareSignInRefreshAndTheDeviceList) {
  // One node reads the URI from the file and the other from the environment, so both ways are
  // covered.
  auto a = startNode(true);
  auto b = startNode(false);
  auto mac = signIn(*a, "a@test", "mac-1", "mac");
  auto phone = signIn(*b, "a@test", "phone-1");
  // The two sign-ins went to different nodes, so equal account ids show that the nodes work on the
  // same data.
  EXPECT_EQ(mac.accountId, phone.accountId);

  // The phone's refresh token, issued by one node, works once on the other.
  auto body = Json{{"refreshToken", phone.refreshToken}}.dump();
  auto refreshed = a->request("POST", "/v1/auth/refresh", body);
  ASSERT_TRUE(refreshed);
  ASSERT_EQ(refreshed->status, 200) << refreshed->body;
  auto fresh = Json::parse(refreshed->body);
  EXPECT_EQ(fresh["deviceId"], "phone-1");
  EXPECT_EQ(b->request("POST", "/v1/auth/refresh", body)->status, 401);

  auto listed = b->request("GET", "/v1/devices", std::nullopt, mac.accessToken);
  EXPECT_EQ(deviceIds(listed), (std::vector<std::string>{"mac-1", "phone-1"}));
  listed = a->request("GET", "/v1/devices", std::nullopt, fresh["accessToken"].get<std::string>());
  EXPECT_EQ(deviceIds(listed), (std::vector<std::string>{"mac-1", "phone-1"}));
  // The old access token stays valid until it expires; the refreshed one too.
  EXPECT_EQ(a->request("GET", "/v1/devices", std::nullopt, phone.accessToken)->status, 200);

  // Removing the phone on one node revokes it on the other.
  ASSERT_EQ(b->request("DELETE", "/v1/devices/phone-1", std::nullopt, mac.accessToken)->status,
            204);
  EXPECT_EQ(a->request("GET", "/v1/devices", std::nullopt, fresh["accessToken"].get<std::string>())
                ->status,
            401);

  // The log names the database, never the password.
  for (auto* node : {a.get(), b.get()}) {
    auto log = node->log();
    // Finding this line first shows that the log was captured; the absence of the password below
    // would mean little in an empty log.
    EXPECT_NE(log.find("state in postgresql://ombrel@127.0.0.1:" + std::to_string(server_->port()) +
                       "/" + database_),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(server_->password()), std::string::npos);
  }
}

// Counts answers by status for the load thread and the test thread together. Each method takes the
// lock itself and the mutex is not recursive, so none may be called while it is held.
struct Tally {
  std::mutex mutex;
  std::map<std::string, int> answers;  // "200", "503", "transport", ...
  void add(const HttpResult& reply) {
    std::lock_guard lock(mutex);
    ++answers[reply ? std::to_string(reply->status) : "transport"];
  }
  int of(const std::string& key) {
    std::lock_guard lock(mutex);
    // Looks before indexing, because `operator[]` would add a zero entry for a status that never
    // came, and `text()` would print it.
    return answers.contains(key) ? answers[key] : 0;
  }
  std::string text() {
    std::lock_guard lock(mutex);
    std::string out;
    for (auto& [key, n] : answers) out += key + ": " + std::to_string(n) + " ";
    return out;
  }
};

// The steps build on each other: a steady load, the stop, refusals, the restart, and then proof
// that tokens and devices from before the outage still work.
TEST_F(CloudServicePostgresTest, AnOutageAnswers503AndTheServiceComesBackByItselfWithEverything) {
  auto cloud = startNode(false);
  auto mac = signIn(*cloud, "a@test", "mac-1", "mac");
  auto phone = signIn(*cloud, "a@test", "phone-1");
  auto refreshBody = Json{{"refreshToken", phone.refreshToken}}.dump();

  // Requests keep coming from a client of their own: the device list and a tablet's sign-in.
  Tally tally;
  std::atomic<bool> stop{false};
  std::thread load([&] {
    auto session = HttpSession::create();
    auto send = [&](HttpRequest request) {
      std::promise<HttpResult> promise;
      auto future = promise.get_future();
      session->perform(std::move(request), [&](HttpResult r) { promise.set_value(std::move(r)); });
      return future.get();
    };
    // Requests go out one at a time, at least 5 ms apart, so the 4000 rounds last 20 seconds or
    // more unless `stop` ends them sooner.
    for (int i = 0; i < 4000 && !stop; ++i) {
      HttpRequest request;
      request.timeout = std::chrono::seconds(10);
      // Even rounds read and odd rounds sign in, so the outage meets both kinds of request. The
      // tablet keeps one device id, which is why the final list shows it once.
      if (i % 2 == 0) {
        request.url = cloud->url() + "/v1/devices";
        request.headers = {{"Authorization", "Bearer " + mac.accessToken}};
      } else {
        request.method = "POST";
        request.url = cloud->url() + "/v1/auth/dev";
        request.headers = {{"Content-Type", "application/json"}};
        request.body = signInBody("a@test", "tablet-1", "tablet");
      }
      tally.add(send(std::move(request)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Looks every 20 ms for up to 15 seconds. The condition is evaluated once more at the end, so
  // one that came true during the last sleep still counts.
  auto waitFor = [](auto done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  EXPECT_TRUE(waitFor([&] { return tally.of("200") >= 20; })) << tally.text();

  ASSERT_TRUE(server_->stop());
  EXPECT_TRUE(waitFor([&] { return tally.of("503") >= 20; })) << tally.text();
  auto list = cloud->request("GET", "/v1/devices", std::nullopt, mac.accessToken);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 503);
  EXPECT_EQ(errorCode(list), "unavailable");
  // Tries the phone's refresh token while the database is down. The same body is sent again after
  // the restart and must then succeed.
  auto refresh = cloud->request("POST", "/v1/auth/refresh", refreshBody);
  EXPECT_EQ(refresh->status, 503);
  // So is a handshake that needs the store.
  ManualMainQueue queue;
  SocketClient socket(queue, HttpSession::create());
  socket.open(cloud->url(), "mac-1", mac.accessToken);
  EXPECT_TRUE(socket.waitEnded());

  ASSERT_TRUE(server_->restart());
  // Counts from here, so that answers from before the outage cannot pass for recovery: with 35 at
  // this point the tally has to reach 55.
  auto okBefore = tally.of("200");
  EXPECT_TRUE(waitFor([&] { return tally.of("200") >= okBefore + 20; })) << tally.text();
  stop = true;
  // After the join nothing adds to the tally any more, so the sums below compare final numbers.
  load.join();

  std::printf("answers: %s\n", tally.text().c_str());
  // Signal 0 delivers nothing and only checks that the process exists, so the service has lived
  // through the outage under the same pid.
  EXPECT_EQ(::kill(cloud->pid(), 0), 0) << "the service ended";
  // Every answer has to be a 200 or a 503. With 400 and 90 of these and one "transport", the sides
  // are 490 and 491 and the test fails. The lambda locks the mutex itself, after both `of` calls
  // have released it.
  EXPECT_EQ(tally.of("200") + tally.of("503"), [&] {
    std::lock_guard lock(tally.mutex);
    int all = 0;
    for (auto& [key, n] : tally.answers) all += n;
    return all;
  }()) << tally.text();

  // Nothing was lost: the devices, the mac's access token, and the phone's refresh token that
  // the refresh during the outage did not spend.
  list = cloud->request("GET", "/v1/devices", std::nullopt, mac.accessToken);
  EXPECT_EQ(deviceIds(list), (std::vector<std::string>{"mac-1", "phone-1", "tablet-1"}));
  refresh = cloud->request("POST", "/v1/auth/refresh", refreshBody);
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->status, 200) << refresh->body;
  // The failed device list requests must also have left their trace in the service's log.
  EXPECT_NE(cloud->log().find("GET /v1/devices failed: "), std::string::npos);
}

}  // namespace
}  // namespace ombrel::test
