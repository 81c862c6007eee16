// Sessions of the host service as a phone sees them, on loopback with the real capturer on the X
// display: the time from a connect request being handled to the first decoded frame at the
// phone, with the phone's offer sent after the acceptance (as phones do) and with it already
// there (an early offer), median and 95th percentile over N sessions each; then resident memory
// and open descriptors before and after a loop of M sessions started and ended. Usage (with
// DISPLAY set, e.g. under scripts/lib/services.sh):
//   ombrel-host-bench [--sessions N] [--loop M]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Tovrand/Capture/Linux/X11DisplayCapture.h"
#include "Tovrand/Host/HostService.h"
#include "Tovrand/System/Testing/ManualLockSignals.h"
#include "TovrandKit/Cloud/HttpSession.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandKit/Stores/MemoryTokenStore.h"
#include "TovrandRTC/Video/RemoteVideoTrack.h"

namespace {

using namespace ombrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int count(const char* folder) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

// A capturer lives until its stop has been reported on the queue.
int captureWorkers() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "ombrel.capctl") ++n;
  }
  return n;
}

class Bench {
 public:
  Bench() {
    api_ = APIClient::create(ServerConfig{"http://127.0.0.1:9"},
                             std::make_shared<MemoryTokenStore>(), HttpSession::create(), queue_);
    HostServiceOptions options;
    options.iceLoopbackOnly = true;
    service_ =
        HostService::create(queue_, *api_, lock_, DisplayLayers::make(queue_), std::move(options));
    service_->send = [this](const std::string&, const PeerMessage& message) {
      if (!phone_ || message.sessionId() != sessionId_) return;
      if (const auto* answer = message.as<PeerMessage::SdpAnswer>()) {
        phone_->handleRemoteSDP(answer->sdp);
      } else if (const auto* ice = message.as<PeerMessage::IceCandidate>()) {
        phone_->addCandidate(ice->candidate);
      }
    };
  }

  ~Bench() {
    if (phone_) phone_->close();
    service_->endSession(std::nullopt);
    settleCapture();
  }

  // Milliseconds from the connect request to the first decoded frame; negative on failure.
  double session(int index, bool earlyOffer) {
    sessionId_ = "B" + std::to_string(index);
    offers_.clear();
    candidates_.clear();
    forward_ = !earlyOffer;
    makePhone();
    if (earlyOffer) {
      phone_->start();
      if (!queue_.waitUntil([&] { return !offers_.empty() && !candidates_.empty(); }, 20s)) {
        return -1;
      }
    }
    const auto start = Clock::now();
    service_->handle(PeerMessage::ConnectRequest{sessionId_, SessionMode::screen}, peer_);
    if (earlyOffer) {
      forward_ = true;
      service_->handle(PeerMessage::SdpOffer{sessionId_, offers_.front()}, peer_);
      for (const auto& c : candidates_) {
        service_->handle(PeerMessage::IceCandidate{sessionId_, c}, peer_);
      }
    } else {
      phone_->start();
    }
    const bool shown = poll([&] { return track_ && track_->framesDecoded() >= 1; }, 20s);
    const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    service_->handle(PeerMessage::SessionEnd{sessionId_, EndReason::userEnded}, peer_);
    phone_->close();
    settleCapture();
    return shown ? elapsed : -1;
  }

  // Starts a session up to a running capture and ends it, without a phone.
  bool startAndStop(int index) {
    sessionId_ = "L" + std::to_string(index);
    service_->handle(PeerMessage::ConnectRequest{sessionId_, SessionMode::screen}, peer_);
    const bool running =
        poll([&] { return service_->capturer() && service_->capturer()->running(); }, 20s);
    service_->endSession(EndReason::userEnded);
    return running;
  }

  void settleCapture() {
    poll([] { return X11DisplayCapture::runningStreams() == 0 && captureWorkers() == 0; }, 10s);
    queue_.waitUntil([] { return false; }, 100ms);
  }

 private:
  void makePhone() {
    track_.reset();
    phone_ = PeerSession::create(queue_, PeerRole::offerer, {}, PeerSession::sharedFactory(),
                                 PeerOptions{.loopbackOnly = true});
    phone_->onLocalSDP = [this](const std::string& sdp) {
      offers_.push_back(sdp);
      if (forward_) service_->handle(PeerMessage::SdpOffer{sessionId_, sdp}, peer_);
    };
    phone_->onLocalCandidate = [this](const IceCandidateInfo& c) {
      candidates_.push_back(c);
      if (forward_) service_->handle(PeerMessage::IceCandidate{sessionId_, c}, peer_);
    };
    phone_->onRemoteVideo = [this](std::shared_ptr<RemoteVideoTrack> track) {
      track_ = track;
      track->setFrameHandler([this](const DecodedFrame&) { queue_.post([] {}); });
    };
  }

  // Frames arrive on a streaming thread; polling keeps the wait from sleeping past them.
  bool poll(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      queue_.waitUntil([] { return false; }, 2ms);
    }
    return true;
  }

  ManualMainQueue queue_;
  std::shared_ptr<APIClient> api_;
  LockMonitor lock_{std::make_unique<ManualLockSignals>()};
  std::shared_ptr<HostService> service_;
  PairedPeer peer_{"bench-phone", "Phone", DeviceKind::phone, "key", {}};
  std::string sessionId_;
  std::shared_ptr<PeerSession> phone_;
  std::shared_ptr<RemoteVideoTrack> track_;
  std::vector<std::string> offers_;
  std::vector<IceCandidateInfo> candidates_;
  bool forward_ = true;
};

void report(const char* name, std::vector<double> ms) {
  const auto failed = std::count(ms.begin(), ms.end(), -1.0);
  std::erase(ms, -1.0);
  if (ms.empty()) {
    std::printf("%-40s no session showed a frame\n", name);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))];
  };
  std::printf("%-40s n=%zu median=%.1f ms p95=%.1f ms min=%.1f max=%.1f failed=%ld\n", name,
              ms.size(), at(0.5), at(0.95), ms.front(), ms.back(), static_cast<long>(failed));
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 50;
  int loop = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sessions") == 0) sessions = std::stoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--loop") == 0) loop = std::stoi(argv[i + 1]);
  }
  if (!X11DisplayCapture::permissionGranted()) {
    std::fprintf(stderr, "needs an X display with shared-memory grabs (DISPLAY)\n");
    return 1;
  }
  Bench bench;
  // One session first: what lives once per process is there before anything is counted.
  bench.session(0, false);

  std::vector<double> normal;
  std::vector<double> early;
  for (int i = 0; i < sessions; ++i) {
    normal.push_back(bench.session(1 + 2 * i, false));
    early.push_back(bench.session(2 + 2 * i, true));
  }
  report("connect request -> first decoded frame", normal);
  report("same, with an early offer", early);

  bench.settleCapture();
  const long rssBefore = residentKiB();
  const int fdsBefore = count("/proc/self/fd");
  const int threadsBefore = count("/proc/self/task");
  int started = 0;
  for (int i = 0; i < loop; ++i) started += bench.startAndStop(i) ? 1 : 0;
  bench.settleCapture();
  std::printf("%d sessions started and ended (%d reached a running capture)\n", loop, started);
  std::printf("resident memory  %ld KiB -> %ld KiB\n", rssBefore, residentKiB());
  std::printf("open descriptors %d -> %d\n", fdsBefore, count("/proc/self/fd"));
  std::printf("threads          %d -> %d\n", threadsBefore, count("/proc/self/task"));
  return 0;
}
