// Pairs of devices relay frames to each other through the service: first as fast as they can
// (every pair keeps --window frames in flight each way), then at half that rate, paced, for the
// latency. The client side is a few threads of raw sockets with their own framing, so that it is
// not what runs out of CPU first. Frames carry their send time; only frames sent inside the
// measured window count, and only once delivered.
//
//   ombrel-cloud-load --relay [--setup sqlite|postgres|cluster] [--devices 1000] [--seconds 5]
//                     [--window 8] [--rate FRAMES_PER_SECOND] [--threads 4]
//                     [--placements same,cross,proxy] [--io-threads N]
//
// --io-threads is passed to every node (a build without the option takes none).
#include "RelayBench.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "CloudProcess.h"
#include "PostgresServer.h"

namespace ombrel::bench {
namespace {

using namespace std::chrono_literals;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string installed(const std::string& name) {
  auto program = test::findProgram(name);
  if (program.empty()) throw std::runtime_error(name + " is not installed");
  return program.string();
}

// The servers of one set-up, started in order and stopped in reverse.
struct Setup {
  std::string name;
  std::filesystem::path folder;
  std::unique_ptr<test::PostgresServer> postgres;
  std::unique_ptr<test::ChildProcess> nats;
  std::vector<std::unique_ptr<test::CloudProcess>> nodes;
  std::unique_ptr<test::ChildProcess> proxy;
  std::uint16_t proxyPort = 0;

  ~Setup() {
    proxy.reset();
    nodes.clear();
    nats.reset();
    postgres.reset();
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
};

std::unique_ptr<Setup> startSetup(const std::string& name, int devices,
                                  const std::string& ioThreads) {
  auto setup = std::make_unique<Setup>();
  setup->name = name;
  setup->folder = test::makeScratchFolder("ombrel-relay-bench");
  // Every device here comes from one address and stands for a person of its own.
  const auto room = std::to_string(devices + 16);
  test::CloudProcess::Options options;
  options.extraArguments = {"--token-ttl",       "86400", "--max-connections-per-address", room,
                            "--max-connections", room};
  if (!ioThreads.empty()) {
    options.extraArguments.insert(options.extraArguments.end(), {"--io-threads", ioThreads});
  }
  if (name == "sqlite") {
    setup->nodes.push_back(test::CloudProcess::start(options));
    return setup;
  }
  if (name != "postgres" && name != "cluster") throw std::runtime_error("unknown set-up " + name);
  auto postgres = test::PostgresServer::start();
  if (!postgres) throw std::runtime_error("PostgreSQL: " + postgres.error());
  setup->postgres = std::move(*postgres);
  auto database = setup->postgres->createDatabase();
  options.environment.push_back("OMBREL_CLOUD_STORE=" + setup->postgres->uri(database));
  auto natsPort = test::freePort();
  setup->nats = test::startServer(
      {installed("nats-server"), "-a", "127.0.0.1", "-p", std::to_string(natsPort)},
      setup->folder / "nats.log");
  if (!test::waitForPort(natsPort)) throw std::runtime_error("nats-server did not start");
  const int nodeCount = name == "cluster" ? 3 : 1;
  for (int i = 0; i < nodeCount; ++i) {
    auto o = options;
    o.extraArguments.insert(o.extraArguments.end(),
                            {"--bus", "nats://127.0.0.1:" + std::to_string(natsPort), "--node-id",
                             "node" + std::to_string(i + 1)});
    setup->nodes.push_back(test::CloudProcess::start(o));
  }
  if (nodeCount == 1) return setup;

  std::ifstream in(OMBREL_HAPROXY_SAMPLE);
  std::stringstream text;
  text << in.rdbuf();
  auto config = text.str();
  setup->proxyPort = test::freePort();
  auto replace = [&](const std::string& from, const std::string& to) {
    auto at = config.find(from);
    if (at == std::string::npos) throw std::runtime_error("the sample has no " + from);
    config.replace(at, from.size(), to);
  };
  replace("bind 127.0.0.1:8440", "bind 127.0.0.1:" + std::to_string(setup->proxyPort));
  // The whole load comes from one address.
  replace("sc0_conn_cur gt 64", "sc0_conn_cur gt " + room);
  for (int i = 0; i < nodeCount; ++i) {
    replace("127.0.0.1:844" + std::to_string(i + 1),
            "127.0.0.1:" + std::to_string(test::portOf(setup->nodes[i]->url())));
  }
  auto file = setup->folder / "haproxy.cfg";
  std::ofstream(file) << "global\n    maxconn " << (devices * 2 + 100) << "\n\n" << config;
  setup->proxy = test::startServer({installed("haproxy"), "-db", "-f", file.string()},
                                   setup->folder / "haproxy.log");
  if (!test::waitForPort(setup->proxyPort)) throw std::runtime_error("haproxy did not start");
  // Its health checks mark the nodes up after two rounds.
  std::this_thread::sleep_for(2500ms);
  return setup;
}

enum Phase : int { idle, saturate, paced, drain, stop };

struct Stats {
  std::vector<std::int64_t> latencies;
  std::uint64_t sent = 0;       // in the window
  std::uint64_t delivered = 0;  // of those sent in the window
  std::uint64_t offline = 0;    // peer_offline answers
  std::uint64_t errors = 0;     // other error frames, closes, failed writes
  void merge(const Stats& other) {
    latencies.insert(latencies.end(), other.latencies.begin(), other.latencies.end());
    sent += other.sent;
    delivered += other.delivered;
    offline += other.offline;
    errors += other.errors;
  }
};

struct Device {
  std::string id;
  std::string token;
  std::size_t peer = 0;
  bool opener = false;  // seeds the pair's frames at saturation
  int node = 0;         // -1: through the proxy
  int fd = -1;
  std::string in;
  std::string out;
  std::size_t outStart = 0;
  bool dirty = false;
  bool waitingWrite = false;
  bool closed = false;
};

struct Shared {
  std::vector<Device> devices;
  std::atomic<int> phase{idle};
  std::atomic<std::int64_t> windowStart{0};
  std::atomic<std::int64_t> windowEnd{0};
  std::atomic<std::int64_t> pacedStart{0};
  double pacedRate = 0;  // frames per second per worker
  int window = 8;
};

// A WebSocket client frame: masked with a zero key, which leaves the bytes as they are.
void appendFrame(std::string& out, std::uint8_t opcode, std::string_view payload) {
  out.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() < 65536) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    }
  }
  out.append(4, '\0');
  out.append(payload);
}

class Worker {
 public:
  Worker(Shared& shared, std::vector<std::size_t> mine) : shared_(shared), mine_(std::move(mine)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (auto index : mine_) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = index;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, shared_.devices[index].fd, &event);
    }
    stats_.latencies.reserve(1 << 20);
  }
  ~Worker() { ::close(epoll_); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void join() { thread_.join(); }
  // From the driver's thread. The counts are the worker's, which still reads what arrives late:
  // it hands them over between two of its rounds.
  Stats takeStats() {
    std::promise<Stats> promise;
    auto taken = promise.get_future();
    handOver_.store(&promise);
    return taken.get();
  }

 private:
  void run() {
    std::vector<epoll_event> events(512);
    int seededFor = idle;
    std::int64_t pacedSent = 0;
    std::size_t next = 0;
    for (;;) {
      if (auto* promise = handOver_.exchange(nullptr)) {
        promise->set_value(std::exchange(stats_, Stats{}));
        stats_.latencies.reserve(1 << 20);
      }
      int phase = shared_.phase.load();
      if (phase == stop) break;
      if (phase == saturate && seededFor != saturate) {
        seededFor = saturate;
        for (auto index : mine_) {
          if (!shared_.devices[index].opener) continue;
          for (int i = 0; i < shared_.window; ++i) sendLoad(index);
        }
      }
      if (phase == paced && seededFor != paced) {
        seededFor = paced;
        pacedSent = 0;
      }
      if (phase == paced) {
        auto elapsed = static_cast<double>(nowNanos() - shared_.pacedStart.load()) / 1e9;
        auto due = static_cast<std::int64_t>(elapsed * shared_.pacedRate) - pacedSent;
        for (; due > 0; --due, ++pacedSent) sendLoad(mine_[next++ % mine_.size()]);
      }
      flushAll();
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                           phase == paced ? 1 : 10);
      for (int i = 0; i < n; ++i) {
        auto index = static_cast<std::size_t>(events[i].data.u64);
        if (events[i].events & EPOLLOUT) flush(index);
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) readFrom(index);
      }
    }
  }

  void sendLoad(std::size_t from) {
    auto& device = shared_.devices[from];
    if (device.closed) return;
    auto t = nowNanos();
    char text[160];
    int length =
        std::snprintf(text, sizeof text, R"({"to":"%s","type":"load","payload":{"t":%lld}})",
                      shared_.devices[device.peer].id.c_str(), static_cast<long long>(t));
    if (t >= shared_.windowStart.load() && t < shared_.windowEnd.load()) ++stats_.sent;
    queue(from, 0x1, std::string_view(text, static_cast<std::size_t>(length)));
  }

  void queue(std::size_t index, std::uint8_t opcode, std::string_view payload) {
    auto& device = shared_.devices[index];
    appendFrame(device.out, opcode, payload);
    if (!device.dirty) {
      device.dirty = true;
      dirty_.push_back(index);
    }
  }

  void flushAll() {
    auto dirty = std::move(dirty_);
    dirty_.clear();
    for (auto index : dirty) {
      shared_.devices[index].dirty = false;
      flush(index);
    }
  }

  void flush(std::size_t index) {
    auto& device = shared_.devices[index];
    while (device.outStart < device.out.size()) {
      auto n = ::send(device.fd, device.out.data() + device.outStart,
                      device.out.size() - device.outStart, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        device.outStart += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!device.waitingWrite) watch(index, EPOLLIN | EPOLLOUT);
        device.waitingWrite = true;
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      return fail(index);
    }
    device.out.clear();
    device.outStart = 0;
    if (device.waitingWrite) watch(index, EPOLLIN);
    device.waitingWrite = false;
  }

  void watch(std::size_t index, std::uint32_t what) {
    epoll_event event{};
    event.events = what;
    event.data.u64 = index;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, shared_.devices[index].fd, &event);
  }

  void fail(std::size_t index) {
    auto& device = shared_.devices[index];
    if (device.closed) return;
    device.closed = true;
    ++stats_.errors;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, device.fd, nullptr);
  }

  void readFrom(std::size_t index) {
    auto& device = shared_.devices[index];
    char chunk[64 * 1024];
    for (;;) {
      auto n = ::recv(device.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        device.in.append(chunk, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof chunk) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      return fail(index);
    }
    std::size_t at = 0;
    const auto& in = device.in;
    while (in.size() - at >= 2) {
      auto opcode = static_cast<std::uint8_t>(in[at]) & 0x0f;
      std::uint64_t length = static_cast<std::uint8_t>(in[at + 1]) & 0x7f;
      std::size_t header = 2;
      if (length == 126) {
        if (in.size() - at < 4) break;
        length = (std::uint64_t{static_cast<std::uint8_t>(in[at + 2])} << 8) |
                 static_cast<std::uint8_t>(in[at + 3]);
        header = 4;
      } else if (length == 127) {
        if (in.size() - at < 10) break;
        length = 0;
        for (int i = 0; i < 8; ++i)
          length = (length << 8) | static_cast<std::uint8_t>(in[at + 2 + i]);
        header = 10;
      }
      if (in.size() - at < header + length) break;
      std::string_view payload(in.data() + at + header, static_cast<std::size_t>(length));
      at += header + static_cast<std::size_t>(length);
      if (opcode == 0x9) {
        queue(index, 0xA, payload);
      } else if (opcode == 0x8) {
        return fail(index);
      } else if (opcode == 0x1) {
        onText(index, payload);
      }
    }
    device.in.erase(0, at);
  }

  void onText(std::size_t index, std::string_view text) {
    if (text.find(R"("type":"load")") != std::string_view::npos) {
      auto at = text.find(R"("t":)");
      std::int64_t t = 0;
      if (at != std::string_view::npos) {
        std::from_chars(text.data() + at + 4, text.data() + text.size(), t);
      }
      if (t >= shared_.windowStart.load() && t < shared_.windowEnd.load()) {
        ++stats_.delivered;
        stats_.latencies.push_back(nowNanos() - t);
      }
      if (shared_.phase.load() == saturate) sendLoad(index);
      return;
    }
    if (text.find(R"("type":"error")") != std::string_view::npos) {
      ++(text.find("peer_offline") != std::string_view::npos ? stats_.offline : stats_.errors);
    }
  }

  Shared& shared_;
  std::vector<std::size_t> mine_;
  int epoll_ = -1;
  std::thread thread_;
  std::atomic<std::promise<Stats>*> handOver_{nullptr};
  Stats stats_;
  std::vector<std::size_t> dirty_;
};

// The upgrade, blocking; what follows the response stays for the worker to read.
bool connectDevice(Device& device, std::uint16_t port) {
  int fd = test::connectFrom(port);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string request = "GET /v1/ws?deviceId=" + device.id +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
                        device.token + "\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return false;
  }
  std::string response;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (response.find("\r\n\r\n") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buffer[4096];
    auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  auto end = response.find("\r\n\r\n");
  if (end == std::string::npos || !response.starts_with("HTTP/1.1 101")) {
    ::close(fd);
    return false;
  }
  device.fd = fd;
  device.in = response.substr(end + 4);
  device.out.clear();
  device.outStart = 0;
  device.closed = false;
  device.waitingWrite = false;
  device.dirty = false;
  return true;
}

double percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return static_cast<double>(sorted[index]) / 1e6;
}

struct Result {
  double rate = 0;
  double p50 = 0, p99 = 0;
  std::uint64_t lost = 0, offline = 0, errors = 0;
};

class Run {
 public:
  Run(Shared& shared, int threads) : shared_(shared) {
    // The previous placement's run left `stop`, which would end these workers as they start.
    shared_.phase = idle;
    std::vector<std::vector<std::size_t>> parts(static_cast<std::size_t>(threads));
    for (std::size_t i = 0; i < shared_.devices.size(); ++i) parts[i % parts.size()].push_back(i);
    for (auto& part : parts) workers_.push_back(std::make_unique<Worker>(shared_, part));
    for (auto& worker : workers_) worker->start();
  }
  ~Run() {
    shared_.phase = stop;
    for (auto& worker : workers_) worker->join();
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Saturation with rate == 0, else paced at `rate` frames per second in all.
  Result measure(double rate, int seconds) {
    auto now = nowNanos();
    shared_.windowStart = now + 1'000'000'000;  // a second of warm-up
    shared_.windowEnd = shared_.windowStart.load() + std::int64_t{seconds} * 1'000'000'000;
    shared_.pacedRate = rate / static_cast<double>(workers_.size());
    shared_.pacedStart = now;
    shared_.phase = rate > 0 ? paced : saturate;
    std::this_thread::sleep_for(std::chrono::seconds(seconds + 1));
    shared_.phase = drain;
    // What is still on its way arrives, or counts as lost.
    std::this_thread::sleep_for(2s);
    shared_.phase = idle;
    Stats all;
    std::vector<Stats> each;
    for (auto& worker : workers_) {
      each.push_back(worker->takeStats());
      all.merge(each.back());
    }
    std::sort(all.latencies.begin(), all.latencies.end());
    Result result;
    result.rate = static_cast<double>(all.delivered) / seconds;
    result.p50 = percentile(all.latencies, 0.50);
    result.p99 = percentile(all.latencies, 0.99);
    result.lost = all.sent > all.delivered ? all.sent - all.delivered : 0;
    result.offline = all.offline;
    result.errors = all.errors;
    if (result.lost || result.offline || result.errors || all.delivered == 0) {
      // Which worker sent or read nothing says where to look.
      for (std::size_t i = 0; i < each.size(); ++i) {
        std::fprintf(stderr, "  worker %zu: sent %llu, delivered %llu, offline %llu, errors %llu\n",
                     i, static_cast<unsigned long long>(each[i].sent),
                     static_cast<unsigned long long>(each[i].delivered),
                     static_cast<unsigned long long>(each[i].offline),
                     static_cast<unsigned long long>(each[i].errors));
      }
    }
    return result;
  }

 private:
  Shared& shared_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace

int runRelay(int argc, char** argv) {
  std::string setupName = "sqlite";
  std::string placements;
  std::string ioThreads;
  int deviceCount = 1000, seconds = 5, threads = 4, perAccount = 10;
  int window = 8;
  double fixedRate = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    std::string value = argv[i + 1];
    if (arg == "--setup") setupName = value;
    if (arg == "--placements") placements = value;
    if (arg == "--io-threads") ioThreads = value;
    if (arg == "--devices") deviceCount = std::stoi(value);
    if (arg == "--seconds") seconds = std::stoi(value);
    if (arg == "--threads") threads = std::stoi(value);
    if (arg == "--window") window = std::stoi(value);
    if (arg == "--rate") fixedRate = std::stod(value);
  }
  if (placements.empty()) placements = setupName == "cluster" ? "same,cross,proxy" : "same";
  deviceCount -= deviceCount % perAccount;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<Setup> setup;
  try {
    setup = startSetup(setupName, deviceCount, ioThreads);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start the %s set-up: %s\n", setupName.c_str(), e.what());
    return 1;
  }

  Shared shared;
  shared.window = window;
  shared.devices.resize(static_cast<std::size_t>(deviceCount));
  for (int i = 0; i < deviceCount; ++i) {
    auto& d = shared.devices[static_cast<std::size_t>(i)];
    d.id = "relay-" + std::to_string(i);
    d.peer = static_cast<std::size_t>(i ^ 1);
    d.opener = i % 2 == 0;
    Json body{
        {"email", "account" + std::to_string(i / perAccount) + "@relay.test"},
        {"device",
         {{"id", d.id}, {"name", d.id}, {"kind", "phone"}, {"publicKey", test::fakePublicKey()}}}};
    auto reply = setup->nodes[0]->request("POST", "/v1/auth/dev", body.dump());
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "sign-in %d failed\n", i);
      return 1;
    }
    d.token = Json::parse(reply->body)["accessToken"];
  }

  bool failedRun = false;
  std::stringstream list(placements);
  for (std::string placement; std::getline(list, placement, ',');) {
    const int nodes = static_cast<int>(setup->nodes.size());
    for (int i = 0; i < deviceCount; ++i) {
      auto& d = shared.devices[static_cast<std::size_t>(i)];
      int pair = i / 2;
      if (placement == "proxy") {
        d.node = -1;
      } else if (placement == "cross" && nodes > 1) {
        d.node = (pair + i % 2) % nodes;
      } else {
        d.node = pair % nodes;
      }
      auto port = d.node < 0 ? setup->proxyPort : test::portOf(setup->nodes[d.node]->url());
      if (d.node < 0 && port == 0) {
        std::fprintf(stderr, "placement %s needs the cluster set-up\n", placement.c_str());
        return 1;
      }
      if (!connectDevice(d, port)) {
        std::fprintf(stderr, "device %d did not connect (%s)\n", i, placement.c_str());
        return 1;
      }
    }
    // Presence settles, across the bus too.
    std::this_thread::sleep_for(1500ms);
    Result saturated, half;
    double offered = 0;
    {
      Run run(shared, threads);
      saturated = run.measure(0, seconds);
      offered = fixedRate > 0 ? fixedRate : saturated.rate / 2;
      half = run.measure(offered, seconds);
    }
    for (auto& d : shared.devices) {
      ::close(d.fd);
      d.fd = -1;
    }
    std::printf(
        "setup=%s placement=%s devices=%d window=%d io-threads=%s saturation=%.0f frames/s (p50 "
        "%.2f ms, p99 "
        "%.2f ms, lost %llu, offline %llu, errors %llu) | paced offered %.0f frames/s, delivered %.0f "
        "frames/s: p50 %.3f ms, p99 "
        "%.3f ms (lost %llu, offline %llu, errors %llu)\n",
        setupName.c_str(), placement.c_str(), deviceCount, window,
        ioThreads.empty() ? "default" : ioThreads.c_str(), saturated.rate, saturated.p50,
        saturated.p99, static_cast<unsigned long long>(saturated.lost),
        static_cast<unsigned long long>(saturated.offline),
        static_cast<unsigned long long>(saturated.errors), offered, half.rate, half.p50, half.p99,
        static_cast<unsigned long long>(half.lost), static_cast<unsigned long long>(half.offline),
        static_cast<unsigned long long>(half.errors));
    std::fflush(stdout);
    failedRun = failedRun || saturated.lost || saturated.offline || saturated.errors || half.lost ||
                half.offline || half.errors || saturated.rate == 0;
    // The sockets' ends reach the nodes before the same devices connect again.
    std::this_thread::sleep_for(1500ms);
  }
  return failedRun ? 1 : 0;
}

}  // namespace ombrel::bench
