// Three ombrel-cloud nodes sharing one data folder and one NATS server, behind HAProxy with the
// sample configuration from packaging/: what a device sees must not depend on which node serves
// it, nor on a node or the bus going away.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "CloudProcess.h"
#include "CloudTestSupport.h"
#include "TovrandKit/Testing/RequiredServices.h"

namespace ombrel::test {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Started once for the whole binary; tests keep to accounts of their own.
class Cluster : public ::testing::Environment {
 public:
  static constexpr int kNodes = 3;

  void SetUp() override {
    nats_ = findProgram("nats-server");
    haproxy_ = findProgram("haproxy");
    if (nats_.empty() || haproxy_.empty()) return;
    folder_ = makeScratchFolder("ombrel-cluster-test");
    data_ = folder_ / "data";
    natsPort_ = freePort();
    startNats();
    for (int i = 0; i < kNodes; ++i) nodes_[i] = startNode(i, 0);
    startProxy();
    ready_ = true;
  }

  void TearDown() override {
    proxy_.reset();
    for (auto& node : nodes_) node.reset();
    bus_.reset();
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

  void startNats() {
    bus_ = startServer({nats_.string(), "-a", "127.0.0.1", "-p", std::to_string(natsPort_)},
                       folder_ / "nats.log");
    if (!waitForPort(natsPort_)) throw std::runtime_error("no NATS");
  }
  void stopNats() { bus_.reset(); }

  // Port 0: a free one; otherwise the port a node had before, which the proxy knows.
  std::unique_ptr<CloudProcess> startNode(int index, std::uint16_t port) {
    CloudProcess::Options o;
    o.dataFolder = data_;
    o.extraArguments = {"--bus",     "nats://127.0.0.1:" + std::to_string(natsPort_),
                        "--node-id", "node" + std::to_string(index + 1),
                        "--listen",  "127.0.0.1:" + std::to_string(port)};
    return CloudProcess::start(o);
  }

  void startProxy() {
    std::ifstream in(OMBREL_HAPROXY_SAMPLE);
    std::stringstream text;
    text << in.rdbuf();
    auto config = text.str();
    proxyPort_ = freePort();
    auto replace = [&](const std::string& from, const std::string& to) {
      auto at = config.find(from);
      if (at == std::string::npos) throw std::runtime_error("the sample has no " + from);
      config.replace(at, from.size(), to);
    };
    replace("bind 127.0.0.1:8440", "bind 127.0.0.1:" + std::to_string(proxyPort_));
    for (int i = 0; i < kNodes; ++i) {
      replace("127.0.0.1:844" + std::to_string(i + 1),
              "127.0.0.1:" + std::to_string(portOf(nodes_[i]->url())));
    }
    auto file = folder_ / "haproxy.cfg";
    std::ofstream(file) << config;
    proxy_ = startServer({haproxy_.string(), "-db", "-f", file.string()}, folder_ / "haproxy.log");
    if (!waitForPort(proxyPort_)) throw std::runtime_error("no HAProxy");
  }

  [[nodiscard]] bool ready() const { return ready_; }
  CloudProcess& node(int index) { return *nodes_[index]; }
  std::unique_ptr<CloudProcess>& slot(int index) { return nodes_[index]; }
  [[nodiscard]] std::string proxyURL() const {
    return "http://127.0.0.1:" + std::to_string(proxyPort_);
  }

 private:
  std::filesystem::path nats_, haproxy_, folder_, data_;
  std::uint16_t natsPort_ = 0, proxyPort_ = 0;
  std::unique_ptr<ChildProcess> bus_;
  std::array<std::unique_ptr<CloudProcess>, kNodes> nodes_;
  std::unique_ptr<ChildProcess> proxy_;
  bool ready_ = false;
};

Cluster* const cluster = static_cast<Cluster*>(::testing::AddGlobalTestEnvironment(new Cluster));

class CloudClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_SERVICE(!cluster->ready(), "nats-server and haproxy");
    email_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "@test";
  }

  // Signs in through `via`; the account and the device id are the test's own (the nodes and their
  // store serve every test of the run).
  SignedIn device(const CloudProcess& via, const std::string& kind) {
    return signIn(via, email_, kind + "-" + email_.substr(0, email_.find('@')), kind);
  }

  static Json snapshot(std::vector<std::string> online) {
    return Json{{"type", "presence_snapshot"}, {"online", online}};
  }

  // Presence crosses nodes a moment after a socket opens: a socket opened elsewhere before that
  // hears of the device in a presence message rather than in its snapshot.
  static bool seenOnline(const CloudProcess& node, const SignedIn& asker, const std::string& id) {
    return eventually([&] {
      auto reply = node.request("GET", "/v1/devices", std::nullopt, asker.accessToken);
      if (!reply || reply->status != 200) return false;
      auto list = Json::parse(reply->body);
      for (auto& d : list["devices"]) {
        if (d["id"] == id) return d["online"] == true;
      }
      return false;
    });
  }

  std::unique_ptr<SocketClient> connect(const std::string& url, const SignedIn& device) {
    auto client = std::make_unique<SocketClient>(queue_, session_);
    client->open(url, device.deviceId, device.accessToken);
    return client;
  }

  // The next message that is not a presence change of another device.
  static Json presence(const std::string& device, bool online) {
    return Json{{"type", "presence"}, {"deviceId", device}, {"online", online}};
  }

  static std::string frame(const std::string& to, int n) {
    return Json{{"to", to}, {"type", "n"}, {"payload", n}}.dump();
  }

  // Sends `count` numbered frames each way, interleaved, and checks that each side got exactly
  // those, in order.
  void relayBothWays(SocketClient& a, const std::string& aId, SocketClient& b,
                     const std::string& bId, int count) {
    for (int i = 0; i < count; ++i) {
      a.send(frame(bId, i));
      b.send(frame(aId, i));
    }
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(b.next(), (Json{{"from", aId}, {"type", "n"}, {"payload", i}}));
      ASSERT_EQ(a.next(), (Json{{"from", bId}, {"type", "n"}, {"payload", i}}));
    }
  }

  std::string email_;
  ManualMainQueue queue_;
  std::shared_ptr<HttpSession> session_ = HttpSession::create();
};

TEST_F(CloudClusterTest, DevicesOnDifferentNodesSeeEachOtherAndRelayInOrder) {
  auto& one = cluster->node(0);
  auto& two = cluster->node(1);
  auto& three = cluster->node(2);
  auto mac = device(one, "mac");
  auto phone = device(three, "phone");
  auto macSocket = connect(one.url(), mac);
  ASSERT_EQ(macSocket->next(), snapshot({}));
  ASSERT_TRUE(seenOnline(three, phone, mac.deviceId));
  auto phoneSocket = connect(three.url(), phone);
  EXPECT_EQ(phoneSocket->next(), snapshot({mac.deviceId}));
  EXPECT_EQ(macSocket->next(), presence(phone.deviceId, true));

  relayBothWays(*macSocket, mac.deviceId, *phoneSocket, phone.deviceId, 50);
  // The size limit is the same for a frame that crosses nodes.
  macSocket->send(
      Json{{"to", phone.deviceId}, {"type", "big"}, {"payload", std::string(300 * 1024, 'x')}}
          .dump());
  EXPECT_EQ(macSocket->next(), Json::parse(R"({"type":"error","code":"too_large"})"));

  // The device list through the third node knows both are online.
  auto list = Json::parse(two.request("GET", "/v1/devices", std::nullopt, mac.accessToken)->body);
  for (auto& d : list["devices"]) EXPECT_EQ(d["online"], true) << d.dump();

  phoneSocket->close(1000);
  EXPECT_EQ(macSocket->next(), presence(phone.deviceId, false));
  macSocket->send(frame(phone.deviceId, 1));
  EXPECT_EQ(macSocket->next(), Json::parse(R"({"type":"error","code":"peer_offline"})"));
}

TEST_F(CloudClusterTest, ASocketOnAnotherNodeReplacesTheFirstWith4000) {
  auto mac = device(cluster->node(0), "mac");
  auto phone = device(cluster->node(0), "phone");
  auto macSocket = connect(cluster->node(2).url(), mac);
  macSocket->next();
  auto first = connect(cluster->node(0).url(), phone);
  ASSERT_EQ(first->next()["type"], "presence_snapshot");
  EXPECT_EQ(macSocket->next(), presence(phone.deviceId, true));
  // Otherwise the mac may come online in the second socket's presence after its snapshot.
  ASSERT_TRUE(seenOnline(cluster->node(1), phone, mac.deviceId));
  auto second = connect(cluster->node(1).url(), phone);
  ASSERT_EQ(second->next(), snapshot({mac.deviceId}));
  ASSERT_TRUE(first->waitEnded());
  EXPECT_EQ(first->task().closeCode(), 4000);
  // Still online: no news for the mac, and frames reach the newer socket.
  relayBothWays(*macSocket, mac.deviceId, *second, phone.deviceId, 5);
}

TEST_F(CloudClusterTest, RemovalThroughAnotherNodeClosesTheSocketWith4401) {
  auto& one = cluster->node(0);
  auto& two = cluster->node(1);
  auto mac = device(one, "mac");
  auto phone = device(one, "phone");
  auto macSocket = connect(one.url(), mac);
  macSocket->next();
  ASSERT_TRUE(seenOnline(cluster->node(2), phone, mac.deviceId));
  auto phoneSocket = connect(cluster->node(2).url(), phone);
  EXPECT_EQ(phoneSocket->next(), snapshot({mac.deviceId}));
  ASSERT_EQ(macSocket->next(), presence(phone.deviceId, true));

  EXPECT_EQ(
      two.request("DELETE", "/v1/devices/" + mac.deviceId, std::nullopt, phone.accessToken)->status,
      204);
  ASSERT_TRUE(macSocket->waitEnded());
  EXPECT_EQ(macSocket->task().closeCode(), 4401);
  EXPECT_EQ(phoneSocket->next(), presence(mac.deviceId, false));

  EXPECT_EQ(two.request("DELETE", "/v1/account", std::nullopt, phone.accessToken)->status, 204);
  ASSERT_TRUE(phoneSocket->waitEnded());
  EXPECT_EQ(phoneSocket->task().closeCode(), 4401);
}

TEST_F(CloudClusterTest, DevicesOfAKilledNodeComeBackThroughTheProxyWithNothingLost) {
  auto& one = cluster->node(0);
  auto mac = device(one, "mac");
  auto phone = device(one, "phone");
  auto macSocket = connect(one.url(), mac);
  macSocket->next();
  // Whichever node the proxy picks for the phone must know the mac by then, or the mac comes in
  // a presence message after the phone's snapshot rather than in it.
  for (int i = 0; i < Cluster::kNodes; ++i) {
    ASSERT_TRUE(seenOnline(cluster->node(i), phone, mac.deviceId));
  }

  // The phone through the proxy, on any node but the mac's.
  std::unique_ptr<SocketClient> phoneSocket;
  int holder = -1;
  for (int attempt = 0; attempt < 6 && holder <= 0; ++attempt) {
    phoneSocket = connect(cluster->proxyURL(), phone);
    ASSERT_EQ(phoneSocket->next()["type"], "presence_snapshot");
    ASSERT_EQ(macSocket->next(), presence(phone.deviceId, true));
    for (int i = 0; i < Cluster::kNodes; ++i) {
      if (cluster->node(i).control("send?deviceId=" + phone.deviceId, R"({"type":"probe"})"))
        holder = i;
    }
    ASSERT_EQ(phoneSocket->next()["type"], "probe");
    if (holder == 0) {
      phoneSocket->close(1000);
      ASSERT_EQ(macSocket->next(), presence(phone.deviceId, false));
    }
  }
  ASSERT_GT(holder, 0);
  relayBothWays(*macSocket, mac.deviceId, *phoneSocket, phone.deviceId, 10);

  auto port = portOf(cluster->node(holder).url());
  ::kill(cluster->node(holder).pid(), SIGKILL);
  ASSERT_TRUE(phoneSocket->waitEnded(10s));
  EXPECT_EQ(macSocket->next(15s), presence(phone.deviceId, false));

  phoneSocket = connect(cluster->proxyURL(), phone);
  EXPECT_EQ(phoneSocket->next(10s), snapshot({mac.deviceId}));
  EXPECT_EQ(macSocket->next(), presence(phone.deviceId, true));
  relayBothWays(*macSocket, mac.deviceId, *phoneSocket, phone.deviceId, 50);
  macSocket->close(1000);
  EXPECT_EQ(phoneSocket->next(), presence(mac.deviceId, false));
  EXPECT_EQ(phoneSocket->next(500ms), Json());

  // Back, for the tests after this one.
  cluster->slot(holder).reset();
  cluster->slot(holder) = cluster->startNode(holder, port);
}

TEST_F(CloudClusterTest, RelayResumesAfterTheBusRestartsWithoutRestartingANode) {
  auto& one = cluster->node(0);
  auto& three = cluster->node(2);
  auto mac = device(one, "mac");
  auto phone = device(one, "phone");
  auto macSocket = connect(one.url(), mac);
  macSocket->next();
  ASSERT_TRUE(seenOnline(three, phone, mac.deviceId));
  auto phoneSocket = connect(three.url(), phone);
  EXPECT_EQ(phoneSocket->next(), snapshot({mac.deviceId}));
  ASSERT_EQ(macSocket->next(), presence(phone.deviceId, true));
  relayBothWays(*macSocket, mac.deviceId, *phoneSocket, phone.deviceId, 5);

  cluster->stopNats();
  cluster->startNats();
  // Back on the new server, and not merely never told that the old one went.
  auto connected = [](const CloudProcess& node) {
    auto reply = node.request("GET", "/healthz");
    return reply && Json::parse(reply->body, nullptr, false).value("bus", "") == "connected" &&
           node.log().find("bus reconnected") != std::string::npos;
  };
  for (int i = 0; i < Cluster::kNodes; ++i) {
    EXPECT_TRUE(eventually([&] { return connected(cluster->node(i)); })) << "node " << i + 1;
  }
  // Each side knows the other is online (it may have seen it go and come back meanwhile).
  EXPECT_TRUE(seenOnline(one, mac, phone.deviceId));
  EXPECT_TRUE(seenOnline(three, phone, mac.deviceId));
  auto drain = [](SocketClient& socket) {
    while (socket.next(300ms)["type"] == "presence") {
    }
  };
  drain(*macSocket);
  drain(*phoneSocket);
  relayBothWays(*macSocket, mac.deviceId, *phoneSocket, phone.deviceId, 20);
}

TEST_F(CloudClusterTest, ANodeThatStopsSaysSoAndItsDevicesGoOfflineAtOnce) {
  auto& one = cluster->node(0);
  auto mac = device(one, "mac");
  auto phone = device(one, "phone");
  auto macSocket = connect(one.url(), mac);
  macSocket->next();
  auto phoneSocket = connect(cluster->node(1).url(), phone);
  phoneSocket->next();
  ASSERT_EQ(macSocket->next(), presence(phone.deviceId, true));

  auto port = portOf(cluster->node(1).url());
  auto logged = one.log().size();
  cluster->slot(1).reset();  // SIGTERM
  EXPECT_EQ(macSocket->next(15s), presence(phone.deviceId, false));
  // Told by the node itself, not found out by its silence.
  EXPECT_EQ(one.log().find("node node2 not heard from", logged), std::string::npos);
  cluster->slot(1) = cluster->startNode(1, port);
}

TEST_F(CloudClusterTest, ASilentReceiverIsClosedByItsOwnNodeForFramesFromAnother) {
  auto& one = cluster->node(0);
  auto& three = cluster->node(2);
  auto mac = device(one, "mac");
  auto silent = device(one, "phone");
  auto macSocket = connect(one.url(), mac);
  macSocket->next();
  int fd = openSilentSocket(three.url(), silent.deviceId, silent.accessToken);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(macSocket->next(), presence(silent.deviceId, true));

  // Far more than the socket and the kernel between them hold.
  const auto frame =
      Json{{"to", silent.deviceId}, {"type", "bulk"}, {"payload", std::string(200 * 1024, 'b')}}
          .dump();
  bool wentOffline = false;
  for (int i = 0; i < 80 && !wentOffline; ++i) {
    macSocket->send(frame);
    for (auto got = macSocket->next(20ms); !got.is_null(); got = macSocket->next(20ms)) {
      wentOffline = wentOffline || got == presence(silent.deviceId, false);
    }
  }
  EXPECT_TRUE(wentOffline);
  ::close(fd);
  EXPECT_NE(
      three.log().find("socket " + silent.deviceId + " not reading; closed to try again later"),
      std::string::npos);
}

}  // namespace
}  // namespace ombrel::test
