#include "TovrandCloud/CloudServer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "TovrandCloud/Listener.h"
#include "TovrandCloud/ServerContext.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel::cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Descriptors kept for everything but connections: the database, the log, the event loop, files.
constexpr std::size_t kReservedDescriptors = 64;

const Logger& log() {
  static const Logger logger{"server", "com.ombrel.cloud"};
  return logger;
}

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Unique per process, and readable in the others' logs.
std::string defaultNodeId() {
  char host[65] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !validNodeId(host)) std::snprintf(host, 5, "node");
  std::random_device random;
  char id[128];
  std::snprintf(id, sizeof id, "%s-%d-%04x", host, static_cast<int>(getpid()), random() & 0xffff);
  return id;
}

}  // namespace

int runServer(const CloudOptions& options, CloudStore& store) {
  SignInKeys keys;
  if (!options.appleJwks.empty()) {
    // Started to accept provider sign-in, it would refuse every token: better not to start.
    auto set = Jwks::load(options.appleJwks);
    if (!set) {
      std::fprintf(stderr, "ombrel-cloud: --apple-jwks: %s\n", set.error().c_str());
      return 1;
    }
    log().notice("trusting " + std::to_string(set->size()) + " identity-token keys from " +
                 options.appleJwks.string());
    keys.trusted = std::move(*set);
  }
  if (options.dev) {
    auto issuer = DevIssuer::create();
    if (!issuer) {
      std::fprintf(stderr, "ombrel-cloud: developer issuer: %s\n", issuer.error().c_str());
      return 1;
    }
    keys.devIssuer = std::make_shared<const DevIssuer>(std::move(*issuer));
  }
  auto effective = options;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    auto room = files.rlim_cur > kReservedDescriptors * 2 ? files.rlim_cur - kReservedDescriptors
                                                          : files.rlim_cur / 2;
    if (effective.maxConnections > room) {
      log().notice("connections limited to " + std::to_string(room) + " of the " +
                   std::to_string(files.rlim_cur) + " descriptors this process may open");
      effective.maxConnections = room;
    }
  }
  // The lock they share stops paying past a few: the default leaves the rest of a large machine.
  const auto threads = options.ioThreads > 0
                           ? options.ioThreads
                           : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1,
                                                     CloudOptions::kDefaultIoThreads);
  // The first loop also runs the listener, the bus, the issuers and the timers.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (std::size_t i = 0; i < threads; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  auto& io = *loops.front();
  std::vector<Strand> executors;
  for (auto& loop : loops) {
    executors.push_back(loop->get_executor());
    // Each loop's event queue is made now: out of descriptors later, an accept fails and waits,
    // rather than a loop failing to start.
    asio::ip::tcp::socket probe(*loop);
  }
  // What the bus and the issuers bring runs here, one task at a time and in the order it came,
  // under the state lock; none runs before the server exists.
  auto serial = asio::make_strand(io);
  ServerContext* state = nullptr;
  auto postSerial = [&serial, &state](std::function<void()> task) {
    asio::post(serial, [&state, task = std::move(task)] {
      StateLock lock(state->mutex);
      task();
    });
  };
  // Gone before the io_context, so no fetch posts to it afterwards.
  std::shared_ptr<OidcIssuers> oidc;
  if (!options.oidcIssuers.empty()) {
    oidc = std::make_shared<OidcIssuers>(options.oidcIssuers, postSerial, nowMillis);
    keys.oidc = oidc;
  }
  ServerContext server(effective, store, std::move(keys));
  state = &server;
  if (options.tls()) {
    beast::error_code ec;
    server.tls.use_certificate_chain_file(options.tlsCert, ec);
    if (!ec) server.tls.use_private_key_file(options.tlsKey, asio::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "ombrel-cloud: cannot load the TLS certificate or key: %s\n",
                   ec.message().c_str());
      return 1;
    }
  }
  asio::steady_timer heartbeat(serial);
  std::function<void()> beat;
  if (!options.busURL.empty()) {
    auto nodeId = options.nodeId.empty() ? defaultNodeId() : options.nodeId;
    auto bus = NatsBus::connect(options.busURL, nodeId, postSerial);
    if (!bus) {
      std::fprintf(stderr, "ombrel-cloud: %s\n", bus.error().c_str());
      return 1;
    }
    server.bus = std::move(*bus);
    server.hub.joinBus(*server.bus, nodeId, steadyMillis);
    beat = [&] {
      server.hub.tick();
      heartbeat.expires_after(std::chrono::milliseconds(SignalingHub::kHeartbeatMillis));
      heartbeat.async_wait([&](beast::error_code ec) {
        StateLock lock(server.mutex);
        if (!ec) beat();
      });
    };
    beat();
    log().notice("node " + nodeId + " on the bus at " + NatsBus::redacted(options.busURL));
  }
  auto listener = std::make_shared<Listener>(io, executors, server);
  auto endpoint = listener->listen();
  if (!endpoint) {
    std::fprintf(stderr, "ombrel-cloud: %s\n", endpoint.error().c_str());
    return 1;
  }
  listener->accept();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&loops, &server](beast::error_code, int) {
    StateLock lock(server.mutex);
    server.hub.leaveBus();
    for (auto& loop : loops) loop->stop();
  });

  std::string host = endpoint->address().to_string();
  if (endpoint->address().is_v6()) host = "[" + host + "]";
  std::string url = std::string(options.tls() ? "https" : "http") + "://" + host + ":" +
                    std::to_string(endpoint->port());
  server.api.setOrigin(url);
  if (oidc) oidc->start();
  std::printf("ombrel-cloud listening on %s\n", url.c_str());
  std::fflush(stdout);
  log().notice("listening on " + url + " with " + std::to_string(threads) + " I/O thread" +
               (threads == 1 ? "" : "s") + (options.dev ? " (developer sign-in on)" : "") +
               (options.testControl ? " (test control on)" : ""));
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < threads; ++i) {
    pool.emplace_back([&loop = *loops[i]] {
      pthread_setname_np(pthread_self(), "ombrel.cloud.io");
      // Runs until stopped, with or without connections.
      auto work = asio::make_work_guard(loop);
      loop.run();
    });
  }
  io.run();
  for (auto& thread : pool) thread.join();
  log().notice("stopped");
  return 0;
}

}  // namespace ombrel::cloud
