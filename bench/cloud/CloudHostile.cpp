// The hostile mode of the cloud load driver: one pair of devices (a host and a phone of one
// account) keeps relaying a frame each way every 10 ms while attacks run one after another from a
// thread of raw sockets. For the rest phase and each attack it reports the pair's relay latency
// (p50, p99, frames lost), the service's resident memory and open descriptors (at the end and at
// the peak), and what the attack got done.
//
//   ombrel-cloud-load --hostile [--seconds 5] [--idle 6000] [--slow 40] [--flood 32]
#include "CloudHostile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CloudProcess.h"
#include "TovrandKit/Cloud/WebSocketTask.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandKit/SignIn/SignInNonce.h"

namespace ombrel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

long statusField(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

long descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// ---- raw sockets, for the attacker ----

std::string source(int i) {
  return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(2 + i % 250);
}

bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The status of one HTTP answer read to its end, or 0.
int readStatus(int fd) {
  std::string answer;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 5000) > 0) {
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string postRequest(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string handshake(const std::string& deviceId, const std::string& token) {
  return "GET /v1/ws?deviceId=" + deviceId +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Authorization: Bearer " +
         token + "\r\n\r\n";
}

// A client text frame, masked with the zero key (the payload stays as it is).
std::string maskedFrame(const std::string& text) {
  std::string frame;
  frame += static_cast<char>(0x81);
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else if (text.size() < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(text.size() >> 8);
    frame += static_cast<char>(text.size() & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((text.size() >> shift) & 0xff);
    }
  }
  frame += std::string(4, '\0');
  return frame + text;
}

struct Counters {
  std::atomic<long> opened{0};
  std::atomic<long> endedByService{0};
  std::atomic<long> bytesSent{0};
  std::map<int, long> statuses;  // written by the attack thread, read after it ends
};

// Keeps `count` connections open from many addresses (and a share from one), sending nothing;
// opens again what the service closes (turned away over a limit, or at the header timeout).
void idleAttack(int port, int count, const std::atomic<bool>& stop, Counters& c) {
  std::vector<int> fds;
  int next = 0;
  while (!stop) {
    while (static_cast<int>(fds.size()) < count && !stop) {
      // One in twenty from a single address, past its own cap; the rest spread, past the total.
      auto from = next % 20 == 0 ? std::string("127.0.99.99") : source(next % 200);
      ++next;
      int fd = test::connectFrom(static_cast<std::uint16_t>(port), from);
      if (fd < 0) break;
      fds.push_back(fd);
      ++c.opened;
    }
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN | POLLRDHUP, 0});
    ::poll(polls.data(), polls.size(), 100);
    std::vector<int> kept;
    for (auto& p : polls) {
      if (p.revents != 0) {
        ::close(p.fd);
        ++c.endedByService;
      } else {
        kept.push_back(p.fd);
      }
    }
    fds = std::move(kept);
  }
  for (int fd : fds) ::close(fd);
}

struct SlowAccount {
  std::string flooderId;
  std::string flooderToken;
  std::vector<std::pair<std::string, std::string>> readers;  // id, token
};

// Sockets that never read, and in each of their accounts one that sends them large frames as
// fast as the service takes them. A reader the service closes is opened again.
void slowReaderAttack(int port, const std::vector<SlowAccount>& accounts,
                      const std::atomic<bool>& stop, Counters& c) {
  struct Reader {
    std::string id, token;
    int fd = -1;
  };
  struct Flooder {
    int fd = -1;
    std::vector<std::string> targets;
    std::string pending;
    std::size_t sent = 0;
    std::size_t turn = 0;
  };
  std::vector<Reader> readers;
  std::vector<Flooder> flooders;
  int next = 0;
  for (const auto& account : accounts) {
    Flooder f;
    f.fd = test::connectFrom(static_cast<std::uint16_t>(port), source(next++));
    if (f.fd < 0 || !sendAll(f.fd, handshake(account.flooderId, account.flooderToken))) continue;
    ::fcntl(f.fd, F_SETFL, O_NONBLOCK);
    for (const auto& [id, token] : account.readers) {
      readers.push_back({id, token});
      f.targets.push_back(id);
    }
    flooders.push_back(std::move(f));
  }
  const std::string payload(200 * 1024, 's');
  char sink[65536];
  while (!stop) {
    for (auto& r : readers) {
      if (r.fd >= 0) continue;
      r.fd = test::connectFrom(static_cast<std::uint16_t>(port), source(next++ % 200));
      if (r.fd >= 0 && sendAll(r.fd, handshake(r.id, r.token))) ++c.opened;
    }
    std::vector<pollfd> polls;
    for (auto& f : flooders) {
      polls.push_back({f.fd, static_cast<short>(POLLIN | POLLOUT), 0});
    }
    for (auto& r : readers) polls.push_back({r.fd, POLLRDHUP, 0});
    ::poll(polls.data(), polls.size(), 50);
    for (std::size_t i = 0; i < flooders.size(); ++i) {
      auto& f = flooders[i];
      // It reads what it is sent, so that it is never the one that falls behind.
      while (::recv(f.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
      for (int burst = 0; burst < 8; ++burst) {
        if (f.sent == f.pending.size()) {
          auto& to = f.targets[f.turn++ % f.targets.size()];
          f.pending = maskedFrame(Json{{"to", to}, {"type", "bulk"}, {"payload", payload}}.dump());
          f.sent = 0;
        }
        auto n = ::send(f.fd, f.pending.data() + f.sent, f.pending.size() - f.sent,
                        MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        f.sent += static_cast<std::size_t>(n);
        c.bytesSent += n;
      }
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (polls[flooders.size() + i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        ::close(readers[i].fd);
        readers[i].fd = -1;
        ++c.endedByService;
      }
    }
  }
  for (auto& f : flooders) ::close(f.fd);
  for (auto& r : readers) {
    if (r.fd >= 0) ::close(r.fd);
  }
}

// `parallel` clients sending sign-ins one after another, each on a new connection: developer
// sign-ins of new devices (accepted until the account is full), a provider token sent again, and
// a provider token whose signature was changed.
void signInFlood(int port, int parallel, const std::string& usedToken, const std::string& nonce,
                 const std::atomic<bool>& stop, Counters& c) {
  std::string forged = usedToken;
  forged[forged.size() - 5] = forged[forged.size() - 5] == 'A' ? 'B' : 'A';
  std::atomic<long> sequence{0};
  std::mutex statusesLock;
  std::vector<std::thread> clients;
  for (int t = 0; t < parallel; ++t) {
    clients.emplace_back([&, t] {
      std::map<int, long> statuses;
      while (!stop) {
        auto n = sequence++;
        std::string path;
        Json body;
        Json device{{"id", "flood-" + std::to_string(n)},
                    {"name", "Flood"},
                    {"kind", "phone"},
                    {"publicKey", test::fakePublicKey()}};
        if (n % 4 < 2) {
          path = "/v1/auth/dev";
          body = Json{{"email", "flood" + std::to_string(n % 100) + "@bench"}, {"device", device}};
        } else {
          path = "/v1/auth/apple";
          body = Json{{"identityToken", n % 4 == 2 ? usedToken : forged},
                      {"nonce", nonce},
                      {"device", device}};
        }
        int fd = test::connectFrom(static_cast<std::uint16_t>(port), source(t));
        if (fd < 0) {
          ++statuses[0];
          continue;
        }
        ++c.opened;
        sendAll(fd, postRequest(path, body.dump()));
        ++statuses[readStatus(fd)];
        ::close(fd);
      }
      std::lock_guard lock(statusesLock);
      for (auto [status, count] : statuses) c.statuses[status] += count;
    });
  }
  for (auto& client : clients) client.join();
}

// ---- the pair ----

class Pair {
 public:
  Pair(ManualMainQueue& queue, std::shared_ptr<HttpSession> session, const std::string& url,
       const std::vector<std::pair<std::string, std::string>>& devices)
      : queue_(queue) {
    auto ws = "ws" + url.substr(4) + "/v1/ws?deviceId=";
    for (std::size_t i = 0; i < 2; ++i) {
      WebSocketRequest request;
      request.url = ws + devices[i].first;
      request.headers.emplace_back("Authorization", "Bearer " + devices[i].second);
      ends_[i].task = session->webSocketTask(std::move(request), queue);
      ends_[i].task->resume();
      ends_[i].peer = devices[1 - i].first;
      receive(i);
    }
  }

  bool ready() const { return ends_[0].ready && ends_[1].ready; }
  bool failed() const { return failed_; }

  // One frame each way, of the size of a sealed ICE candidate.
  void tick() {
    for (auto& end : ends_) {
      Json frame{{"to", end.peer},
                 {"type", "ice_candidate"},
                 {"payload", {{"t", nowNanos()}, {"pad", std::string(600, 'p')}}}};
      end.task->send(frame.dump(), [](std::optional<TransportError>) {});
      if (measuring_) ++sent_;
    }
  }

  void startMeasuring() {
    latencies_.clear();
    sent_ = 0;
    received_ = 0;
    measuring_ = true;
  }
  struct Result {
    double p50 = 0, p99 = 0;
    long sent = 0, lost = 0;
  };
  Result stopMeasuring() {
    measuring_ = false;
    std::sort(latencies_.begin(), latencies_.end());
    auto at = [&](double p) {
      if (latencies_.empty()) return 0.0;
      return static_cast<double>(latencies_[static_cast<std::size_t>(
                 p * static_cast<double>(latencies_.size() - 1))]) /
             1e6;
    };
    return {at(0.5), at(0.99), sent_, sent_ - received_};
  }
  void close() {
    for (auto& end : ends_) end.task->cancel(1000);
  }

 private:
  struct End {
    std::shared_ptr<WebSocketTask> task;
    std::string peer;
    bool ready = false;
  };
  void receive(std::size_t i) {
    ends_[i].task->receive([this, i](std::expected<WebSocketMessage, TransportError> message) {
      if (!message) {
        failed_ = true;
        return;
      }
      receive(i);
      auto frame = Json::parse(message->bytes, nullptr, false);
      if (!frame.is_object()) return;
      if (frame["type"] == "presence_snapshot") ends_[i].ready = true;
      if (frame["type"] != "ice_candidate" || !measuring_) return;
      latencies_.push_back(nowNanos() - frame["payload"]["t"].get<std::int64_t>());
      ++received_;
    });
  }

  ManualMainQueue& queue_;
  End ends_[2];
  bool failed_ = false;
  bool measuring_ = false;
  std::vector<std::int64_t> latencies_;
  long sent_ = 0;
  long received_ = 0;
};

struct Options {
  int seconds = 5;
  int idle = 6000;
  int slow = 40;
  int flood = 32;
};

}  // namespace

int runHostile(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&] { return std::stoi(argv[++i]); };
    if (arg == "--seconds") o.seconds = value();
    if (arg == "--idle") o.idle = value();
    if (arg == "--slow") o.slow = value();
    if (arg == "--flood") o.flood = value();
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  test::CloudProcess::Options options;
  options.extraArguments = {"--token-ttl", "86400"};
  auto cloud = test::CloudProcess::start(options);
  auto port = std::stoi(cloud->url().substr(cloud->url().rfind(':') + 1));
  auto signIn = [&](const std::string& email, const std::string& id) {
    Json body{
        {"email", email},
        {"device",
         {{"id", id}, {"name", id}, {"kind", "phone"}, {"publicKey", test::fakePublicKey()}}}};
    auto reply = cloud->request("POST", "/v1/auth/dev", body.dump());
    if (!reply || reply->status != 200) throw std::runtime_error("sign-in of " + id + " failed");
    return Json::parse(reply->body)["accessToken"].get<std::string>();
  };

  // The pair, and the attackers' devices: accounts of ten slow readers and one sender each.
  std::vector<std::pair<std::string, std::string>> pair{{"pair-host", ""}, {"pair-phone", ""}};
  for (auto& [id, token] : pair) token = signIn("pair@bench", id);
  std::vector<SlowAccount> slowAccounts;
  for (int i = 0; i < o.slow; ++i) {
    auto email = "slow" + std::to_string(i / 10) + "@bench";
    if (i % 10 == 0) {
      auto id = "flooder-" + std::to_string(i / 10);
      slowAccounts.push_back({id, signIn(email, id), {}});
    }
    auto id = "slow-" + std::to_string(i);
    slowAccounts.back().readers.emplace_back(id, signIn(email, id));
  }
  // A provider token, spent once, for the flood to send again.
  auto nonce = SignInNonce::make();
  auto issued =
      cloud->request("POST", "/dev/token",
                     Json{{"email", "flood@bench"}, {"nonce", SignInNonce::digest(nonce)}}.dump());
  auto usedToken = Json::parse(issued->body)["id_token"].get<std::string>();
  Json spend{{"identityToken", usedToken},
             {"nonce", nonce},
             {"device",
              {{"id", "flood-spent"},
               {"name", "x"},
               {"kind", "phone"},
               {"publicKey", test::fakePublicKey()}}}};
  cloud->request("POST", "/v1/auth/apple", spend.dump());

  ManualMainQueue queue;
  Pair relay(queue, HttpSession::create(), cloud->url(), pair);
  if (!queue.waitUntil([&] { return relay.ready() || relay.failed(); }, 10s) || relay.failed()) {
    std::fprintf(stderr, "the pair did not connect\n");
    return 1;
  }

  std::printf("service limits: defaults (--help); pair: one frame each way every 10 ms\n");
  std::printf("%-34s %9s %9s %6s %9s %9s %7s %7s  %s\n", "phase", "p50 ms", "p99 ms", "lost",
              "RSS KiB", "peak KiB", "fds", "max fds", "attack");
  using Attack = std::function<void(const std::atomic<bool>&, Counters&)>;
  struct Phase {
    const char* name;
    Attack attack;
  };
  const Phase phases[] = {
      {"at rest", nullptr},
      {"idle connections past the caps",
       [&](const std::atomic<bool>& stop, Counters& c) { idleAttack(port, o.idle, stop, c); }},
      {"slow readers", [&](const std::atomic<bool>& stop,
                           Counters& c) { slowReaderAttack(port, slowAccounts, stop, c); }},
      {"sign-in flood",
       [&](const std::atomic<bool>& stop, Counters& c) {
         signInFlood(port, o.flood, usedToken, nonce, stop, c);
       }},
      {"at rest again", nullptr},
  };
  bool allFine = true;
  for (const auto& phase : phases) {
    std::atomic<bool> stop{false};
    Counters counters;
    auto logSeen = cloud->log().size();
    std::thread attacker;
    if (phase.attack) attacker = std::thread([&] { phase.attack(stop, counters); });
    // The attack ramps up before the pair is measured.
    auto rampUntil = Clock::now() + 2s;
    while (Clock::now() < rampUntil) {
      relay.tick();
      queue.waitUntil([] { return false; }, 10ms);
    }
    relay.startMeasuring();
    long peakRss = 0, peakFds = 0;
    auto end = Clock::now() + std::chrono::seconds(o.seconds);
    for (int i = 0; Clock::now() < end; ++i) {
      relay.tick();
      queue.waitUntil([] { return false; }, 10ms);
      if (i % 10 == 0) {
        peakRss = std::max(peakRss, statusField(cloud->pid(), "VmRSS:"));
        peakFds = std::max(peakFds, descriptors(cloud->pid()));
      }
    }
    // Frames still on their way are not lost.
    queue.waitUntil([] { return false; }, 200ms);
    auto result = relay.stopMeasuring();
    long rss = statusField(cloud->pid(), "VmRSS:");
    long fds = descriptors(cloud->pid());
    stop = true;
    if (attacker.joinable()) attacker.join();
    std::string what;
    if (phase.attack) {
      what = std::to_string(counters.opened.load()) + " connections opened, " +
             std::to_string(counters.endedByService.load()) + " ended by the service";
      auto log = cloud->log().substr(logSeen);
      for (const char* line : {"closed to try again later", "over the limits", "accept failed"}) {
        long n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        if (n) what += ", " + std::to_string(n) + "x \"" + line + "\" in its log";
      }
      if (counters.bytesSent) {
        what += ", " + std::to_string(counters.bytesSent.load() / (1024 * 1024)) + " MiB sent";
      }
      for (auto [status, count] : counters.statuses) {
        what += ", " + std::to_string(count) + "x " + std::to_string(status);
      }
    }
    std::printf("%-34s %9.2f %9.2f %6ld %9ld %9ld %7ld %7ld  %s\n", phase.name, result.p50,
                result.p99, result.lost, rss, std::max(peakRss, rss), fds, std::max(peakFds, fds),
                what.c_str());
    std::fflush(stdout);
    allFine = allFine && !relay.failed() && ::kill(cloud->pid(), 0) == 0;
    // Let the service see the attack's sockets go before the next phase.
    queue.waitUntil([] { return false; }, 1s);
  }
  relay.close();
  std::printf("service %s; the pair's sockets %s\n",
              ::kill(cloud->pid(), 0) == 0 ? "up throughout" : "DOWN",
              relay.failed() ? "FAILED" : "stayed open");
  std::printf("peak resident memory (VmHWM): %ld KiB\n", statusField(cloud->pid(), "VmHWM:"));
  return allFine ? 0 : 1;
}

}  // namespace ombrel::bench
