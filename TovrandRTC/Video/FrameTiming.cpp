/*
 * Measures how long pictures spend in each stage and keeps the figures as counters that can be
 * read, sent as JSON and compared. Pad probes note when a picture passes a point in the pipeline,
 * keep that in a slot table under a mutex, and turn the difference between two points into a call
 * to record(). On the sending side the three probes of one watchSender() call share a table; on
 * the decoding side the input and output pads share the one in decoding_. A reader takes two
 * snapshots and gives the same stage from both to percentileNs(). Times must come from now(),
 * since they are subtracted from one another.
 */
#include "TovrandRTC/Video/FrameTiming.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include "TovrandRTC/Gst/Boxed.h"

namespace ombrel {

namespace {

// In the order of FrameStage, whose values index it. The names are also the JSON keys that toJson
// writes and fromJson looks up, so both processes must agree on them.
constexpr std::array<std::string_view, kFrameStageCount> kStageNames{
    "grab", "convert", "encode", "packetize", "grabToSent", "decode"};

// Made once and kept for the life of the process, since tagging and looking up a grab time must
// use the same reference.
GstCaps* grabTimeCaps() {
  static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-ombrel-grab");
  return caps;
}

// 0 stands for a buffer without a tag; the payloader probe then leaves grabToSent out.
std::int64_t grabTimeOf(GstBuffer* buffer) {
  auto* meta = gst_buffer_get_reference_timestamp_meta(buffer, grabTimeCaps());
  return meta ? static_cast<std::int64_t>(meta->timestamp) : 0;
}

// Calls `each` with a buffer or every buffer of a list that has a presentation time: pictures
// are told apart by it.
template <typename Each>
void forEachBuffer(GstPadProbeInfo* info, Each each) {
  // Both macros read the same data pointer of the probe, so the probe type has to say whether it
  // is a buffer or a list.
  if (auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
      buffer && (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER)) {
    // Unused slots hold GST_CLOCK_TIME_NONE, so a buffer without a time would match an empty slot
    // in find().
    if (GST_BUFFER_PTS_IS_VALID(buffer)) each(buffer);
  } else if (auto* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
             list && (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
    const guint length = gst_buffer_list_length(list);
    for (guint i = 0; i < length; ++i) {
      if (auto* item = gst_buffer_list_get(list, i); GST_BUFFER_PTS_IS_VALID(item)) each(item);
    }
  }
}

}  // namespace

// A ring of the last 64 pictures added. Its methods take no lock: a probe holds `mutex` for as
// long as it uses a returned slot, because add() on another streaming thread may reuse that slot.
struct FrameTiming::InFlight {
  static constexpr std::size_t kSlots = 64;
  struct Slot {
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    std::int64_t grabNs = 0;
    // 0 marks a slot that no picture has used yet.
    std::int64_t enteredNs = 0;
    // 0 until the encoder gives the picture back, -1 once it is given up.
    std::int64_t encodedNs = 0;
    bool done = false;
  };
  std::mutex mutex;
  std::array<Slot, kSlots> slots{};
  std::size_t next = 0;

  Slot* find(GstClockTime pts) {
    for (auto& slot : slots) {
      if (slot.pts == pts) return &slot;
    }
    return nullptr;
  }
  // The oldest picture the encoder has not yet given back: a live encoder without frame
  // reordering returns them in order, under presentation times of its own (it moves them
  // forward), so they are matched by order, and a picture it dropped long ago is skipped.
  Slot* oldestWaiting(std::int64_t now) {
    // `next` is the slot to be overwritten next, so counting from it goes from the oldest picture
    // to the newest. With next = 3 the order is 3 to 63, then 0, 1, 2.
    for (std::size_t i = 0; i < kSlots; ++i) {
      auto& slot = slots[(next + i) % kSlots];
      if (slot.enteredNs == 0 || slot.encodedNs != 0) continue;
      if (now - slot.enteredNs > 1'000'000'000) {
        // The -1 takes the picture out of later searches, and the payloader probe ignores it as
        // well.
        slot.encodedNs = -1;
        continue;
      }
      return &slot;
    }
    return nullptr;
  }
  Slot& add(GstClockTime pts) {
    auto& slot = slots[next];
    next = (next + 1) % kSlots;
    // Also clears the times and `done` of the slot's former picture; one still unmatched after 64
    // newer ones is forgotten.
    slot = Slot{pts};
    return slot;
  }
};

std::string_view toString(FrameStage stage) {
  return kStageNames[static_cast<std::size_t>(stage)];
}

std::int64_t FrameTiming::bucketLimitNs(std::size_t bucket) {
  // Four buckets double the limit: bucket 0 ends at 1000 ns, 4 at 2000 ns, 8 at 4000 ns, and the
  // last, 95, at about 14.1 s.
  return static_cast<std::int64_t>(
      std::llround(1000.0 * std::exp2(static_cast<double>(bucket) / 4)));
}

std::size_t FrameTiming::bucketFor(std::int64_t nanos) {
  if (nanos <= 1000) return 0;
  // For 3000 ns, 4 * log2(3) is 6.34, which gives bucket 7: it ends at 3364 ns, while bucket 6
  // ends at 2828 ns.
  auto bucket = std::min(
      kBuckets - 1,
      static_cast<std::size_t>(std::ceil(4 * std::log2(static_cast<double>(nanos) / 1000))));
  // Rounding in log2 may land one bucket off either way; settle it against the limits.
  while (bucket > 0 && bucketLimitNs(bucket - 1) >= nanos) --bucket;
  while (bucket < kBuckets - 1 && bucketLimitNs(bucket) < nanos) ++bucket;
  return bucket;
}

FrameTiming& FrameTiming::process() {
  static FrameTiming* timing = [] {
    auto* t =
        new FrameTiming();  // lives as long as the process; streaming threads may outlast main
    t->decoding_ = std::make_shared<InFlight>();
    return t;
  }();
  return *timing;
}

std::int64_t FrameTiming::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void FrameTiming::record(FrameStage stage, std::int64_t nanos) {
  // A negative time would otherwise count in bucket 0 and lower the total.
  if (nanos < 0) return;
  auto& s = stages_[static_cast<std::size_t>(stage)];
  // Three separate relaxed additions: a snapshot taken in between may hold the count without its
  // bucket.
  s.count.fetch_add(1, std::memory_order_relaxed);
  s.totalNs.fetch_add(nanos, std::memory_order_relaxed);
  s.buckets[bucketFor(nanos)].fetch_add(1, std::memory_order_relaxed);
}

FrameTiming::Snapshot FrameTiming::snapshot() const {
  Snapshot out;
  for (std::size_t i = 0; i < kFrameStageCount; ++i) {
    out[i].count = stages_[i].count.load(std::memory_order_relaxed);
    out[i].totalNs = stages_[i].totalNs.load(std::memory_order_relaxed);
    for (std::size_t b = 0; b < kBuckets; ++b) {
      out[i].buckets[b] = stages_[i].buckets[b].load(std::memory_order_relaxed);
    }
  }
  return out;
}

Json FrameTiming::toJson(const Snapshot& snapshot) {
  Json out = Json::object();
  for (std::size_t i = 0; i < kFrameStageCount; ++i) {
    Json buckets = Json::array();
    for (auto count : snapshot[i].buckets) buckets.push_back(count);
    out[std::string(kStageNames[i])] = {
        {"count", snapshot[i].count}, {"totalNs", snapshot[i].totalNs}, {"buckets", buckets}};
  }
  // For readers that do not know the bucket formula; fromJson does not read the limits back.
  Json limits = Json::array();
  for (std::size_t b = 0; b < kBuckets; ++b) limits.push_back(bucketLimitNs(b));
  out["bucketLimitsNs"] = limits;
  return out;
}

Decoded<FrameTiming::Snapshot> FrameTiming::fromJson(const Json& json) {
  if (!json.is_object()) return std::unexpected(JsonCoding::error("stageTimes", "not an object"));
  Snapshot out;
  for (std::size_t i = 0; i < kFrameStageCount; ++i) {
    OMBREL_TRY(stage, JsonCoding::objectMember(json, kStageNames[i]));
    OMBREL_TRY(count, JsonCoding::integer<std::int64_t>(*stage, "count"));
    OMBREL_TRY(total, JsonCoding::integer<std::int64_t>(*stage, "totalNs"));
    OMBREL_TRY(buckets, JsonCoding::member(*stage, "buckets"));
    // The loop below indexes kBuckets entries, so a histogram of another length is refused.
    if (!buckets->is_array() || buckets->size() != kBuckets) {
      return std::unexpected(JsonCoding::error("buckets", "not the expected buckets"));
    }
    out[i].count = static_cast<std::uint64_t>(count);
    out[i].totalNs = total;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      OMBREL_TRY(value, JsonCoding::asInteger<std::int64_t>((*buckets)[b], "buckets"));
      out[i].buckets[b] = static_cast<std::uint64_t>(value);
    }
  }
  return out;
}

// The counters only grow, so `after` must be the later snapshot of the same recorder; swapped, the
// unsigned differences would wrap.
std::int64_t FrameTiming::percentileNs(const Stage& before, const Stage& after, double fraction) {
  const auto total = after.count - before.count;
  if (total == 0) return 0;
  // The rank of the sample looked for: of 10 samples, 0.95 gives ceil(9.5) = 10 and 0.5 gives 5.
  // The minimum of 1 below makes a fraction of 0 find the first sample's bucket.
  const auto wanted = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total)));
  std::uint64_t seen = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    seen += after.buckets[b] - before.buckets[b];
    if (seen >= std::max<std::uint64_t>(wanted, 1)) return bucketLimitNs(b);
  }
  // Reached when the buckets add up to less than the rank wanted, as when a snapshot caught a
  // count before its bucket.
  return bucketLimitNs(kBuckets - 1);
}

// The buffer must be writable, as adding any metadata requires.
void FrameTiming::tagGrabTime(GstBuffer* buffer, std::int64_t grabNs) {
  gst_buffer_add_reference_timestamp_meta(buffer, grabTimeCaps(), static_cast<GstClockTime>(grabNs),
                                          GST_CLOCK_TIME_NONE);
}

namespace {

using Flight = gst::Boxed<std::shared_ptr<FrameTiming::InFlight>>;

std::shared_ptr<FrameTiming::InFlight>& inFlightOf(gpointer data) {
  return Flight::of(data);
}

void addProbe(GstElement* element, const char* padName, GstPadProbeType type,
              GstPadProbeCallback callback, const std::shared_ptr<FrameTiming::InFlight>& flight) {
  GstPad* pad = gst_element_get_static_pad(element, padName);
  // Without such a pad no probe is set, and the stages that depend on it are simply not recorded.
  if (!pad) return;
  // Each probe gets a box of its own, which GStreamer hands to the destroy callback when the probe
  // goes away.
  gst_pad_add_probe(pad, type, callback, Flight::box(flight), Flight::destroy);
  gst_object_unref(pad);
}

}  // namespace

void FrameTiming::watchSender(GstElement* encoder, GstElement* payloader) {
  // One table for each sender, so that matching by order never mixes the pictures of two encoders.
  auto flight = std::make_shared<InFlight>();
  addProbe(
      encoder, "sink", GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto& f = *inFlightOf(data);
        // Read before the lock is taken, so waiting for the mutex does not count as encoding time.
        const auto now = FrameTiming::now();
        forEachBuffer(info, [&](GstBuffer* buffer) {
          std::lock_guard lock(f.mutex);
          auto& slot = f.add(GST_BUFFER_PTS(buffer));
          slot.grabNs = grabTimeOf(buffer);
          slot.enteredNs = now;
        });
        return GST_PAD_PROBE_OK;
      },
      flight);
  addProbe(
      encoder, "src", GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto& f = *inFlightOf(data);
        const auto now = FrameTiming::now();
        forEachBuffer(info, [&](GstBuffer* buffer) {
          std::lock_guard lock(f.mutex);
          auto* slot = f.oldestWaiting(now);
          if (!slot) return;
          slot->encodedNs = now;
          // From here on the picture goes by the encoder's time.
          slot->pts = GST_BUFFER_PTS(buffer);
          FrameTiming::process().record(FrameStage::encode, now - slot->enteredNs);
        });
        return GST_PAD_PROBE_OK;
      },
      flight);
  addProbe(
      payloader, "src",
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto& f = *inFlightOf(data);
        const auto now = FrameTiming::now();
        forEachBuffer(info, [&](GstBuffer* buffer) {
          std::lock_guard lock(f.mutex);
          auto* slot = f.find(GST_BUFFER_PTS(buffer));
          if (!slot || slot->encodedNs <= 0 || slot->done) return;
          // Only the first packet gets this far. A picture grabbed at 100 ms that enters the
          // encoder at 103, leaves it at 108 and is first sent at 109 records encode 5, packetize
          // 1 and grabToSent 9 ms.
          slot->done = true;
          auto& timing = FrameTiming::process();
          timing.record(FrameStage::packetize, now - slot->encodedNs);
          // A repeated picture keeps the tag of its first grab: only fresh ones tell latency.
          if (slot->grabNs > 0 && slot->enteredNs - slot->grabNs < 1'000'000'000) {
            timing.record(FrameStage::grabToSent, now - slot->grabNs);
          }
        });
        return GST_PAD_PROBE_OK;
      },
      flight);
}

void FrameTiming::watchDecoderInput(GstPad* rtpPad) {
  gst_pad_add_probe(
      rtpPad,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto& f = *inFlightOf(data);
        const auto now = FrameTiming::now();
        forEachBuffer(info, [&](GstBuffer* buffer) {
          std::lock_guard lock(f.mutex);
          // A picture's packets share a presentation time, so only the first one to arrive adds a
          // slot and sets the start of decoding.
          if (!f.find(GST_BUFFER_PTS(buffer))) f.add(GST_BUFFER_PTS(buffer)).enteredNs = now;
        });
        return GST_PAD_PROBE_OK;
      },
      Flight::box(decoding_), Flight::destroy);
}

void FrameTiming::watchDecoderOutput(GstPad* decodedPad) {
  gst_pad_add_probe(
      decodedPad, GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto& f = *inFlightOf(data);
        const auto now = FrameTiming::now();
        forEachBuffer(info, [&](GstBuffer* buffer) {
          std::lock_guard lock(f.mutex);
          auto* slot = f.find(GST_BUFFER_PTS(buffer));
          // No slot means that the picture's packets were not seen here or that 64 newer pictures
          // have pushed it out.
          if (!slot || slot->done) return;
          slot->done = true;
          FrameTiming::process().record(FrameStage::decode, now - slot->enteredNs);
        });
        return GST_PAD_PROBE_OK;
      },
      Flight::box(decoding_), Flight::destroy);
}

}  // namespace ombrel
