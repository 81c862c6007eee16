// What the encoder settings do to the stream, measured between two peer sessions on loopback:
//  - the size of the first encoded frame after a full-screen change of 1920x1080 detailed
//    content, and the size of the once-more frame that follows when the screen goes quiet;
//  - after a burst of lost packets, the time until the encoder emits the repair (a key frame, or
//    the start of an intra refresh wave) and that frame's size.
// Usage: ombrel-encoder-bench [--changes N] [--buffer-ms MS] [--intra-refresh]
//   --buffer-ms keeps the rate buffer at MS instead of the session's (600 is x264enc's default,
//   the setting before the buffer was bounded).
#include <gst/gst.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gst/video/video.h>

#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandRTC/Gst/GstRef.h"
#include "TovrandRTC/Peer/PeerSession.h"
#include "TovrandRTC/Video/RemoteVideoTrack.h"
#include "TovrandRTC/Video/VideoSource.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// Shared by the page generator, the source's row stride and the answerer's video limits, so the
// pushed frames and the limits agree.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Looks through the session's pipeline, nested bins included, and takes the first element made by
// the named factory. The result is empty when there is none. The reference is taken before
// g_value_unset drops the one the value holds.
gst::GstRef<GstElement> elementOf(const PeerSession& session, const char* factory) {
  GstIterator* it =
      gst_bin_iterate_all_by_element_factory_name(GST_BIN(session.pipeline()), factory);
  GValue item = G_VALUE_INIT;
  gst::GstRef<GstElement> found;
  if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    found = gst::GstRef<GstElement>::retain(GST_ELEMENT(g_value_get_object(&item)));
    g_value_unset(&item);
  }
  gst_iterator_free(it);
  return found;
}

// Text-like detail: random glyph-sized blocks of ink on paper, different per seed.
std::vector<std::uint8_t> page(unsigned seed) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight * 4, 0xf0);
  std::mt19937 random(seed);
  // Cells are 9 by 16 pixels with an 8 by 12 block inside, which leaves gaps between letters and
  // lines. The bounds admit whole blocks only: the last one starts at x = 1908, y = 1056, so no
  // write leaves its row or the buffer.
  for (int y = 0; y + 12 <= kHeight; y += 16) {
    for (int x = 0; x + 8 <= kWidth; x += 9) {
      const auto glyph = random();
      // About one cell in eight stays blank, like the spaces between words.
      if ((glyph & 7) == 0) continue;
      for (int dy = 0; dy < 12; ++dy) {
        // One draw per pixel row: its low eight bits choose which of the eight pixels get ink.
        const auto row = random();
        for (int dx = 0; dx < 8; ++dx) {
          if ((row >> dx) & 1) {
            auto* p = &pixels[(static_cast<std::size_t>(y + dy) * kWidth + x + dx) * 4];
            // The ink is a grey from 0x20 to 0x5f, one shade per glyph: a top byte of 200 gives
            // 200 % 64 = 8, so 0x28. The fourth byte keeps its 0xf0.
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(0x20 + (glyph >> 24) % 64);
          }
        }
      }
    }
  }
  return pixels;
}

// Filled by the pad probes while the pipeline runs and read by main, both under the mutex. The
// vectors only grow, so a size noted earlier is the index of the first entry added since.
struct Encoded {
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, std::size_t>> frames;  // microseconds, bytes
  std::vector<std::int64_t> keyFrames;                       // microseconds
  std::vector<std::int64_t> keyRequests;                     // microseconds
};

std::int64_t nowMicros() {
  return g_get_monotonic_time();
}

// Takes a copy because it sorts. The index is rounded down: of ten values, p = 0.95 gives 0.95 * 9
// = 8.55, so index 8, the second largest. An empty set gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The first match wins. The loop stops one short of the end so that a value follows the name; a
// name given last yields the fallback, and text that is not a number yields 0.
int intOption(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = intOption(argc, argv, "--changes", 10);
  // 0 leaves the session's own buffer in place.
  const int bufferMs = intOption(argc, argv, "--buffer-ms", 0);
  bool intraRefresh = false;
  for (int i = 1; i < argc; ++i) intraRefresh |= std::strcmp(argv[i], "--intra-refresh") == 0;

  ManualMainQueue queue;
  auto factory = PeerSession::sharedFactory();
  auto source = factory->makeScreenVideoSource();
  auto offerer = PeerSession::create(queue, PeerRole::offerer, {}, factory, {.loopbackOnly = true});
  auto answerer = PeerSession::create(queue, PeerRole::answerer, {}, factory,
                                      {.loopbackOnly = true, .intraRefresh = intraRefresh});
  answerer->attachVideo(source, 30, VideoLimits{kWidth, kHeight, 60});
  // Each side's descriptions and candidates go straight to the other, with no signalling server
  // between. The handlers are in place before start, so none is missed.
  offerer->onLocalSDP = [&](const std::string& sdp) { answerer->handleRemoteSDP(sdp); };
  answerer->onLocalSDP = [&](const std::string& sdp) { offerer->handleRemoteSDP(sdp); };
  offerer->onLocalCandidate = [&](const IceCandidateInfo& c) { answerer->addCandidate(c); };
  answerer->onLocalCandidate = [&](const IceCandidateInfo& c) { offerer->addCandidate(c); };
  std::shared_ptr<RemoteVideoTrack> track;
  offerer->onRemoteVideo = [&](std::shared_ptr<RemoteVideoTrack> t) {
    track = t;
    t->setFrameHandler([](const DecodedFrame&) {});
  };
  std::vector<std::vector<std::uint8_t>> pages;
  for (unsigned i = 0; i < 4; ++i) pages.push_back(page(i + 1));
  // Page 0 is on screen first; the measured changes begin with page 1, so the first of them is a
  // real change too.
  source->pushFrame({pages[0].data(), kWidth * 4, kWidth, kHeight, 0, {}});
  offerer->start();
  // Waits for a decoded frame, not just the connection: the probes are attached afterwards, so
  // that first frame is not among the recorded ones.
  if (!queue.waitUntil(
          [&] {
            return answerer->state() == PeerState::connected && track && track->framesDecoded() > 0;
          },
          30s)) {
    std::fprintf(stderr, "no connection\n");
    return 1;
  }
  auto encoder = elementOf(*answerer, "x264enc");
  if (bufferMs > 0) g_object_set(encoder.get(), "vbv-buf-capacity", guint(bufferMs), nullptr);

  Encoded encoded;
  gst::GstRef<GstPad> encoderSrc =
      gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(encoder.get(), "src"));
  // The callbacks are plain C function pointers and cannot capture, so the record travels as the
  // data pointer.
  gst_pad_add_probe(
      encoderSrc.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* e = static_cast<Encoded*>(data);
        auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard lock(e->mutex);
        e->frames.emplace_back(nowMicros(), gst_buffer_get_size(buffer));
        // A buffer without the delta flag can be decoded on its own, which marks a key frame.
        if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
          e->keyFrames.push_back(nowMicros());
        }
        return GST_PAD_PROBE_OK;
      },
      &encoded, nullptr);
  // Requests for a key frame travel upstream and reach the encoder through its source pad, so this
  // probe sees them as they arrive.
  gst_pad_add_probe(
      encoderSrc.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* e = static_cast<Encoded*>(data);
        if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) {
          std::lock_guard lock(e->mutex);
          e->keyRequests.push_back(nowMicros());
        }
        return GST_PAD_PROBE_OK;
      },
      &encoded, nullptr);

  auto pump = [&](std::chrono::milliseconds real) {
    // Virtual time follows real time in steps, so the session's quiet check runs.
    const auto end = std::chrono::steady_clock::now() + real;
    while (std::chrono::steady_clock::now() < end) {
      queue.waitUntil([] { return false; }, 50ms);
      queue.advance(50ms);
      // The session sets its own buffer on every quiet check: the override is put back.
      if (bufferMs > 0) g_object_set(encoder.get(), "vbv-buf-capacity", guint(bufferMs), nullptr);
    }
  };

  // Full-screen changes, each followed by a quiet second.
  std::vector<double> firstSizes, sharpenSizes;
  for (int i = 0; i < changes; ++i) {
    std::size_t before = 0;
    {
      // The lock is released before pump: the probes need the same mutex, and holding it would
      // stall the encoder.
      std::lock_guard lock(encoded.mutex);
      before = encoded.frames.size();
    }
    const auto& next = pages[static_cast<std::size_t>(i + 1) % pages.size()];
    source->pushFrame({next.data(), kWidth * 4, kWidth, kHeight, 0, {}});
    pump(1000ms);
    std::lock_guard lock(encoded.mutex);
    if (encoded.frames.size() > before) {
      firstSizes.push_back(static_cast<double>(encoded.frames[before].second));
    }
    // The second new frame counts as the once-more frame. A change that brought fewer frames adds
    // no sample, so the printed counts can be below the number of changes.
    if (encoded.frames.size() > before + 1) {
      sharpenSizes.push_back(static_cast<double>(encoded.frames[before + 1].second));
    }
  }
  guint buffer = 0, kbps = 0;
  g_object_get(encoder.get(), "vbv-buf-capacity", &buffer, "bitrate", &kbps, nullptr);
  std::printf("encoder: rate buffer %u ms, bitrate %u kbit/s, intra refresh %s\n", buffer, kbps,
              intraRefresh ? "on" : "off");
  // Wire time is bits over bitrate: 250,000 bytes at 8000 kbit/s are 2,000,000 bits, or 250 ms.
  std::printf(
      "full-screen change, first frame: p50 %.0f KiB, p95 %.0f KiB, max %.0f KiB "
      "(%.0f ms on the wire at the ceiling) over %zu changes\n",
      percentile(firstSizes, 0.5) / 1024, percentile(firstSizes, 0.95) / 1024,
      percentile(firstSizes, 1.0) / 1024, percentile(firstSizes, 1.0) * 8 / (kbps * 1000.0) * 1000,
      firstSizes.size());
  std::printf("once-more frame of the quiet screen: p50 %.0f KiB over %zu\n",
              percentile(sharpenSizes, 0.5) / 1024, sharpenSizes.size());

  // Loss: a changing screen, then a burst of ten packets never leaves.
  auto payloader = elementOf(*answerer, "rtph264pay");
  // Packets are dropped after the payloader has numbered them, so the loss shows as a gap in the
  // sequence.
  gst::GstRef<GstPad> paySrc =
      gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(payloader.get(), "src"));
  // Set by main and counted down by the probe on a streaming thread, hence atomic.
  std::atomic<int> toDrop{0};
  gst_pad_add_probe(
      paySrc.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        auto* n = static_cast<std::atomic<int>*>(data);
        if (n->load() > 0) {
          --*n;
          return GST_PAD_PROBE_DROP;
        }
        return GST_PAD_PROBE_OK;
      },
      &toDrop, nullptr);
  std::atomic<bool> stop{false};
  // Paints about 30 pages a second on its own thread, as main is busy in pump; without changes
  // there would be few packets to lose.
  std::thread painter([&] {
    for (unsigned i = 0; !stop; ++i) {
      const auto& p = pages[i % pages.size()];
      source->pushFrame({p.data(), kWidth * 4, kWidth, kHeight, 0, {}});
      std::this_thread::sleep_for(33ms);
    }
  });
  std::vector<double> repairMs, repairSizes;
  for (int i = 0; i < 5; ++i) {
    pump(1500ms);
    std::size_t requestsBefore = 0;
    {
      std::lock_guard lock(encoded.mutex);
      requestsBefore = encoded.keyRequests.size();
    }
    // Stamped before the drop is armed, so the measured time includes the wait for the packets to
    // be lost.
    const auto lostAt = nowMicros();
    toDrop = 10;
    pump(3000ms);
    std::lock_guard lock(encoded.mutex);
    // A burst without a request adds no sample, which is why the report says in how many of the 5
    // it was seen.
    if (encoded.keyRequests.size() > requestsBefore) {
      // The repair is the first frame the encoder emits after the receiver's request.
      const auto requested = encoded.keyRequests[requestsBefore];
      for (const auto& [t, size] : encoded.frames) {
        // With the loss at 1,000 ms and the request at 1,080 ms, a frame at 1,066 ms is skipped
        // and one at 1,099 ms counts as a repair after 99 ms.
        if (t < requested) continue;
        repairMs.push_back(static_cast<double>(t - lostAt) / 1000);
        repairSizes.push_back(static_cast<double>(size));
        break;
      }
    }
  }
  // The painter uses the source, the pages and the flag by reference, so it is joined before the
  // sessions close.
  stop = true;
  painter.join();
  std::printf(
      "after 10 lost packets: repair frame out of the encoder after p50 %.0f ms "
      "(max %.0f ms), %.0f KiB, in %zu of 5 bursts\n",
      percentile(repairMs, 0.5), percentile(repairMs, 1.0), percentile(repairSizes, 0.5) / 1024,
      repairMs.size());
  // Closed here because the probes point at encoded and toDrop, which are destroyed before the
  // sessions when main returns.
  offerer->close();
  answerer->close();
  return 0;
}
