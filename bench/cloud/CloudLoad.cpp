// Load driver for ombrel-cloud: signs in DEVICES devices spread over ACCOUNTS accounts, connects
// them all at once, then relays frames in a closed loop (every device keeps one frame in flight to
// the next device of its account) for SECONDS seconds. Reports relayed frames per second, p50/p99
// relay latency and the service's resident memory per open connection.
//
// --in-flight N seeds frames at only the first device of N accounts (light load: the latency of
// one hop without queueing). --hostile runs attacks instead, while one pair relays (CloudHostile).
// --relay measures pairs at saturation and paced, on one node or three (RelayBench).
//
//   ombrel-cloud-load [--devices 1000] [--accounts 100] [--seconds 10] [--in-flight N]
//   ombrel-cloud-load --hostile [--seconds 5] [--idle 6000] [--slow 40] [--flood 32]
//   ombrel-cloud-load --relay [--setup sqlite|postgres|cluster] ... (see RelayBench.cpp)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "CloudHostile.h"
#include "CloudProcess.h"
#include "RelayBench.h"
#include "TovrandKit/Cloud/WebSocketTask.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// The line reads like "VmRSS:  1234 kB"; the conversion skips the blanks and stops at the unit.
// Returns -1 when the process or the line is not there.
long residentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A steady clock has no meaningful zero, so only differences count. They are valid across devices
// because this one process plays both sender and receiver.
std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One simulated device. `peer` is the id its frames go to, and `ready` turns true with its first
// presence snapshot.
struct Device {
  std::string id;
  std::string token;
  std::string peer;
  std::shared_ptr<WebSocketTask> task;
  bool ready = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--hostile") return bench::runHostile(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "--relay") return bench::runRelay(argc - 1, argv + 1);
  int deviceCount = 1000, accountCount = 100, seconds = 10, inFlight = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    int value = std::stoi(argv[i + 1]);
    if (arg == "--devices") deviceCount = value;
    if (arg == "--accounts") accountCount = value;
    if (arg == "--seconds") seconds = value;
    if (arg == "--in-flight") inFlight = value;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  // Every device here comes from one address and stands for a person of its own: the limits
  // meant for one party are raised to the whole load.
  const auto room = std::to_string(deviceCount + 16);
  test::CloudProcess::Options options;
  options.extraArguments = {"--token-ttl",
                            "86400",
                            "--max-connections-per-address",
                            room,
                            "--max-connections",
                            room,
                            "--max-devices-per-account",
                            room,
                            "--max-sockets-per-account",
                            room};
  auto cloud = test::CloudProcess::start(options);
  auto session = HttpSession::create();
  ManualMainQueue queue;
  int perAccount = deviceCount / accountCount;

  std::vector<Device> devices(static_cast<std::size_t>(deviceCount));
  auto signInStart = std::chrono::steady_clock::now();
  for (int i = 0; i < deviceCount; ++i) {
    int account = i / perAccount;
    int index = i % perAccount;
    auto& d = devices[static_cast<std::size_t>(i)];
    d.id = "load-" + std::to_string(i);
    d.peer = "load-" + std::to_string(account * perAccount + (index + 1) % perAccount);
    Json body{
        {"email", "account" + std::to_string(account) + "@load.test"},
        {"device",
         {{"id", d.id}, {"name", d.id}, {"kind", "phone"}, {"publicKey", test::fakePublicKey()}}}};
    auto reply = cloud->request("POST", "/v1/auth/dev", body.dump());
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "sign-in %d failed\n", i);
      return 1;
    }
    d.token = Json::parse(reply->body)["accessToken"];
  }
  auto signInSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signInStart).count();

  // The service's own resident memory with no socket open, then with all of them.
  queue.waitUntil([] { return false; }, 300ms);
  long idleKb = residentKilobytes(cloud->pid());

  std::vector<std::int64_t> latencies;
  latencies.reserve(1 << 20);
  bool measuring = false;
  std::size_t relayed = 0;
  int ready = 0;
  int failed = 0;
  // Everything that went wrong once all were connected; any of it makes the run a failure.
  int receiveFailures = 0;
  int sendFailures = 0;
  int strayFrames = 0;
  bool connected = false;
  auto sent = [&](std::optional<TransportError> error) {
    if (error) ++sendFailures;
  };

  std::function<void(std::size_t)> receive = [&](std::size_t i) {
    auto& d = devices[i];
    d.task->receive([&, i](std::expected<WebSocketMessage, TransportError> message) {
      auto& self = devices[i];
      if (!message) {
        ++(connected ? receiveFailures : failed);
        return;
      }
      receive(i);
      auto frame = Json::parse(message->bytes, nullptr, false);
      if (!frame.is_object()) {
        ++strayFrames;
        return;
      }
      if (frame["type"] == "presence_snapshot" && !self.ready) {
        self.ready = true;
        ++ready;
        return;
      }
      if (frame["type"] == "presence" || frame["type"] == "presence_snapshot") return;
      if (frame["type"] != "load") {
        ++strayFrames;
        return;
      }
      if (measuring) {
        latencies.push_back(nowNanos() - frame["payload"]["t"].get<std::int64_t>());
        ++relayed;
      }
      // Answer by passing a fresh frame on to this device's own peer.
      Json next{{"to", self.peer}, {"type", "load"}, {"payload", {{"t", nowNanos()}}}};
      self.task->send(next.dump(), sent);
    });
  };

  auto connectStart = std::chrono::steady_clock::now();
  auto ws = "ws" + cloud->url().substr(4) + "/v1/ws?deviceId=";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    WebSocketRequest request;
    request.url = ws + devices[i].id;
    request.headers.emplace_back("Authorization", "Bearer " + devices[i].token);
    devices[i].task = session->webSocketTask(std::move(request), queue);
    devices[i].task->resume();
    receive(i);
  }
  if (!queue.waitUntil([&] { return ready + failed == deviceCount; }, 120s) || failed > 0) {
    std::fprintf(stderr, "only %d of %d devices connected (%d failed)\n", ready, deviceCount,
                 failed);
    return 1;
  }
  auto connectSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - connectStart).count();
  connected = true;
  // Presence frames settle before the memory reading.
  queue.waitUntil([] { return false; }, 1s);
  long connectedKb = residentKilobytes(cloud->pid());

  // One frame in flight per device, relayed round each account's ring.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (inFlight >= 0 &&
        (static_cast<int>(i) % perAccount != 0 || static_cast<int>(i) / perAccount >= inFlight)) {
      continue;
    }
    auto& d = devices[i];
    Json first{{"to", d.peer}, {"type", "load"}, {"payload", {{"t", nowNanos()}}}};
    d.task->send(first.dump(), sent);
  }
  queue.waitUntil([] { return false; }, 1s);  // warm-up
  measuring = true;
  auto start = std::chrono::steady_clock::now();
  queue.waitUntil([] { return false; }, std::chrono::seconds(seconds));
  measuring = false;
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) {
    if (latencies.empty()) return 0.0;
    auto index = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1));
    return static_cast<double>(latencies[index]) / 1e6;
  };
  const int receiveFailuresSeen = receiveFailures, sendFailuresSeen = sendFailures;
  connected = false;  // what closing the sockets reports is not the run's
  for (auto& d : devices) d.task->cancel(1000);

  std::printf("devices: %d in %d accounts, frames in flight: %d\n", deviceCount, accountCount,
              inFlight >= 0 ? inFlight : deviceCount);
  std::printf("sign-in: %.1f per second\n", deviceCount / signInSeconds);
  std::printf("connect all: %.2f s\n", connectSeconds);
  std::printf("relayed: %zu frames in %.1f s = %.0f frames/s\n", relayed, elapsed,
              static_cast<double>(relayed) / elapsed);
  std::printf("relay latency (send to receive, one hop): p50 %.2f ms, p99 %.2f ms\n",
              percentile(0.50), percentile(0.99));
  if (idleKb < 0 || connectedKb < 0) {
    std::printf("service memory: unreadable from /proc\n");
  } else {
    std::printf("service memory: %ld KiB idle, %ld KiB with %d sockets = %.1f KiB per connection\n",
                idleKb, connectedKb, deviceCount,
                static_cast<double>(connectedKb - idleKb) / deviceCount);
  }
  std::printf("failures: %d receives, %d sends, %d frames neither presence nor load\n",
              receiveFailuresSeen, sendFailuresSeen, strayFrames);
  const bool failedRun = receiveFailuresSeen > 0 || sendFailuresSeen > 0 || strayFrames > 0 ||
                         idleKb < 0 || connectedKb < 0 || relayed == 0;
  if (relayed == 0) std::printf("nothing was relayed\n");
  return failedRun ? 1 : 0;
}
