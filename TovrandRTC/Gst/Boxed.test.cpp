// Boxed callables on real GStreamer objects: each is called with the callback's arguments and
// freed exactly when GStreamer lets go of its user data, which the weak pointer to what it
// holds tells (and the leak check, under the sanitizers).
#include "TovrandRTC/Gst/Boxed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "TovrandRTC/Gst/GstRef.h"

namespace ombrel {
namespace {

class BoxedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(BoxedTest, ASignalHandlerIsCalledWithTheSignalsArgumentsAndFreedOnDisconnect) {
  auto element = gst::GstRef<GstElement>::adopt(gst_element_factory_make("identity", nullptr));
  ASSERT_TRUE(element);
  gst_object_ref_sink(element.get());
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<std::atomic<int>> held = calls;
  const auto handler = gst::connect<void(GstElement*, GParamSpec*)>(
      element.get(), "notify::silent",
      [calls, expected = element.get()](GstElement* emitter, GParamSpec* property) {
        if (emitter == expected && std::string_view(property->name) == "silent") ++*calls;
      });
  g_object_set(element.get(), "silent", TRUE, nullptr);
  g_object_set(element.get(), "silent", FALSE, nullptr);
  EXPECT_EQ(*calls, 2);
  calls.reset();
  EXPECT_FALSE(held.expired());
  g_signal_handler_disconnect(element.get(), handler);
  EXPECT_TRUE(held.expired());
}

TEST_F(BoxedTest, AProbesVerdictIsTheCallablesAndTheBoxGoesWithTheProbe) {
  auto pad = gst::GstRef<GstPad>::adopt(gst_pad_new("src", GST_PAD_SRC));
  ASSERT_TRUE(pad);
  gst_object_ref_sink(pad.get());
  gst_pad_set_active(pad.get(), TRUE);
  auto seen = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<std::atomic<int>> held = seen;
  const auto probe =
      gst::addProbe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, [seen](GstPad*, GstPadProbeInfo* info) {
        if (GST_PAD_PROBE_INFO_BUFFER(info)) ++*seen;
        return GST_PAD_PROBE_DROP;
      });
  seen.reset();
  // Dropped by the probe, so the pad's missing peer is never reached; the events a stream
  // opens with stay on the pad.
  gst_pad_push_event(pad.get(), gst_event_new_stream_start("boxed"));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(pad.get(), gst_event_new_segment(&segment));
  EXPECT_EQ(gst_pad_push(pad.get(), gst_buffer_new()), GST_FLOW_OK);
  ASSERT_FALSE(held.expired());
  EXPECT_EQ(*held.lock(), 1);
  gst_pad_remove_probe(pad.get(), probe);
  EXPECT_TRUE(held.expired());
  gst_pad_set_active(pad.get(), FALSE);
}

TEST_F(BoxedTest, APromisesCallableSeesTheReplyAndIsFreedWithThePromise) {
  auto replies = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<std::atomic<int>> held = replies;
  GstPromise* promise = gst::newPromise([replies](GstPromise* changed) {
    if (gst_promise_wait(changed) == GST_PROMISE_RESULT_REPLIED) ++*replies;
  });
  replies.reset();
  gst_promise_reply(promise, nullptr);
  ASSERT_FALSE(held.expired());
  EXPECT_EQ(*held.lock(), 1);
  gst_promise_unref(promise);
  EXPECT_TRUE(held.expired());
}

// Memory wrapped around a boxed value lives as long as the buffer does.
TEST_F(BoxedTest, WrappedMemoryFreesItsBoxWithTheLastBuffer) {
  using Bytes = std::shared_ptr<std::vector<std::uint8_t>>;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(16, 0x2a);
  std::weak_ptr<std::vector<std::uint8_t>> held = bytes;
  gpointer storage = gst::Boxed<Bytes>::box(std::move(bytes));
  auto& data = *gst::Boxed<Bytes>::of(storage);
  GstBuffer* buffer =
      gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, data.data(), data.size(), 0,
                                  data.size(), storage, gst::Boxed<Bytes>::destroy);
  GstBuffer* copy = gst_buffer_copy(buffer);
  gst_buffer_unref(buffer);
  EXPECT_FALSE(held.expired());
  EXPECT_EQ(gst_buffer_get_size(copy), 16u);
  gst_buffer_unref(copy);
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace ombrel
