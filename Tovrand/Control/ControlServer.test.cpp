/*
 * Runs a ControlServer against real Unix sockets and checks what its clients see: answers,
 * refusals, dropped connections and the modes of the files on disk. The server works on the test's
 * own thread, so a test sends a request and then pumps until the effect shows, and it moves queue_
 * forward instead of sleeping to reach the idle limit. Requests end up in handler_, which records
 * them and, with holdWaits set, keeps the reply callbacks in heldWaits so that a test decides when
 * an outcome arrives. Clients are either raw sockets, for malformed or half-finished traffic, or
 * ControlClient, whose own checks of the folder are tested too. Some cases need root, because they
 * act as another user or give the folder to one.
 */
#include "Tovrand/Control/ControlServer.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "Tovrand/Control/ControlClient.h"
#include "Tovrand/Control/Testing/ControlServerFixture.h"
#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Testing/RequiredServices.h"
#include "TovrandKit/Testing/ScopedEnvironment.h"

namespace ombrel {
namespace {

using testing::ControlServerFixture;

class ControlServerTest : public ControlServerFixture {
 protected:
  // The base fixture is set up before the server starts, so tests of this class begin with server_
  // already listening. Tests that must prepare the folder first use ControlServerStartTest
  // instead.
  void SetUp() override {
    ControlServerFixture::SetUp();
    startServer();
  }
};

TEST_F(ControlServerTest, BadLinesAreAnsweredWithAnErrorAndTheConnectionGoesOn) {
  auto client = connectRaw();
  // The second line lacks its closing brace, so it fails as JSON just as plain text does. The last
  // two are valid JSON and fail later: one on its verb, the other because "remove" comes without
  // its argument.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"garbage", "malformed"},
      {"{\"verb\":\"status\"", "malformed"},
      {"\x01\x02\xff", "malformed"},
      {R"({"verb":"fly"})", "unknownVerb"},
      {R"({"verb":"remove"})", "badArgument"},
  };
  for (const auto& [line, code] : cases) {
    client.send(std::string(line) + "\n");
    auto answer = readAnswer(client);
    ASSERT_TRUE(answer.has_value()) << line;
    EXPECT_FALSE(answer->ok) << line;
    EXPECT_EQ(answer->error, code) << line;
  }
  // Blank lines are skipped; requests sent together are answered in order.
  client.send("\n\r\n{\"verb\":\"pause\"}\r\n{\"verb\":\"resume\"}\n");
  for (std::string_view verb : {"pause", "resume"}) {
    auto answer = readAnswer(client);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->fields.value("verb", ""), verb);
  }
  // Only pause and resume got this far: the five bad lines were answered without the handler being
  // asked, and the blank ones produced nothing.
  EXPECT_EQ(handler_.requests.size(), 2u);
}

TEST_F(ControlServerTest, ATenMegabyteLineIsRefusedWithoutGrowingMemoryAndTheClientIsStillServed) {
  auto client = connectRaw();
  std::size_t mostBuffered = 0;
  std::atomic<bool> written = false;
  // 160 blocks of 64 KiB make 10 MiB, more than a socket is expected to hold unread. The sending
  // therefore has a thread of its own while this one keeps the server reading; done in sequence,
  // each side could wait for the other.
  std::thread writer([&] {
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 160; ++i) client.send(block);
    // The newline ends the oversized line. The status request right behind it is answered only if
    // the server finds that boundary again after discarding the excess.
    client.send("\n{\"verb\":\"status\"}\n");
    written = true;
  });
  // The buffered size is sampled on the server's own thread, so only the `written` flag is shared
  // with the writer and needs to be atomic.
  ASSERT_TRUE(pumpUntil([&] {
    mostBuffered = std::max(mostBuffered, server_->bufferedBytes());
    return written.load();
  }));
  writer.join();
  auto refused = readAnswer(client);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error, "lineTooLong");
  auto answered = readAnswer(client);
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(answered->ok);
  ASSERT_EQ(handler_.requests.size(), 1u);
  EXPECT_EQ(handler_.requests[0].verb, ControlVerb::status);
  // One request's worth and a read chunk, not the line.
  EXPECT_LT(mostBuffered, 4 * ControlProtocol::kMaxRequestBytes);
}

TEST_F(ControlServerTest, AnIdleClientIsDroppedAfterTheLimitWhileOthersAreServed) {
  auto silent = connectRaw();
  auto partial = connectRaw();
  // An unfinished line is not a request, so sending it must not buy this client more time than the
  // silent one gets.
  partial.send(R"({"verb":"sta)");
  ASSERT_TRUE(pumpUntil([&] { return server_->clientCount() == 2; }));

  // One second short of the limit nobody may be dropped. The two seconds added further down bring
  // both clients to one second past it.
  queue_.advance(kIdleLimit - std::chrono::seconds(1));
  // A failed connect is passed on as the result of the exchange, so one assertion covers both
  // steps.
  auto answer = serving([&] {
    auto client = ControlClient::connect(socketPath());
    return client ? client->exchange({.verb = ControlVerb::status})
                  : std::unexpected(client.error());
  });
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_TRUE(answer->ok);
  // The third client has left by now; the two idle ones must still be there.
  ASSERT_TRUE(pumpUntil([&] { return server_->clientCount() == 2; }));

  queue_.advance(std::chrono::seconds(2));
  EXPECT_EQ(server_->clientCount(), 0u);
  EXPECT_EQ(readLine(silent), std::nullopt);
  EXPECT_EQ(readLine(partial), std::nullopt);
}

TEST_F(ControlServerTest, AClientWaitingForAnOutcomeIsNotDroppedAsIdle) {
  handler_.holdWaits = true;
  auto client = connectRaw();
  // The pair request is answered at once, while the wait that follows stays in flight because the
  // handler holds its reply.
  client.send("{\"verb\":\"pair\"}\n{\"verb\":\"wait\",\"for\":\"pair\"}\n");
  auto link = readAnswer(client);
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(pumpUntil([&] { return handler_.heldWaits.size() == 1; }));

  // Three times the limit passes with a request in flight, and that alone keeps the client
  // connected.
  queue_.advance(kIdleLimit * 3);
  EXPECT_EQ(server_->clientCount(), 1u);
  handler_.heldWaits[0](ControlAnswer::success({{"message", "Paired with Phone."}}));
  // A second reply to the same request is ignored.
  handler_.heldWaits[0](ControlAnswer::failure("late", "too late"));
  auto outcome = readAnswer(client);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->fields.value("message", ""), "Paired with Phone.");
  // Had the late failure been sent after all, it would be read here ahead of the status answer.
  client.send("{\"verb\":\"status\"}\n");
  auto status = readAnswer(client);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->fields.value("verb", ""), "status");
}

TEST_F(ControlServerTest, AReplyAfterTheClientLeftDoesNothing) {
  handler_.holdWaits = true;
  {
    auto client = connectRaw();
    client.send("{\"verb\":\"wait\",\"for\":\"sign-in\"}\n");
    ASSERT_TRUE(pumpUntil([&] { return handler_.heldWaits.size() == 1; }));
  }
  // The held callback outlives the client here and the server itself further down. Calling it must
  // be harmless both times, so it may not rely on either still existing.
  handler_.heldWaits[0](ControlAnswer::success());
  ASSERT_TRUE(pumpUntil([&] { return server_->clientCount() == 0; }));
  server_.reset();
  handler_.heldWaits[0](ControlAnswer::success());
}

TEST_F(ControlServerTest, AClientThatLeavesWhileWaitingIsForgottenAtOnce) {
  handler_.holdWaits = true;
  {
    auto client = connectRaw();
    client.send("{\"verb\":\"wait\",\"for\":\"pair\"}\n");
    ASSERT_TRUE(pumpUntil([&] { return handler_.heldWaits.size() == 1; }));
  }
  // No reply is given and the test does not advance queue_, so the client has to go because its
  // hang-up is noticed, not because a limit ran out.
  EXPECT_TRUE(pumpUntil([&] { return server_->clientCount() == 0; }, std::chrono::seconds(10)));

  // One that only stops sending still gets its answer.
  auto client = connectRaw();
  // After the shutdown that follows, the server reads end of file although the client can still
  // receive. Taking that for a departure would lose the answer.
  client.send("{\"verb\":\"wait\",\"for\":\"sign-in\"}\n");
  ::shutdown(client.fd, SHUT_WR);
  ASSERT_TRUE(pumpUntil([&] { return handler_.heldWaits.size() == 2; }));
  // One more round gives the server the chance to see the end of file before the count is checked.
  pumpOnce();
  EXPECT_EQ(server_->clientCount(), 1u);
  // Index 1, because the wait of the client that left is still held at index 0.
  handler_.heldWaits[1](ControlAnswer::success({{"message", "Signed in."}}));
  auto answer = readAnswer(client);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->fields.value("message", ""), "Signed in.");
  // Once the answer is out, no further request can come from this client, so the server closes its
  // side.
  EXPECT_EQ(readLine(client), std::nullopt);
}

TEST_F(ControlServerTest, ServesManyClientsAtOnce) {
  std::vector<RawClient> clients;
  // All connections are opened before the first request is sent, and all requests are sent before
  // the first answer is read, so the twenty clients really overlap.
  for (int i = 0; i < 20; ++i) clients.push_back(connectRaw());
  for (auto& client : clients) client.send("{\"verb\":\"devices\"}\n");
  for (auto& client : clients) {
    auto answer = readAnswer(client);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok);
  }
  EXPECT_EQ(handler_.requests.size(), clients.size());
}

TEST_F(ControlServerTest, FolderAndSocketAreOnlyTheUsers) {
  struct stat info {};
  // lstat does not follow links, so a symlink to a suitable folder would not pass. The mask 07777
  // also covers the set-id and sticky bits.
  ASSERT_EQ(::lstat(folder().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  ASSERT_EQ(::lstat(socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  server_.reset();
  EXPECT_FALSE(std::filesystem::exists(socketPath())) << "the socket is removed on the way out";
}

// Another user's socket posing as the host would be handed sign-in callbacks and could show a
// pairing code of its own: clients talk only through a folder the host could have made.
TEST_F(ControlServerTest, ClientsConnectOnlyThroughThisUsersPrivateFolder) {
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> prepare;  // the socket path to try
    // No value means that the connection must succeed.
    std::optional<ControlClientError::Kind> refusal;
  };
  const Case cases[] = {
      {"the host's own folder", [&] { return socketPath(); }, std::nullopt},
      {"a folder open to others",
       [&] {
         ::chmod(folder().c_str(), 0755);
         return socketPath();
       },
       ControlClientError::Kind::unsafe},
      {"a symlink to the host's folder",
       [&] {
         std::filesystem::create_directory_symlink(folder(), base_ / "link");
         return ControlServer::socketPath(base_ / "link");
       },
       ControlClientError::Kind::unsafe},
      {"no folder at all", [&] { return ControlServer::socketPath(base_ / "none"); },
       ControlClientError::Kind::noHost},
  };
  // Each case starts from a private folder and no link. Otherwise the 0755 left by the second case
  // would get the symlink case refused for the wrong reason.
  for (const auto& c : cases) {
    ::chmod(folder().c_str(), 0700);
    std::filesystem::remove(base_ / "link");
    auto path = c.prepare();
    auto client = serving([&] { return ControlClient::connect(path); });
    if (!c.refusal) {
      EXPECT_TRUE(client.has_value()) << c.name << ": " << client.error().message;
      continue;
    }
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_EQ(client.error().kind, *c.refusal) << c.name << ": " << client.error().message;
  }
  // Only root can give a folder away. The mode is put back to 0700 first, so the foreign owner is
  // the one thing left to refuse.
  if (::geteuid() == 0) {
    ::chmod(folder().c_str(), 0700);
    ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
    auto client = ControlClient::connect(socketPath());
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind, ControlClientError::Kind::unsafe);
    ASSERT_EQ(::chown(folder().c_str(), 0, 0), 0);
  }
}

// Without XDG_RUNTIME_DIR the host and `ombrel ctl` must still meet, from the user id alone.
TEST(ControlServerFolder, IsTheRuntimeFolderOrAPrivateReplacementInTheTemporaryFolder) {
  const std::string user = std::to_string(::geteuid());
  struct Case {
    std::optional<std::string> runtime;
    std::optional<std::string> temporary;
    std::string path;
    bool replaces;
  };
  // An empty XDG_RUNTIME_DIR counts as unset, and a relative TMPDIR is passed over in favour of
  // /tmp. When the runtime folder is set, TMPDIR plays no part.
  const Case cases[] = {
      {"/run/user/7", "/var/tmp", "/run/user/7/ombrel", false},
      {std::nullopt, std::nullopt, "/tmp/ombrel-" + user, true},
      {"", std::nullopt, "/tmp/ombrel-" + user, true},
      {std::nullopt, "/var/tmp/me", "/var/tmp/me/ombrel-" + user, true},
      {std::nullopt, "relative", "/tmp/ombrel-" + user, true},
  };
  for (const auto& c : cases) {
    ScopedEnvironment environment;
    c.runtime ? environment.set("XDG_RUNTIME_DIR", *c.runtime)
              : environment.unset("XDG_RUNTIME_DIR");
    c.temporary ? environment.set("TMPDIR", *c.temporary) : environment.unset("TMPDIR");
    auto folder = ControlServer::defaultFolder();
    EXPECT_EQ(folder.path, c.path);
    EXPECT_EQ(folder.replacesRuntimeFolder, c.replaces) << c.path;
  }
}

TEST_F(ControlServerTest, ASecondServerIsRefusedWhileOneRuns) {
  auto second = startAnother();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ControlServerError::Kind::alreadyRunning);
  // The running one is untouched.
  auto client = connectRaw();
  client.send("{\"verb\":\"status\"}\n");
  EXPECT_TRUE(readAnswer(client).has_value());
}

TEST(ControlServerPeerRuleTest, OnlyTheSameUserIsAccepted) {
  struct Case {
    std::optional<uid_t> peer;
    uid_t own;
    bool accepted;
  };
  // Root is no exception in either direction: 0 against 1000 and 1000 against 0 are both refused.
  // Unreadable credentials are refused even by a root server, so they must not be taken for uid 0.
  for (auto c : {Case{1000, 1000, true}, Case{0, 0, true}, Case{1001, 1000, false},
                 Case{0, 1000, false}, Case{1000, 0, false}, Case{65534, 1000, false},
                 Case{std::nullopt, 1000, false}, Case{std::nullopt, 0, false}}) {
    EXPECT_EQ(ControlServer::acceptsPeer(c.peer, c.own), c.accepted)
        << (c.peer ? std::to_string(*c.peer) : "unreadable") << " against " << c.own;
  }
}

// The rule above, applied to a real client's credentials.
TEST_F(ControlServerTest, PeersOfAnotherUserAreRefused) {
  OMBREL_NEEDS_MACHINE(::geteuid() != 0, "root, to connect as another user");
  std::vector<std::string> logged;
  // The sink writes to a local vector, so the previous one has to be back in place before this
  // test returns.
  auto previous = Log::setSink([&](const LogRecord& record) { logged.push_back(record.message); });
  const std::string path = socketPath();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code: 0 for no answer, 1 for an answer, 3 when it could not
  // set itself up. It leaves with _exit, which skips the exit handlers inherited from the test
  // process.
  if (child == 0) {
    // Another effective user (what the peer credentials report) that still reaches the
    // root-only folder through its file-system user id.
    if (::setresuid(0, 65534, 0) != 0) ::_exit(3);
    ::setfsuid(0);
    // setfsuid returns the previous id and does not report failure. Passing -1, which is not a
    // valid id, changes nothing and so reads back whether the call before it took effect.
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(3);
    }
    const char request[] = "{\"verb\":\"status\"}\n";
    // The server may already have closed the connection, so a failed send is expected.
    // MSG_NOSIGNAL keeps it from killing the child with SIGPIPE, which would hide the exit code.
    [[maybe_unused]] auto sent = ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char answer[64];
    ::_exit(::recv(fd, answer, sizeof answer, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  // WNOHANG lets this thread go on serving between checks. A blocking wait would hang, since the
  // child itself waits for the server to answer or close.
  ASSERT_TRUE(pumpUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  Log::setSink(previous);
  ASSERT_TRUE(WIFEXITED(status));
  OMBREL_NEEDS_MACHINE(WEXITSTATUS(status) == 3, "a root that may act as user 65534");
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got an answer";
  EXPECT_TRUE(handler_.requests.empty());
  EXPECT_NE(std::ranges::find(logged, "control socket refused a client of uid 65534"),
            logged.end());
}

// Starts no server in SetUp, so each test can first arrange what the server will find.
class ControlServerStartTest : public ControlServerFixture {};

TEST_F(ControlServerStartTest, ASocketLeftByADeadInstanceIsReplaced) {
  std::filesystem::create_directory(folder());
  ::chmod(folder().c_str(), 0700);
  // Closing a bound Unix socket leaves its file behind, as a crashed instance would. Binding to
  // that path again fails until the file is removed.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);

  startServer();
  auto client = connectRaw();
  client.send("{\"verb\":\"status\"}\n");
  auto answer = readAnswer(client);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
}

TEST_F(ControlServerStartTest, UnsafePlacesAreRefused) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    ControlServerError::Kind kind;
  };
  const Case cases[] = {
      {"a symlink for the folder",
       [&] {
         std::filesystem::create_directory(base_ / "elsewhere");
         std::filesystem::create_directory_symlink(base_ / "elsewhere", folder());
       },
       ControlServerError::Kind::unsafeFolder},
      {"a file for the folder", [&] { std::ofstream(folder()) << "x"; },
       ControlServerError::Kind::unsafeFolder},
      {"a file for the socket",
       [&] {
         std::filesystem::create_directory(folder());
         std::ofstream(socketPath()) << "keep me";
       },
       ControlServerError::Kind::unsafeFolder},
  };
  for (const auto& c : cases) {
    // remove_all deletes a symlink itself and not what it points to, so the target folder needs
    // its own removal.
    std::filesystem::remove_all(folder());
    std::filesystem::remove_all(base_ / "elsewhere");
    c.prepare();
    auto server = startAnother();
    ASSERT_FALSE(server.has_value()) << c.name;
    EXPECT_EQ(server.error().kind, c.kind) << c.name << ": " << server.error().message;
  }
  // Relies on the socket file being the last case: its file is still in place after the refused
  // start.
  EXPECT_TRUE(std::filesystem::is_regular_file(socketPath())) << "not ours to delete";

  if (::geteuid() == 0) {
    std::filesystem::remove_all(folder());
    std::filesystem::create_directory(folder());
    ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
    auto server = startAnother();
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error().kind, ControlServerError::Kind::unsafeFolder);
  }
}

// The server tightens a folder that its user owns, whereas a client refuses the same 0755 folder.
TEST_F(ControlServerStartTest, AFolderOpenToOthersIsClosedBeforeListening) {
  std::filesystem::create_directory(folder());
  ::chmod(folder().c_str(), 0755);
  startServer();
  struct stat info {};
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace ombrel
