/*
 * Checks the frame timing from its arithmetic up to a running pipeline. The first tests use fixed
 * durations and hand-filled stages. The last one pushes five pictures through an H.264 encoder and
 * an RTP payloader and compares snapshots from before and after, because the recorder is shared by
 * the whole process and may already hold figures.
 */
#include "TovrandRTC/Video/FrameTiming.h"

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include "TovrandRTC/Gst/GstRef.h"

namespace ombrel {
namespace {

TEST(FrameTiming, EveryDurationFallsInTheFirstBucketWhoseLimitHoldsIt) {
  struct Case {
    std::int64_t nanos;
    std::size_t bucket;
  };
  const Case cases[] = {
      {0, 0},
      {1000, 0},
      {1001, 1},
      {1189, 1},  // 1 µs · 2^(1/4) rounds to 1189 ns
      {1190, 2},
      {2000, 4},
      {16'000'000, 4 * 14 /* limit 2^14 µs */},
      {std::int64_t{1} << 62, FrameTiming::kBuckets - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(FrameTiming::bucketFor(c.nanos), c.bucket);
  }
  // A duration equal to a limit belongs to that bucket, and one nanosecond more to the next. The
  // loop ends at bucket 94, as the last one, 95, has no successor.
  for (std::size_t b = 1; b + 1 < FrameTiming::kBuckets; ++b) {
    EXPECT_EQ(FrameTiming::bucketFor(FrameTiming::bucketLimitNs(b)), b);
    EXPECT_EQ(FrameTiming::bucketFor(FrameTiming::bucketLimitNs(b) + 1), b + 1);
  }
}

TEST(FrameTiming, PercentilesCoverOnlyWhatHappenedBetweenTwoSnapshots) {
  FrameTiming::Stage before, after;
  before.count = 100;
  // If these were not subtracted, the median of all 110 durations would be rank 55 and come out as
  // the limit for 50 ms.
  before.buckets[FrameTiming::bucketFor(50'000'000)] = 100;  // slow, but earlier
  after = before;
  for (std::int64_t ms : {1, 1, 1, 2, 2, 3, 4, 5, 8, 20}) {
    ++after.count;
    after.totalNs += ms * 1'000'000;
    ++after.buckets[FrameTiming::bucketFor(ms * 1'000'000)];
  }
  auto limit = [](std::int64_t ms) {
    return FrameTiming::bucketLimitNs(FrameTiming::bucketFor(ms * 1'000'000));
  };
  // Ten durations are new. Rank 5 is the second of 2 ms, after three of 1 ms; 0.95 rounds up to
  // rank 10, the one of 20 ms.
  EXPECT_EQ(FrameTiming::percentileNs(before, after, 0.5), limit(2));
  EXPECT_EQ(FrameTiming::percentileNs(before, after, 0.95), limit(20));
  EXPECT_EQ(FrameTiming::percentileNs(after, after, 0.5), 0);
}

TEST(FrameTiming, ASnapshotReadsBackFromItsJson) {
  FrameTiming::Snapshot snapshot{};
  snapshot[static_cast<std::size_t>(FrameStage::encode)].count = 3;
  snapshot[static_cast<std::size_t>(FrameStage::encode)].totalNs = 12345;
  snapshot[static_cast<std::size_t>(FrameStage::encode)].buckets[7] = 3;
  auto json = FrameTiming::toJson(snapshot);
  auto back = FrameTiming::fromJson(json);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[2].count, 3u);
  EXPECT_EQ((*back)[2].totalNs, 12345);
  EXPECT_EQ((*back)[2].buckets[7], 3u);
  // With 95 buckets left in one stage, the whole document is refused.
  json["grab"]["buckets"].erase(0);
  EXPECT_FALSE(FrameTiming::fromJson(json));
}

// A sending branch as the peer session builds it, ending in a sink: the probes find each
// picture again by its presentation time on the far side of the encoder and the payloader.
TEST(FrameTiming, ProbesOnASendingBranchRecordEncodePacketizeAndTheGrabToSentLatency) {
  gst_init(nullptr, nullptr);
  auto pipeline = gst::GstRef<GstElement>::adopt(gst_pipeline_new(nullptr));
  GstElement* source = gst_element_factory_make("appsrc", nullptr);
  GstElement* encoder = gst_element_factory_make("x264enc", nullptr);
  GstElement* payloader = gst_element_factory_make("rtph264pay", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  ASSERT_TRUE(source && encoder && payloader && sink);
  // Turns off lookahead and frame reordering, so pictures leave the encoder in the order they
  // entered, which the probe on its output relies on.
  gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
  gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
  gst::CapsPtr caps(
      gst_caps_from_string("video/x-raw,format=I420,width=64,height=64,framerate=30/1"));
  g_object_set(source, "caps", caps.get(), "format", GST_FORMAT_TIME, nullptr);
  gst_bin_add_many(GST_BIN(pipeline.get()), source, encoder, payloader, sink, nullptr);
  ASSERT_TRUE(gst_element_link_many(source, encoder, payloader, sink, nullptr));
  auto& timing = FrameTiming::process();
  // Attached before the pipeline starts, so that the first picture is seen too.
  timing.watchSender(encoder, payloader);
  const auto before = timing.snapshot();
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  constexpr int kFrames = 5;
  for (int i = 0; i < kFrames; ++i) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 64 * 64 * 3 / 2, nullptr);
    gst_buffer_memset(buffer, 0, static_cast<guint8>(i * 40), 64 * 64 * 3 / 2);
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(i) * GST_SECOND / 30;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
    FrameTiming::tagGrabTime(buffer, FrameTiming::now());
    // The push takes ownership of the buffer, so it is not released here and has to be tagged
    // beforehand.
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(source), buffer), GST_FLOW_OK);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(source));
  auto bus = gst::GstRef<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
  GstMessage* end = gst_bus_timed_pop_filtered(
      bus.get(), 20 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_TRUE(end);
  EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
  gst_message_unref(end);
  // After the end of stream every picture has passed the probes, and with the pipeline stopped
  // none of them runs during the second snapshot.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);

  const auto after = timing.snapshot();
  for (auto stage : {FrameStage::encode, FrameStage::packetize, FrameStage::grabToSent}) {
    SCOPED_TRACE(std::string(toString(stage)));
    const auto i = static_cast<std::size_t>(stage);
    // Exactly one record per picture, even if the payloader splits it into several packets.
    EXPECT_EQ(after[i].count - before[i].count, std::uint64_t{kFrames});
  }
}

}  // namespace
}  // namespace ombrel
