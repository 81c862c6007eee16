// The signaling connection against a real ombrel-cloud: real sockets on the network thread, with
// every timer (keep-alive, pong watchdog, backoff, outbox age) on a ManualMainQueue's virtual time.
#include "TovrandKit/CloudSignaling/CloudSignaling.h"

#include <iostream>

#include <gtest/gtest.h>

#include "CloudProcess.h"
#include "CloudTestSupport.h"
#include "TovrandKit/Stores/MemoryTokenStore.h"

namespace ombrel::test {
namespace {

using namespace std::chrono_literals;

// Signs in mac-1 through api_, which keeps its tokens in store_, and phone-1 by a direct request,
// both on one account. Two clocks are in play: queue_.advance() moves the virtual time that fires
// signaling_'s timers, while waitUntil() waits in real time for the sockets. A test must therefore
// wait for a network result before it advances past the timer that depends on it.
class CloudSignalingTest : public ::testing::Test {
 protected:
  // Leaves signaling_ created but not started and the phone without a socket, so that a test can
  // queue frames, change the jitter or arm a refusal before the first handshake.
  void SetUp() override {
    // The phone here reads only while a test waits on its queue, and may fall far behind a
    // burst: the service's shedding of slow receivers has tests of its own.
    CloudProcess::Options options;
    // 67108864 is 64 × 1024 × 1024; the largest burst in these tests is 80 payloads of 150 KiB,
    // about 12 MB.
    options.extraArguments = {"--max-socket-queue", "67108864"};
    cloud_ = CloudProcess::start(options);
    config_ = ServerConfig{cloud_->url()};
    api_ = APIClient::create(config_, store_, session_, queue_);
    std::optional<APIClient::Result<Tokens>> signedIn;
    api_->devSignIn("a@test", DeviceInfo{"mac-1", "Mac", DeviceKind::mac, fakePublicKey()},
                    [&](auto result) { signedIn = std::move(result); });
    // The first check is that the callback ran at all, the next that its result holds tokens and
    // not an error.
    ASSERT_TRUE(queue_.waitUntil([&] { return signedIn.has_value(); }));
    ASSERT_TRUE(*signedIn);
    phone_ = signIn(*cloud_, "a@test", "phone-1");
    // The lambda reads jitter_ at each call, so a test can still change it after SetUp.
    signaling_ = CloudSignaling::create(api_, config_, "mac-1", session_, queue_,
                                        [this] { return jitter_; });
    signaling_->onMessage = [this](const std::string& from, const std::string& type,
                                   const Bytes& payload) {
      messages_.push_back({from, type, Json::parse(toString(payload))});
    };
    signaling_->onPeerError = [this](const std::string& code) { peerErrors_.push_back(code); };
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "ombrel-cloud log:\n" << cloud_->log();
    // TearDown also runs when an ASSERT in SetUp has cut it short, so either pointer may still be
    // null here.
    if (signaling_) signaling_->stop();
    if (phoneSocket_) phoneSocket_->close(1000);
  }

  // The timeout is real time. No virtual time passes while this waits, so a state that needs a
  // timer is reached only if the test has advanced the queue first.
  bool waitFor(SignalingState state, std::chrono::milliseconds timeout = 5s) {
    return queue_.waitUntil([&] { return signaling_->state().value() == state; }, timeout);
  }
  // Takes the snapshot off the socket, so the next frame a test reads is one sent after the phone
  // connected. A second call replaces the earlier client, whose destructor closes its socket.
  void connectPhone() {
    phoneSocket_ = std::make_unique<SocketClient>(queue_, session_);
    phoneSocket_->open(cloud_->url(), "phone-1", phone_.accessToken);
    ASSERT_EQ(phoneSocket_->next()["type"], "presence_snapshot");
  }
  // Counts the handshakes of every device, refused ones included, so a phone connected in the same
  // test adds one.
  int handshakes() { return cloud_->stats()["handshakes"].get<int>(); }
  // Lets real network completions (a pong, a close) reach the queue without moving virtual time.
  void settle(std::chrono::milliseconds real = 300ms) {
    // The condition never holds, so the wait lasts the whole real interval and handles whatever
    // arrives in it.
    queue_.waitUntil([] { return false; }, real);
  }
  // An empty store and a failed load both come out as nullopt.
  std::optional<Tokens> stored() { return store_->load().value_or(std::nullopt); }

  struct Received {
    std::string from;
    std::string type;
    Json payload;
  };

  std::unique_ptr<CloudProcess> cloud_;
  ManualMainQueue queue_;
  std::shared_ptr<HttpSession> session_ = HttpSession::create();
  std::shared_ptr<MemoryTokenStore> store_ = std::make_shared<MemoryTokenStore>();
  ServerConfig config_;
  std::shared_ptr<APIClient> api_;
  std::shared_ptr<CloudSignaling> signaling_;
  SignedIn phone_;
  // Declared after queue_ because SocketClient keeps a reference to it: members are destroyed in
  // reverse order, so the queue outlives the client.
  std::unique_ptr<SocketClient> phoneSocket_;
  // At 1.0 the backoff delays have their full length, at 0.0 half of it.
  double jitter_ = 1.0;
  std::vector<Received> messages_;
  std::vector<std::string> peerErrors_;
};

TEST_F(CloudSignalingTest, GoesOnlineOnTheSnapshotAndRelaysBothWays) {
  connectPhone();
  std::vector<SignalingState> states;
  auto subscription = signaling_->state().subscribe([&](auto s) { states.push_back(s); });
  signaling_->start();
  // A second start while connecting must change nothing: another socket would make the handshake
  // count 3, and a repeated state would show up in `states`.
  signaling_->start();
  EXPECT_EQ(signaling_->state().value(), SignalingState::connecting);
  ASSERT_TRUE(waitFor(SignalingState::online));
  EXPECT_EQ(signaling_->online().value(), std::set<std::string>{"phone-1"});
  EXPECT_EQ(handshakes(), 2);  // the phone's and one of ours
  EXPECT_EQ(states, (std::vector{SignalingState::connecting, SignalingState::online}));

  phoneSocket_->send(R"({"to":"mac-1","type":"connect_request","payload":{"body":"b","sig":"s"}})");
  ASSERT_TRUE(queue_.waitUntil([&] { return !messages_.empty(); }));
  EXPECT_EQ(messages_[0].from, "phone-1");
  EXPECT_EQ(messages_[0].type, "connect_request");
  EXPECT_EQ(messages_[0].payload, Json::parse(R"({"body":"b","sig":"s"})"));

  // The service sent this when mac-1 came online, so it is ahead of the answer in the phone's
  // queue and has to be read first.
  EXPECT_EQ(phoneSocket_->next(),
            Json::parse(R"({"type":"presence","deviceId":"mac-1","online":true})"));
  // The sender names only the receiver; the service delivers the frame with `from` set to the
  // sending device.
  signaling_->send("phone-1", "sdp_answer", toBytes(R"({"body":"x","sig":"y"})"));
  EXPECT_EQ(phoneSocket_->next(), Json::parse(R"({"from":"mac-1","type":"sdp_answer",
                                                  "payload":{"body":"x","sig":"y"}})"));
  // An unknown receiver is reported through onPeerError, and the connection stays up for the
  // presence checks that follow.
  signaling_->send("nobody", "x", toBytes("1"));
  ASSERT_TRUE(queue_.waitUntil([&] { return !peerErrors_.empty(); }));
  EXPECT_EQ(peerErrors_, std::vector<std::string>{"peer_offline"});

  phoneSocket_->close(1000);
  // Presence has to follow the phone's leaving and return over the same signaling connection, with
  // no restart in between.
  ASSERT_TRUE(queue_.waitUntil([&] { return signaling_->online().value().empty(); }));
  connectPhone();
  ASSERT_TRUE(queue_.waitUntil([&] { return !signaling_->online().value().empty(); }));
}

TEST_F(CloudSignalingTest, FramesQueuedWhileNotOnlineAreFlushedUnlessOlderThanThirtySeconds) {
  connectPhone();
  signaling_->send("phone-1", "stale", toBytes("1"));
  // At the flush "stale" is 31 s old, just over the limit, and "fresh" is 0 s old.
  queue_.advance(31s);
  signaling_->send("phone-1", "fresh", toBytes(R"("abc")"));
  signaling_->send("phone-1", "bad payload", toBytes("{not json"));
  // The two are "stale" and "fresh": age is checked only at the flush, whereas a payload that is
  // not JSON is refused by send() itself.
  EXPECT_EQ(signaling_->outboxSize(), 2u);
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::online));
  EXPECT_EQ(phoneSocket_->next()["type"], "presence");
  EXPECT_EQ(phoneSocket_->next(),
            Json::parse(R"({"from":"mac-1","type":"fresh","payload":"abc"})"));
  // Null means that nothing more came within 300 ms, so neither "stale" nor "bad payload" was
  // relayed.
  EXPECT_TRUE(phoneSocket_->next(300ms).is_null());
  EXPECT_EQ(signaling_->outboxSize(), 0u);
}

TEST_F(CloudSignalingTest, StopEmptiesTheOutboxAndLateEventsChangeNothing) {
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::online));
  signaling_->stop();
  // A stopped connection still accepts frames into its outbox, which gives the second stop()
  // something to empty.
  signaling_->send("phone-1", "x", toBytes("1"));
  EXPECT_EQ(signaling_->outboxSize(), 1u);
  auto before = handshakes();
  // Longer than the 25 s ping interval, the 10 s pong limit and the longest backoff tested here (8
  // s), so a timer that outlived stop() would fire and show up as a new handshake or state.
  queue_.advance(120s);
  settle();
  EXPECT_EQ(signaling_->state().value(), SignalingState::offline);
  EXPECT_EQ(handshakes(), before);
  // stop() has to clear the outbox even when the connection is already stopped.
  signaling_->stop();
  EXPECT_EQ(signaling_->outboxSize(), 0u);
  // A new start begins afresh.
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::online));
  EXPECT_EQ(signaling_->attempt(), 0);
}

TEST_F(CloudSignalingTest, CloseCode4000StopsForGoodButKeepsTheOutbox) {
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::online));
  // Unlike 4401, this code ends the connection without signing out: the state becomes offline and
  // the tokens stay in the store.
  ASSERT_TRUE(cloud_->control("close?deviceId=mac-1&code=4000"));
  ASSERT_TRUE(waitFor(SignalingState::offline));
  EXPECT_FALSE(signaling_->running());
  signaling_->send("phone-1", "before", toBytes("1"));
  auto before = handshakes();
  // Ages "before" to 120 s, so that it is over the limit at the flush below while "later" is new.
  queue_.advance(120s);
  settle();
  EXPECT_EQ(handshakes(), before);
  // The outbox survives; its old entry is dropped only by the age limit at the next flush.
  signaling_->send("phone-1", "later", toBytes("1"));
  EXPECT_EQ(signaling_->outboxSize(), 2u);
  EXPECT_TRUE(stored());

  // Comes after the handshake comparison, because the phone's own handshake would raise that
  // count.
  connectPhone();
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::online));
  EXPECT_EQ(phoneSocket_->next()["type"], "presence");
  // "later" directly follows the presence frame, which shows that "before" was dropped and not
  // sent ahead of it.
  EXPECT_EQ(phoneSocket_->next()["type"], "later");
}

// `name` is more than a label: the test compares it with "403 handshake" to decide whether to drop
// the socket, so the two texts must stay the same.
struct SignOutCase {
  const char* name;
  const char* control;  // applied while online; the socket is then made to close
};

TEST_F(CloudSignalingTest, CloseCode4401AndA403HandshakeSignOutAndForgetTheTokens) {
  const SignOutCase cases[] = {
      {"close 4401", "close?deviceId=mac-1&code=4401"},
      {"403 handshake", "refuse?deviceId=mac-1&status=403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case ends with the tokens forgotten, so the next one needs a new sign-in before it
    // can start.
    if (!stored()) {
      std::optional<APIClient::Result<Tokens>> again;
      api_->devSignIn("a@test", DeviceInfo{"mac-1", "Mac", DeviceKind::mac, fakePublicKey()},
                      [&](auto r) { again = std::move(r); });
      ASSERT_TRUE(queue_.waitUntil([&] { return again.has_value(); }));
    }
    signaling_->start();
    ASSERT_TRUE(waitFor(SignalingState::online));
    ASSERT_TRUE(cloud_->control(c.control));
    // A refusal applies only to a handshake, so the open socket has to be dropped to force a new
    // one.
    if (std::string(c.name) == "403 handshake") {
      ASSERT_TRUE(cloud_->control("drop?deviceId=mac-1"));
    }
    // The result is not asserted because the next state differs: close 4401 leads to signedOut, a
    // dropped socket to connecting.
    queue_.waitUntil([&] { return signaling_->state().value() != SignalingState::online; });
    // Only the 403 case passes through connecting. The frame queued there gives the sign-out
    // something to discard, so the empty outbox checked below means more.
    if (signaling_->state().value() == SignalingState::connecting) {
      signaling_->send("phone-1", "dropped", toBytes("1"));
      EXPECT_EQ(signaling_->outboxSize(), 1u);
    }
    // With jitter 1.0 the first retry is due after 500 ms, so one second covers it.
    queue_.advance(1s);  // the reconnect after the drop, when there is one
    ASSERT_TRUE(waitFor(SignalingState::signedOut));
    queue_.runUntilIdle();
    EXPECT_FALSE(signaling_->running());
    EXPECT_EQ(signaling_->outboxSize(), 0u);
    EXPECT_TRUE(signaling_->online().value().empty());
    // The client clears its store on its own thread.
    EXPECT_TRUE(queue_.waitUntil([&] { return !stored(); }));
  }
}

TEST_F(CloudSignalingTest, RemovingThisDeviceFromTheAccountSignsItOut) {
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::online));
  // The request carries the phone's token: one device of the account removes another, and mac-1
  // learns of it through its socket.
  auto removed = cloud_->request("DELETE", "/v1/devices/mac-1", std::nullopt, phone_.accessToken);
  ASSERT_EQ(removed->status, 204);
  ASSERT_TRUE(waitFor(SignalingState::signedOut));
  EXPECT_TRUE(queue_.waitUntil([&] { return !stored(); }));
}

TEST_F(CloudSignalingTest, A401HandshakeRefreshesOnceAndConnectsAgain) {
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::online));
  auto token = stored()->accessToken;
  // With no `count` the refusal covers a single handshake, so the attempt made after the refresh
  // gets through.
  ASSERT_TRUE(cloud_->control("refuse?deviceId=mac-1&status=401"));
  ASSERT_TRUE(cloud_->control("drop?deviceId=mac-1"));
  // Wait for this state before advancing: the retry timer starts when the drop is noticed, and
  // time moved before that would not count towards it.
  ASSERT_TRUE(waitFor(SignalingState::connecting));
  queue_.advance(500ms);  // the reconnect after the drop; its handshake gets the 401
  // No more virtual time passes after the 500 ms, so the second handshake has to follow the
  // refresh at once, without another backoff delay.
  ASSERT_TRUE(waitFor(SignalingState::online));
  EXPECT_EQ(cloud_->requestCount("POST /v1/auth/refresh"), 1);
  EXPECT_NE(stored()->accessToken, token);
}

TEST_F(CloudSignalingTest, A401HandshakeWhoseRefreshIsRefusedSignsOut) {
  auto tokens = *stored();
  // Only the refresh token is spoiled. The 401 comes from the armed refusal, and the refresh it
  // triggers is what fails.
  tokens.refreshToken = "revoked";
  store_->save(tokens);
  ASSERT_TRUE(cloud_->control("refuse?deviceId=mac-1&status=401"));
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::signedOut));
  EXPECT_TRUE(queue_.waitUntil([&] { return !stored(); }));
}

TEST_F(CloudSignalingTest, StartingWithoutTokensSignsOutAtOnce) {
  store_->save(std::nullopt);
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::signedOut));
  // Without tokens there is nothing to connect with, so not even a handshake may reach the
  // service.
  EXPECT_EQ(handshakes(), 0);
}

TEST_F(CloudSignalingTest, FailedConnectsBackOffDoublingAndASnapshotResetsTheCount) {
  jitter_ = 1.0;
  // Five refusals use up the five delays below; the sixth handshake succeeds.
  ASSERT_TRUE(cloud_->control("refuse?deviceId=mac-1&status=503&count=5"));
  signaling_->start();
  const std::chrono::milliseconds delays[] = {500ms, 1000ms, 2000ms, 4000ms, 8000ms};
  int expectedHandshakes = 1;
  // Each round checks both sides of one delay. For attempt 2 it is 2000 ms: after 1990 ms there
  // are still 3 handshakes, and 10 ms later the fourth arrives.
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    // The count goes up when the failure has been handled, so waiting for it keeps advance() from
    // running before the retry is scheduled.
    ASSERT_TRUE(queue_.waitUntil([&] { return signaling_->attempt() == attempt + 1; }));
    EXPECT_EQ(signaling_->state().value(), SignalingState::connecting);
    EXPECT_EQ(handshakes(), expectedHandshakes);
    queue_.advance(delays[attempt] - 10ms);
    settle(100ms);
    EXPECT_EQ(handshakes(), expectedHandshakes);
    queue_.advance(10ms);
    ++expectedHandshakes;
    ASSERT_TRUE(queue_.waitUntil([&] { return handshakes() == expectedHandshakes; }));
  }
  ASSERT_TRUE(waitFor(SignalingState::online));
  EXPECT_EQ(signaling_->attempt(), 0);
}

TEST_F(CloudSignalingTest, TheJitterScalesEachDelayDownToHalf) {
  jitter_ = 0.0;
  ASSERT_TRUE(cloud_->control("refuse?deviceId=mac-1&status=503"));
  signaling_->start();
  ASSERT_TRUE(queue_.waitUntil([&] { return signaling_->attempt() == 1; }));
  // Jitter 0.0 halves the first delay of 500 ms to 250 ms: nothing may happen at 249 ms, and the
  // retry comes at 250 ms.
  queue_.advance(249ms);
  settle(100ms);
  EXPECT_EQ(handshakes(), 1);
  queue_.advance(1ms);
  ASSERT_TRUE(waitFor(SignalingState::online));
}

TEST_F(CloudSignalingTest, ADroppedSocketReconnectsAndPresenceIsClearedMeanwhile) {
  connectPhone();
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::online));
  ASSERT_FALSE(signaling_->online().value().empty());
  ASSERT_TRUE(cloud_->control("drop?deviceId=mac-1"));
  ASSERT_TRUE(waitFor(SignalingState::connecting));
  // Without a connection nobody's presence is known, so the set is emptied at once and filled
  // again by the snapshot of the next connection.
  EXPECT_TRUE(signaling_->online().value().empty());
  EXPECT_EQ(signaling_->attempt(), 1);
  queue_.advance(500ms);
  ASSERT_TRUE(waitFor(SignalingState::online));
  EXPECT_EQ(signaling_->online().value(), std::set<std::string>{"phone-1"});
}

TEST_F(CloudSignalingTest, KeepAlivePingsEveryTwentyFiveSecondsAndAnsweredPingsKeepTheSocket) {
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::online));
  // The state alone could miss a reconnect completed between two checks; an unchanged generation
  // shows that it is still the same connection.
  auto generation = signaling_->generation();
  queue_.advance(25s);  // the first ping
  // The first ping goes out at 25 s. Its pong needs real time, so settle() comes before the 10 s
  // that would trip the watchdog at 35 s; another 15 s reach the next ping at 50 s.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    settle();  // its pong arrives
    queue_.advance(10s);
    EXPECT_EQ(signaling_->state().value(), SignalingState::online);
    EXPECT_EQ(signaling_->generation(), generation);
    queue_.advance(15s);  // the next ping
  }
}

TEST_F(CloudSignalingTest, APingWithoutAPongWithinTenSecondsReconnects) {
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::online));
  // A frozen socket stays open but is no longer read, so there is neither a pong nor a close and
  // only the watchdog can notice.
  ASSERT_TRUE(cloud_->control("freeze?deviceId=mac-1"));
  settle(200ms);  // the service's last read ends; nothing reads the socket after it
  queue_.advance(25s);
  settle();
  EXPECT_EQ(signaling_->state().value(), SignalingState::online);
  // The ping went out at 25 s, so at 34 s the connection still counts as alive; the next second
  // completes the ten and resets it.
  queue_.advance(9s);
  EXPECT_EQ(signaling_->state().value(), SignalingState::online);
  queue_.advance(1s);
  EXPECT_EQ(signaling_->state().value(), SignalingState::connecting);
  EXPECT_EQ(signaling_->attempt(), 1);
  queue_.advance(500ms);
  ASSERT_TRUE(waitFor(SignalingState::online));
}

TEST_F(CloudSignalingTest, FramesTheOldSocketHadNotWrittenAreSentAgainInOrderAfterAReset) {
  connectPhone();
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::online));
  ASSERT_TRUE(cloud_->control("freeze?deviceId=mac-1"));
  settle(200ms);  // the service's last read ends; nothing reads the socket after it
  // Far more than the socket buffers take, so the later frames are still waiting to be written
  // when the pong watchdog resets the connection.
  constexpr int kFrames = 80;
  // Each payload is 153602 bytes with its two JSON quotes, so 80 of them make about 12.3 MB. The
  // frame's type is its index, which lets the phone check the order.
  const auto payload = toBytes(Json(std::string(150 * 1024, 'x')).dump());
  for (int i = 0; i < kFrames; ++i) signaling_->send("phone-1", std::to_string(i), payload);
  settle();
  // 25 s to the ping and 10 s for the missing pong. The frames are then 35 s old, past the outbox
  // limit of thirty, and must still be delivered, so those taken back from the old socket cannot
  // be judged by the time of their first send.
  queue_.advance(35s);
  ASSERT_EQ(signaling_->state().value(), SignalingState::connecting);
  EXPECT_GT(signaling_->outboxSize(), 0u);
  queue_.advance(500ms);
  ASSERT_TRUE(waitFor(SignalingState::online));

  // Frames the frozen socket's buffers took are lost with it; every later one arrives, in order.
  std::vector<int> relayed;
  // Ends at the last frame or, through a null, when nothing more arrives; the checks after the
  // loop tell the two apart.
  while (relayed.empty() || relayed.back() != kFrames - 1) {
    auto frame = phoneSocket_->next();
    if (frame.is_null()) break;
    // Presence frames about mac-1 going and coming are mixed in; they have no `from` and are
    // skipped.
    if (frame.contains("from")) relayed.push_back(std::stoi(frame["type"].get<std::string>()));
  }
  ASSERT_FALSE(relayed.empty());
  EXPECT_EQ(relayed.back(), kFrames - 1);
  // The sequence may start late but must have no gap, repeat or swap: 17, 18, … 79 passes, 17, 19
  // does not.
  for (std::size_t i = 1; i < relayed.size(); ++i) EXPECT_EQ(relayed[i], relayed[i - 1] + 1);
  EXPECT_EQ(signaling_->outboxSize(), 0u);
}

TEST_F(CloudSignalingTest, UndecodableAndOversizedMessagesAreDroppedAndTheSocketStays) {
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::online));
  // The payload alone is 1126400 characters, somewhat more than 1 MiB.
  Json huge{{"from", "phone-1"}, {"type", "huge"}, {"payload", std::string(1100 * 1024, 'a')}};
  ASSERT_TRUE(cloud_->control("send?deviceId=mac-1", "garbage"));
  ASSERT_TRUE(cloud_->control("send?deviceId=mac-1", R"({"type":"ping"})"));
  ASSERT_TRUE(cloud_->control("send?deviceId=mac-1", huge.dump()));
  // Sent last as a marker: one socket delivers in order, so when this message arrives the three
  // before it have already been handled.
  ASSERT_TRUE(cloud_->control("send?deviceId=mac-1", R"({"from":"phone-1","type":"small"})"));
  ASSERT_TRUE(queue_.waitUntil([&] { return !messages_.empty(); }));
  settle(100ms);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].type, "small");
  // A frame without a payload reaches onMessage as the JSON text null; empty bytes would make the
  // handler's parse throw.
  EXPECT_EQ(messages_[0].payload, Json());
  EXPECT_EQ(signaling_->state().value(), SignalingState::online);
}

TEST_F(CloudSignalingTest, PresenceFramesAddAndRemoveDevicesAndASnapshotReplacesTheSet) {
  // No phone is connected, so the set starts empty and the sizes below come only from the frames
  // injected here.
  signaling_->start();
  ASSERT_TRUE(waitFor(SignalingState::online));
  ASSERT_TRUE(cloud_->control("send?deviceId=mac-1",
                              R"({"type":"presence","deviceId":"tab-1","online":true})"));
  ASSERT_TRUE(cloud_->control("send?deviceId=mac-1",
                              R"({"type":"presence","deviceId":"tab-2","online":true})"));
  ASSERT_TRUE(queue_.waitUntil([&] { return signaling_->online().value().size() == 2; }));
  ASSERT_TRUE(cloud_->control("send?deviceId=mac-1",
                              R"({"type":"presence","deviceId":"tab-1","online":false})"));
  ASSERT_TRUE(queue_.waitUntil([&] { return signaling_->online().value().size() == 1; }));
  ASSERT_TRUE(cloud_->control("send?deviceId=mac-1",
                              R"({"type":"presence_snapshot","online":["x","y","z"]})"));
  ASSERT_TRUE(queue_.waitUntil([&] { return signaling_->online().value().size() == 3; }));
  // The set held tab-2 before the snapshot. Merging would have given four devices; replacing gives
  // exactly x, y and z.
  EXPECT_FALSE(signaling_->online().value().contains("tab-2"));
}

}  // namespace
}  // namespace ombrel::test
