// Test support: a real ControlServer in a temporary runtime folder, on a private GLib context
// that the test thread pumps, with a ManualMainQueue for its timers and a scripted handler.
// Blocking clients run on a helper thread while the test thread serves.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tovrand/Control/ControlHandler.h"
#include "Tovrand/Control/ControlServer.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"

namespace ombrel::testing {

// Answers at once with {"verb": name}, unless `answer` says otherwise. Waits are answered on a
// later task, or held for the test to answer when `holdWaits` is set.
class ScriptedHandler final : public ControlHandler {
 public:
  explicit ScriptedHandler(MainQueue& queue) : queue_(queue) {}

  void handle(const ControlRequest& request, Reply reply) override {
    requests.push_back(request);
    ControlAnswer answer =
        this->answer ? this->answer(request)
                     : ControlAnswer::success(
                           {{"verb", std::string(ControlProtocol::info(request.verb).name)}});
    if (request.verb != ControlVerb::wait) {
      reply(std::move(answer));
    } else if (holdWaits) {
      heldWaits.push_back(std::move(reply));
    } else {
      queue_.post([reply = std::move(reply), answer = std::move(answer)] { reply(answer); });
    }
  }

  std::function<ControlAnswer(const ControlRequest&)> answer;
  bool holdWaits = false;
  std::vector<Reply> heldWaits;
  std::vector<ControlRequest> requests;

 private:
  MainQueue& queue_;
};

class ControlServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string pattern =
        (runtime != nullptr && *runtime != '\0' ? std::string(runtime) : std::string("/tmp")) +
        "/control-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    base_ = pattern;
    context_ = g_main_context_new();
    // Wakes the pumping loop now and then, so that a test waiting on another thread never
    // blocks the context for good.
    tick_ = g_timeout_source_new(20);
    g_source_set_callback(
        tick_, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick_, context_);
  }

  void TearDown() override {
    server_.reset();
    g_source_destroy(tick_);
    g_source_unref(tick_);
    g_main_context_unref(context_);
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  std::filesystem::path folder() const { return base_ / "ombrel"; }
  std::filesystem::path socketPath() const { return ControlServer::socketPath(folder()); }

  ControlServer::Options options() const {
    return {.folder = folder(), .idleLimit = kIdleLimit, .maxClients = 64};
  }

  std::expected<std::unique_ptr<ControlServer>, ControlServerError> startAnother() {
    return ControlServer::start(queue_, context_, handler_, options());
  }

  void startServer() {
    auto server = startAnother();
    ASSERT_TRUE(server.has_value()) << server.error().message;
    server_ = std::move(*server);
  }

  void pumpOnce() {
    g_main_context_iteration(context_, TRUE);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    queue_.runUntilIdle();
  }

  bool pumpUntil(const std::function<bool()>& done,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pumpOnce();
    }
    return true;
  }

  // Runs `work` on a helper thread while this thread serves, and returns its result.
  template <typename Work>
  auto serving(Work work) {
    std::atomic<bool> finished = false;
    auto result = std::async(std::launch::async, [&] {
      auto value = work();
      finished = true;
      g_main_context_wakeup(context_);
      return value;
    });
    EXPECT_TRUE(pumpUntil([&] { return finished.load(); }));
    return result.get();
  }

  // A client socket driven by hand from the test thread.
  struct RawClient {
    int fd = -1;
    std::string buffered;
    RawClient() = default;
    explicit RawClient(int f) : fd(f) {}
    RawClient(RawClient&& other) noexcept
        : fd(std::exchange(other.fd, -1)), buffered(std::move(other.buffered)) {}
    ~RawClient() {
      if (fd >= 0) ::close(fd);
    }
    void send(std::string_view text) const {
      while (!text.empty()) {
        ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << std::strerror(errno);
        text.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  };

  RawClient connectRaw() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    return RawClient(fd);
  }

  // The next answer line, or nullopt once the server closed the connection.
  std::optional<std::string> readLine(RawClient& client) {
    std::optional<std::string> line;
    bool closed = false;
    pumpUntil([&] {
      auto newline = client.buffered.find('\n');
      if (newline != std::string::npos) {
        line = client.buffered.substr(0, newline);
        client.buffered.erase(0, newline + 1);
        return true;
      }
      char chunk[4096];
      ssize_t n = ::recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) client.buffered.append(chunk, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed = true;
      }
      return closed;
    });
    return line;
  }

  std::optional<ControlAnswer> readAnswer(RawClient& client) {
    auto line = readLine(client);
    if (!line) return std::nullopt;
    auto answer = ControlProtocol::decodeAnswer(*line);
    EXPECT_TRUE(answer.has_value()) << *line;
    if (!answer) return std::nullopt;
    return *answer;
  }

  static constexpr std::chrono::seconds kIdleLimit{30};

  ManualMainQueue queue_;
  ScriptedHandler handler_{queue_};
  GMainContext* context_ = nullptr;
  GSource* tick_ = nullptr;
  std::filesystem::path base_;
  std::unique_ptr<ControlServer> server_;
};

}  // namespace ombrel::testing
