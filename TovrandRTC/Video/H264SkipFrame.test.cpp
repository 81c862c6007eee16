#include "TovrandRTC/Video/H264SkipFrame.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "TovrandRTC/Gst/GstRef.h"

namespace ombrel {
namespace {

// Widths are multiples of 8, so that GStreamer's I420 rows are packed as here.
struct Picture {
  // Both chroma planes round odd sizes up, so the last odd column or row still has a chroma
  // sample. The samples start at zero until `paint` fills them.
  std::int32_t width, height;
  std::vector<std::uint8_t> y, u, v;

  Picture(std::int32_t w, std::int32_t h)
      : width(w),
        height(h),
        y(static_cast<std::size_t>(w) * h),
        u(static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2)),
        v(u.size()) {}
  [[nodiscard]] std::int32_t strideC() const { return (width + 1) / 2; }
  [[nodiscard]] I420View view() const {
    return {width, height, y.data(), u.data(), v.data(), width, strideC(), strideC()};
  }
  // Detail that compresses poorly, so that the encoder's picture is not the source's exactly.
  void paint(std::int32_t x0, std::int32_t y0, std::int32_t w, std::int32_t h, unsigned seed) {
    // The same seed and rectangle give the same samples, so a failing run repeats. The rectangle
    // is cut at the right and bottom edges only; x0 and y0 must not be negative.
    std::mt19937 random(seed);
    for (auto row = y0; row < std::min(height, y0 + h); ++row) {
      for (auto col = x0; col < std::min(width, x0 + w); ++col) {
        y[static_cast<std::size_t>(row) * width + col] = static_cast<std::uint8_t>(random());
        // Up to four luma positions share one chroma sample, and the last one visited sets it.
        // With an odd x0 or y0 the sample also belongs to a pixel outside the rectangle, but still
        // to the same macroblock, because macroblocks start at even coordinates.
        const auto c = static_cast<std::size_t>(row / 2) * strideC() + col / 2;
        u[c] = static_cast<std::uint8_t>(random());
        v[c] = static_cast<std::uint8_t>(random());
      }
    }
  }
  // The planes follow one another without padding: Y, then U, then V. At 328x202 that is 66256 +
  // 16564 + 16564 = 99384 bytes, the size `decodedPicture` expects back.
  [[nodiscard]] std::vector<std::uint8_t> packed() const {
    std::vector<std::uint8_t> out(y);
    out.insert(out.end(), u.begin(), u.end());
    out.insert(out.end(), v.begin(), v.end());
    return out;
  }
};

std::string capsOf(const Picture& p) {
  return "video/x-raw,format=I420,width=" + std::to_string(p.width) +
         ",height=" + std::to_string(p.height) + ",framerate=30/1";
}

// Runs `description` from an appsrc named "in" to an appsink named "out", pushing `inputs`
// and collecting every output buffer's bytes.
std::vector<std::vector<std::uint8_t>> run(const std::string& description, const std::string& caps,
                                           const std::vector<std::vector<std::uint8_t>>& inputs) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  // The parser may return a partly built pipeline and set an error as well; adopting the result
  // first releases it on the early return below.
  gst::GstRef<GstElement> pipeline = gst::GstRef<GstElement>::adopt(
      gst_parse_launch(("appsrc name=in format=time caps=\"" + caps + "\" ! " + description +
                        " ! appsink name=out sync=false")
                           .c_str(),
                       &error));
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  // Looking an element up by name returns a new reference, which is why both are released at the
  // end apart from the pipeline.
  auto* in = gst_bin_get_by_name(GST_BIN(pipeline.get()), "in");
  auto* out = gst_bin_get_by_name(GST_BIN(pipeline.get()), "out");
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  // The appsrc works in time format, so the buffers carry their own times, a thirtieth of a second
  // (33333333 ns) apart.
  GstClockTime pts = 0;
  for (const auto& bytes : inputs) {
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
    pts += GST_SECOND / 30;
    // The push takes over the buffer, so it is not released here.
    gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
  }
  // End of stream makes the elements send out what they still hold, and then lets the pull below
  // return null, which ends the loop.
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  std::vector<std::vector<std::uint8_t>> outputs;
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(out))) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // The bytes are copied while the buffer is mapped, as the pointer is of no use after the
      // unmap.
      outputs.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(out);
  return outputs;
}

// The sender's encoder settings, so that the written pictures continue a stream like the
// session's.
constexpr const char* kEncoder =
    "x264enc tune=zerolatency speed-preset=ultrafast pass=qual key-int-max=0 sliced-threads=true "
    "threads=2 ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au";

Picture decodedPicture(const std::vector<std::uint8_t>& bytes, std::int32_t w, std::int32_t h) {
  Picture p(w, h);
  const auto ySize = p.y.size(), cSize = p.u.size();
  EXPECT_EQ(bytes.size(), ySize + 2 * cSize);
  // A wrong size is recorded as a failure, and the blank picture is returned so that the copies
  // below cannot read past the end of `bytes`.
  if (bytes.size() != ySize + 2 * cSize) return p;
  std::copy_n(bytes.begin(), ySize, p.y.begin());
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(ySize), cSize, p.u.begin());
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(ySize + cSize), cSize, p.v.begin());
  return p;
}

// Every macroblock of `shown` is `expected`'s where `raw` says so, and `previous`'s elsewhere.
void expectPicture(const Picture& shown, const Picture& expected, const Picture& previous,
                   const std::vector<bool>& raw) {
  // Rounded up to count a partial last column: a width of 328 gives 343 / 16 = 21. The index into
  // `raw` must use the same row length as the writer.
  const auto widthMbs = (shown.width + 15) / 16;
  int wrong = 0;
  for (std::int32_t row = 0; row < shown.height; ++row) {
    for (std::int32_t col = 0; col < shown.width; ++col) {
      const bool fromRaw = raw[static_cast<std::size_t>(row / 16) * widthMbs + col / 16];
      const auto at = static_cast<std::size_t>(row) * shown.width + col;
      const auto c = static_cast<std::size_t>(row / 2) * shown.strideC() + col / 2;
      const auto& want = fromRaw ? expected : previous;
      // Equality is exact. Raw samples must arrive unchanged and skipped blocks must repeat the
      // earlier output bit for bit, so any filtering across block edges would show up here.
      if (shown.y[at] != want.y[at] || shown.u[c] != want.u[c] || shown.v[c] != want.v[c]) {
        // Only the first three positions are printed, as one misplaced macroblock would otherwise
        // print hundreds; the total still decides the result below.
        if (++wrong <= 3) ADD_FAILURE() << "differs at " << col << "," << row;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

struct Case {
  const char* decoder;
  std::int32_t width, height;
};

class H264SkipFrameTest : public ::testing::TestWithParam<Case> {};

// An encoded key frame, then two written pictures that each change a few blocks (one at the
// picture's right and bottom edges): a decoder shows exactly the new samples where they were
// sent and exactly the picture before everywhere else, and an encoded key frame can follow.
TEST_P(H264SkipFrameTest, WrittenPicturesContinueTheEncodersStream) {
  const auto& c = GetParam();
  gst_init(nullptr, nullptr);
  gst::GstRef<GstElementFactory> factory =
      gst::GstRef<GstElementFactory>::adopt(gst_element_factory_find(c.decoder));
  // A missing decoder fails the test instead of skipping it.
  ASSERT_TRUE(factory) << c.decoder << " is not installed";
  Picture first(c.width, c.height);
  first.paint(0, 0, c.width, c.height, 1);
  const auto encoded = run(kEncoder, capsOf(first), {first.packed(), first.packed()});
  ASSERT_EQ(encoded.size(), 2u);

  H264StreamState state;
  // The access units go in stream order, because the frame number to continue from is that of the
  // latest one.
  state.observe(encoded[0]);
  state.observe(encoded[1]);
  const auto params = state.params();
  ASSERT_TRUE(params);
  ASSERT_TRUE(state.lastFrameNum());
  EXPECT_EQ(params->widthMbs, static_cast<std::uint32_t>((c.width + 15) / 16));
  EXPECT_EQ(params->heightMbs, static_cast<std::uint32_t>((c.height + 15) / 16));

  Picture second = first;
  // Covers columns 20 to 43 and rows 20 to 28, that is macroblocks 1 and 2 of row 1. The next call
  // touches only the bottom right macroblock, which the picture's edge cuts short: at 328x202 it
  // starts at 323,199, in column 20 of 21 and row 12 of 13.
  second.paint(20, 20, 24, 9, 2);
  second.paint(c.width - 5, c.height - 3, 5, 3, 3);
  const auto raw1 = H264SkipFrame::changedMacroblocks(first.view(), second.view());
  const auto frame1 = *state.lastFrameNum() + 1;
  const auto written1 = H264SkipFrame::write(*params, frame1, second.view(), raw1);
  // Without this the second written picture would take the same frame number as the first, since
  // the number below is again the last one plus one.
  state.wrote(frame1);
  Picture third = second;
  // Starts on a macroblock corner, 160,96 for 328x202. Forty samples reach over 16 + 16 + 8, three
  // macroblocks each way, hence the nine expected below.
  third.paint(c.width / 32 * 16, c.height / 32 * 16, 40, 40, 4);
  const auto raw2 = H264SkipFrame::changedMacroblocks(second.view(), third.view());
  EXPECT_EQ(std::count(raw2.begin(), raw2.end(), true), 9);
  const auto written2 =
      H264SkipFrame::write(*params, *state.lastFrameNum() + 1, third.view(), raw2);

  // The first key frame is sent once more at the end. It must decode to the same bytes as at the
  // start, whatever the written pictures left in the decoder.
  const auto decoded = run(std::string("h264parse ! ") + c.decoder + " ! video/x-raw,format=I420",
                           "video/x-h264,stream-format=byte-stream,alignment=au",
                           {encoded[0], encoded[1], written1, written2, encoded[0]});
  ASSERT_EQ(decoded.size(), 5u);
  EXPECT_EQ(decoded[4], decoded[0]);
  const auto shown1 = decodedPicture(decoded[1], c.width, c.height);
  const auto shown2 = decodedPicture(decoded[2], c.width, c.height);
  const auto shown3 = decodedPicture(decoded[3], c.width, c.height);
  {
    SCOPED_TRACE("first written");
    // Skipped blocks are compared with what the decoder showed just before, not with `first`,
    // which differs from it by the encoder's loss.
    expectPicture(shown2, second, shown1, raw1);
  }
  {
    SCOPED_TRACE("second written");
    expectPicture(shown3, third, shown2, raw2);
  }
}

// Neither 1080 nor 202 rows, nor 328 columns, divide by 16, so both sizes have macroblocks that
// reach past the picture.
INSTANTIATE_TEST_SUITE_P(Decoders, H264SkipFrameTest,
                         ::testing::Values(Case{"avdec_h264", 1920, 1080},
                                           Case{"avdec_h264", 328, 202},
                                           Case{"openh264dec", 1920, 1080},
                                           Case{"openh264dec", 328, 202}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // parts join as in avdec_h264_328x202.
                           return std::string(info.param.decoder) + "_" +
                                  std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

TEST(H264SkipFrameStreamTest, StreamsItCannotContinueAreRefused) {
  // A stream with only a picture and no parameter sets says nothing to continue.
  H264StreamState state;
  const std::vector<std::uint8_t> slice{0, 0, 0, 1, 0x41, 0x9a, 0x00};
  state.observe(slice);
  EXPECT_FALSE(state.params());
  // Garbage parameter sets (cut short) are not taken for a usable stream.
  const std::vector<std::uint8_t> cut{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68};
  // The same state has already seen the slice, so the two inputs together must not add up to a
  // usable stream either.
  state.observe(cut);
  EXPECT_FALSE(state.params());
}

// Real encoder streams: the session's settings give a stream to continue, of the picture's size
// in macroblocks, whose frame numbers count up from the key frame; arithmetic coding, and the
// high profile (whose parameter sets carry more fields), are refused.
TEST(H264SkipFrameStreamTest, ReadsTheEncodersStreamAndRefusesWhatItCannotContinue) {
  struct Case {
    const char* name;
    std::string encoder;
    bool usable;
  };
  const std::vector<Case> cases{
      {"the session's encoder", kEncoder, true},
      {"arithmetic coding",
       "x264enc tune=zerolatency speed-preset=ultrafast cabac=true key-int-max=0 ! "
       "video/x-h264,profile=main,stream-format=byte-stream,alignment=au",
       false},
      {"a profile above main",
       "x264enc tune=zerolatency speed-preset=ultrafast dct8x8=true key-int-max=0 ! "
       "video/x-h264,profile=high,stream-format=byte-stream,alignment=au",
       false},
  };
  Picture first(328, 202), second(328, 202);
  first.paint(0, 0, 328, 202, 1);
  second.paint(0, 0, 328, 202, 2);
  for (const auto& c : cases) {
    const auto units = run(c.encoder, capsOf(first), {first.packed(), second.packed()});
    ASSERT_EQ(units.size(), 2u) << c.name;
    H264StreamState state;
    state.observe(units[0]);
    EXPECT_EQ(state.lastFrameNum(), std::optional<std::uint32_t>(0)) << c.name;
    state.observe(units[1]);
    EXPECT_EQ(state.lastFrameNum(), std::optional<std::uint32_t>(1)) << c.name;
    const auto params = state.params();
    ASSERT_EQ(params.has_value(), c.usable) << c.name;
    if (!params) continue;
    EXPECT_EQ(params->widthMbs, 21u) << c.name;
    EXPECT_EQ(params->heightMbs, 13u) << c.name;
  }
}

TEST(H264SkipFrameStreamTest, ChangedMacroblocksCoverEveryPlaneAndTheEdges) {
  Picture a(40, 18);  // 3 x 2 macroblocks, the last column and row cut short
  Picture b = a;
  // Row 17 and column 39 fall in macroblock row 1, column 2, so the entry is 1 * 3 + 2 = 5, the
  // last of six.
  b.y[static_cast<std::size_t>(17) * 40 + 39] = 1;  // bottom right sample
  b.u[0] = 1;                                       // chroma of the first block
  const auto changed = H264SkipFrame::changedMacroblocks(a.view(), b.view());
  EXPECT_EQ(changed, (std::vector<bool>{true, false, false, false, false, true}));
  // Still 3 x 2 macroblocks and all zero like `a`'s samples, so only the differing width can mark
  // all six.
  Picture other(42, 18);
  const auto resized = H264SkipFrame::changedMacroblocks(a.view(), other.view());
  EXPECT_EQ(std::count(resized.begin(), resized.end(), true), 6);
}

}  // namespace
}  // namespace ombrel
