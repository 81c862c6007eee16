// HttpSession and WebSocketTask against a real ombrel-cloud: pings, oversized messages, closes,
// refused handshakes, and TLS with a test CA (trusted through SSL_CERT_FILE) and host-name checks.
#include <cstdlib>

#include <gtest/gtest.h>

#include "CloudProcess.h"
#include "CloudTestSupport.h"
#include "TovrandKit/Cloud/APIClient.h"
#include "TovrandKit/CloudSignaling/CloudSignaling.h"
#include "TovrandKit/Stores/MemoryTokenStore.h"

namespace ombrel::test {
namespace {

using namespace std::chrono_literals;

// Each test starts with a connected client whose snapshot has been read, so next() returns what
// the test itself caused. The client still has a receive waiting.
class WebSocketTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = CloudProcess::start();
    device_ = signIn(*cloud_, "a@test", "dev-a");
    client_.open(cloud_->url(), "dev-a", device_.accessToken);
    ASSERT_EQ(client_.next()["type"], "presence_snapshot");
  }

  std::unique_ptr<CloudProcess> cloud_;
  ManualMainQueue queue_;
  std::shared_ptr<HttpSession> session_ = HttpSession::create();
  SignedIn device_;
  // Declared last so that it is destroyed first: its destructor closes the socket while the queue
  // it refers to still exists.
  SocketClient client_{queue_, session_};
};

TEST_F(WebSocketTaskTest, EveryPingIsAnsweredWithAPong) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The outer optional tells whether the completion ran and the inner one holds its error, so an
    // inner nullopt means the pong came.
    std::optional<std::optional<TransportError>> pong;
    client_.task().sendPing([&](std::optional<TransportError> error) { pong = error; });
    ASSERT_TRUE(queue_.waitUntil([&] { return pong.has_value(); }));
    EXPECT_EQ(*pong, std::nullopt);
  }
}

TEST_F(WebSocketTaskTest, APingOnAFrozenPeerGetsNoAnswer) {
  ASSERT_TRUE(cloud_->control("freeze?deviceId=dev-a"));
  queue_.waitUntil([] { return false; }, 200ms);  // the service's last read ends
  std::optional<std::optional<TransportError>> pong;
  client_.task().sendPing([&](std::optional<TransportError> error) { pong = error; });
  // The task reports nothing in this time. Giving up on a missing pong is left to its user, as the
  // signaling connection does after ten seconds.
  EXPECT_FALSE(queue_.waitUntil([&] { return pong.has_value(); }, 500ms));
}

TEST_F(WebSocketTaskTest, MessagesOverTheLimitAreDroppedAndLaterOnesStillArrive) {
  // The payload alone is 1 MiB, so the JSON around it takes the message just past that size.
  Json big{{"type", "big"}, {"payload", std::string(1024 * 1024, 'a')}};
  ASSERT_TRUE(cloud_->control("send?deviceId=dev-a", big.dump()));
  ASSERT_TRUE(cloud_->control("send?deviceId=dev-a", R"({"type":"after"})"));
  // The next message is the second one: the large one is dropped without an error, a gap or a null
  // in its place.
  EXPECT_EQ(client_.next(), Json::parse(R"({"type":"after"})"));
  EXPECT_FALSE(client_.ended());
}

TEST_F(WebSocketTaskTest, NothingIsReadWhileNoReceiveWaitsSoAFloodStaysWithTheSender) {
  // One receive waits (the client asks again only when the queue runs); nothing runs the queue
  // while the service sends far more than the socket buffers and its own queue for a device hold.
  // A client that read on would take it all; this one stops, and the service gives up on it.
  const std::string payload(1000 * 1024, 'a');
  // Each message stays below 1 MiB, so the client would not drop it for its size. All 64 would
  // come to 62.5 MiB.
  Json message{{"type", "flood"}, {"payload", payload}};
  int accepted = 0;
  while (accepted < 64 && cloud_->control("send?deviceId=dev-a", message.dump())) ++accepted;
  // The control call fails once the service no longer has the device's socket, which is what ends
  // the loop early.
  EXPECT_LT(accepted, 64);
  EXPECT_EQ(cloud_->stats()["sockets"], 0);
  // Once asked again, the client reads what was in the buffers and then sees the end.
  EXPECT_TRUE(client_.waitEnded(std::chrono::seconds(10)));
}

TEST_F(WebSocketTaskTest, TheServersCloseCodeIsReported) {
  ASSERT_TRUE(cloud_->control("close?deviceId=dev-a&code=4321"));
  ASSERT_TRUE(client_.waitEnded());
  EXPECT_EQ(client_.task().closeCode(), 4321);
  // The status of the upgrade is kept after the close, so a connection that was accepted and later
  // closed can be told from a refused one.
  EXPECT_EQ(client_.task().httpStatus(), 101);
}

TEST_F(WebSocketTaskTest, ADroppedConnectionEndsWithoutACloseCode) {
  ASSERT_TRUE(cloud_->control("drop?deviceId=dev-a"));
  ASSERT_TRUE(client_.waitEnded());
  // The connection ended without a close frame, so there is no code to report.
  EXPECT_EQ(client_.task().closeCode(), std::nullopt);
  std::optional<std::optional<TransportError>> sent;
  // Sending on an ended task still completes, with an error, so a caller is not left waiting for
  // it.
  client_.task().send("x", [&](std::optional<TransportError> error) { sent = error; });
  ASSERT_TRUE(queue_.waitUntil([&] { return sent.has_value(); }));
  EXPECT_TRUE(sent->has_value());
}

TEST_F(WebSocketTaskTest, ARefusedHandshakeReportsItsStatusAndNoConnectionReportsNone) {
  // Set after client_ connected, so it applies to the handshake of the next socket for this
  // device.
  ASSERT_TRUE(cloud_->control("refuse?deviceId=dev-a&status=503"));
  SocketClient refused(queue_, session_);
  refused.open(cloud_->url(), "dev-a", device_.accessToken);
  ASSERT_TRUE(refused.waitEnded());
  EXPECT_EQ(refused.task().httpStatus(), 503);
  SocketClient nowhere(queue_, session_);
  // Nothing is expected to listen on port 1, so the attempt ends before any HTTP reply and there
  // is no status to report.
  nowhere.open("http://127.0.0.1:1", "dev-a", device_.accessToken);
  ASSERT_TRUE(nowhere.waitEnded());
  EXPECT_EQ(nowhere.task().httpStatus(), std::nullopt);
}

TEST_F(WebSocketTaskTest, NoCompletionArrivesAfterCancel) {
  bool called = false;
  client_.task().receive([&](auto) { called = true; });
  client_.task().cancel(1000);
  ASSERT_TRUE(cloud_->control("send?deviceId=dev-a", R"({"type":"late"})") ||
              true);  // the socket may already be gone on the server
  // Gives a completion that slipped past the cancel real time to reach the queue.
  queue_.waitUntil([] { return false; }, 300ms);
  EXPECT_FALSE(called);
}

// A test CA, a certificate for localhost and 127.0.0.1, and one for another name.
class TlsTest : public ::testing::Test {
 protected:
  // The CA and both certificates are made once and shared by the suite, since the tests only read
  // them. They are held by pointer so that TearDownTestSuite decides when they go.
  static void SetUpTestSuite() {
    folder_ = new std::filesystem::path(makeScratchFolder("ombrel-tls"));
    ca_ = new TestCA(TestCA::create(*folder_));
    good_ = new auto(ca_->issue("localhost", "DNS:localhost,IP:127.0.0.1"));
    wrongName_ = new auto(ca_->issue("elsewhere", "DNS:elsewhere.test"));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*folder_);
    delete folder_;
    delete ca_;
    delete good_;
    delete wrongName_;
  }
  // Set again before each test because one of them points the variable at another file.
  void SetUp() override { ::setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  static std::unique_ptr<CloudProcess> startWith(
      const std::pair<std::filesystem::path, std::filesystem::path>& certificate) {
    CloudProcess::Options options;
    options.tls = certificate;
    return CloudProcess::start(options);
  }

  static inline std::filesystem::path* folder_;
  static inline TestCA* ca_;
  static inline std::pair<std::filesystem::path, std::filesystem::path>* good_;
  static inline std::pair<std::filesystem::path, std::filesystem::path>* wrongName_;
  ManualMainQueue queue_;
};

TEST_F(TlsTest, TheApiClientAndTheSocketWorkOverTlsWithATrustedCertificate) {
  auto cloud = startWith(*good_);
  ASSERT_TRUE(cloud->url().starts_with("https://127.0.0.1:"));
  auto port = cloud->url().substr(cloud->url().rfind(':'));
  // The two addresses use different entries of the same certificate, the IP one and the DNS one.
  for (std::string base : {cloud->url(), "https://localhost" + port}) {
    SCOPED_TRACE(base);
    // A new store and session for each address keep tokens and connections from the first round
    // out of the second.
    auto store = std::make_shared<MemoryTokenStore>();
    auto session = HttpSession::create();
    auto api = APIClient::create(ServerConfig{base}, store, session, queue_);
    std::optional<APIClient::Result<Tokens>> tokens;
    api->devSignIn("a@test", DeviceInfo{"mac-1", "Mac", DeviceKind::mac, fakePublicKey()},
                   [&](auto result) { tokens = std::move(result); });
    ASSERT_TRUE(queue_.waitUntil([&] { return tokens.has_value(); }));
    ASSERT_TRUE(*tokens) << toString(tokens->error());
    SocketClient socket(queue_, session);
    socket.open(base, "mac-1", (*tokens)->accessToken);
    EXPECT_EQ(socket.next()["type"], "presence_snapshot");
  }
}

TEST_F(TlsTest, TheSignalingConnectionUsesWssForAnHttpsServer) {
  auto cloud = startWith(*good_);
  auto port = cloud->url().substr(cloud->url().rfind(':'));
  // The path and query are there to be discarded: both sign-in and the socket have to reach the
  // service's own paths for the connection to come online.
  ServerConfig config{"https://localhost" + port + "/ignored?x=1"};
  auto store = std::make_shared<MemoryTokenStore>();
  auto session = HttpSession::create();
  auto api = APIClient::create(config, store, session, queue_);
  std::optional<APIClient::Result<Tokens>> tokens;
  api->devSignIn("a@test", DeviceInfo{"mac-1", "Mac", DeviceKind::mac, fakePublicKey()},
                 [&](auto result) { tokens = std::move(result); });
  ASSERT_TRUE(queue_.waitUntil([&] { return tokens.has_value(); }));
  ASSERT_TRUE(*tokens);
  auto signaling = CloudSignaling::create(api, config, "mac-1", session, queue_);
  signaling->start();
  EXPECT_TRUE(
      queue_.waitUntil([&] { return signaling->state().value() == SignalingState::online; }));
  signaling->stop();
}

TEST_F(TlsTest, AnUntrustedOrMisnamedCertificateIsATransportError) {
  auto misnamed = startWith(*wrongName_);
  auto good = startWith(*good_);
  struct Case {
    const char* name;
    std::string url;
    bool trustTestCA;
  };
  // Each case breaks one condition and keeps the other: a trusted CA with the wrong name, then the
  // right name with a CA that is not trusted.
  const Case cases[] = {
      {"name mismatch", misnamed->url(), true},
      {"untrusted CA", good->url(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No such file is created, so the test CA is no longer found. The setting stays in place for
    // the rest of the loop, so a case that needs the CA has to come before this one.
    if (!c.trustTestCA) ::setenv("SSL_CERT_FILE", (*folder_ / "none.pem").c_str(), 1);
    // Created after the variable is set, so that each case starts from its own trust settings.
    auto session = HttpSession::create();
    std::optional<HttpResult> result;
    session->perform(HttpRequest{"GET", c.url + "/v1/ice", {}, std::nullopt, 5s},
                     std::make_shared<MainPoster>(queue_),
                     [&](HttpResult r) { result = std::move(r); });
    ASSERT_TRUE(queue_.waitUntil([&] { return result.has_value(); }));
    ASSERT_FALSE(*result);
    // Looking for "TLS" in the message keeps a refused connection or a timeout from passing as a
    // certificate failure.
    EXPECT_NE(result->error().message.find("TLS"), std::string::npos) << result->error().message;
    SocketClient socket(queue_, session);
    socket.open(c.url, "mac-1", std::string("token"));
    ASSERT_TRUE(socket.waitEnded());
    // The certificate is rejected before the upgrade request is sent, so there is no HTTP status
    // and the token's value does not matter.
    EXPECT_EQ(socket.task().httpStatus(), std::nullopt);
  }
}

}  // namespace
}  // namespace ombrel::test
