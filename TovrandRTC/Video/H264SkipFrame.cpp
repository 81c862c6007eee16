/*
 * Writes H.264 P pictures by hand that continue an encoder's stream. H264StreamState::observe()
 * reads the encoder's access units and keeps its parameter sets and latest reference frame number;
 * params() gives a result only when the slice header that write() produces fits those sets.
 * changedMacroblocks() compares two pictures and yields the flags that write() takes as `raw`.
 * write() then builds one slice with BitWriter and wraps it as a NAL unit. After sending it,
 * wrote() has to be told the frame number, or the state still holds that of the picture before.
 */
#include "TovrandRTC/Video/H264SkipFrame.h"

#include <gst/codecparsers/gsth264parser.h>

#include <algorithm>
#include <cstring>

namespace ombrel {
namespace {

constexpr int kMbSize = 16;
// mb_type of I_PCM in a P slice: the intra types follow the five inter ones.
constexpr std::uint32_t kPcmInP = 5 + 25;
constexpr std::uint8_t kNalNonIdrSlice = 1;

// Collects bits, highest first, into bytes. Bits of an unfinished byte wait in `current_` and are
// missing from out() until the byte is full, so a payload has to end with trailingBits().
class BitWriter {
 public:
  void bits(std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void bit(std::uint32_t b) {
    current_ = static_cast<std::uint8_t>((current_ << 1) | (b & 1));
    if (++filled_ == 8) {
      out_.push_back(current_);
      current_ = 0;
      filled_ = 0;
    }
  }
  void ue(std::uint32_t value) {
    // Exp-Golomb code: as many zeros as value + 1 has bits after its first, then value + 1 itself.
    // 0 becomes 1, and 5 becomes 00110. 64 bits keep the addition from wrapping at the largest
    // value.
    const std::uint64_t v = std::uint64_t{value} + 1;
    int length = 0;
    while ((v >> length) > 1) ++length;
    bits(0, length);
    for (int i = length; i >= 0; --i) bit(static_cast<std::uint32_t>((v >> i) & 1));
  }
  void se(std::int32_t value) {
    // Signed values take turns: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
    ue(value > 0 ? static_cast<std::uint32_t>(2 * value - 1)
                 : static_cast<std::uint32_t>(-2 * value));
  }
  void alignWithZeros() {
    while (filled_ != 0) bit(0);
  }
  // Whole bytes while aligned.
  void bytes(const std::uint8_t* data, std::size_t n) { out_.insert(out_.end(), data, data + n); }
  // The 1 bit marks where the payload ends, so a decoder can tell the padding zeros from data.
  void trailingBits() {
    bit(1);
    alignWithZeros();
  }
  std::vector<std::uint8_t>& out() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
  std::uint8_t current_ = 0;
  int filled_ = 0;
};

// A NAL unit in Annex B form: start code, header, payload with emulation prevention.
void appendNal(std::vector<std::uint8_t>& stream, std::uint8_t header,
               const std::vector<std::uint8_t>& payload) {
  stream.insert(stream.end(), {0, 0, 0, 1, header});
  int zeros = 0;
  for (auto byte : payload) {
    // Two zeros followed by a byte of 0 to 3 could be read as a start code or are reserved, so a 3
    // goes in between: 00 00 01 becomes 00 00 03 01. The decoder takes it out again.
    if (zeros >= 2 && byte <= 3) {
      stream.push_back(3);
      zeros = 0;
    }
    stream.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
}

// 16 bytes of one plane row starting at x, edge samples repeated past the plane's width.
void appendRow(BitWriter& w, const std::uint8_t* row, std::int32_t x, std::int32_t n,
               std::int32_t width) {
  if (x + n <= width) return w.bytes(row + x, static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    // In a plane 20 samples wide, the block at x = 16 takes samples 16 to 19 and then repeats
    // sample 19 twelve times.
    const auto at = std::min(x + i, width - 1);
    const std::uint8_t sample = row[at];
    w.bytes(&sample, 1);
  }
}

void appendBlock(BitWriter& w, const std::uint8_t* plane, std::int32_t stride, std::int32_t width,
                 std::int32_t height, std::int32_t x, std::int32_t y, std::int32_t size) {
  for (std::int32_t r = 0; r < size; ++r) {
    // Rows are held at the last one in the same way: with a height of 1080, rows 1080 to 1087
    // repeat row 1079.
    const auto row = std::min(y + r, height - 1);
    appendRow(w, plane + static_cast<std::ptrdiff_t>(row) * stride, x, size, width);
  }
}

// Marks the blocks (of `block` samples across) in which rows first..last of a plane differ; a
// row that is the same across the whole width costs one comparison.
void markRows(const std::uint8_t* a, std::int32_t strideA, const std::uint8_t* b,
              std::int32_t strideB, std::int32_t width, std::int32_t first, std::int32_t last,
              std::int32_t block, std::vector<bool>::iterator marks) {
  // `last` itself is not compared.
  for (auto row = first; row < last; ++row) {
    const auto* ra = a + static_cast<std::ptrdiff_t>(row) * strideA;
    const auto* rb = b + static_cast<std::ptrdiff_t>(row) * strideB;
    // Compares `width` bytes and not the stride, so differing padding does not count as a change.
    if (std::memcmp(ra, rb, static_cast<std::size_t>(width)) == 0) continue;
    for (std::int32_t x = 0, i = 0; x < width; x += block, ++i) {
      // The three planes share the marks, so a block already found in luma is not compared again
      // in chroma.
      if (marks[i]) continue;
      const auto n = static_cast<std::size_t>(std::min(block, width - x));
      if (std::memcmp(ra + x, rb + x, n) != 0) marks[i] = true;
    }
  }
}

}  // namespace

void H264StreamState::ParserFree::operator()(GstH264NalParser* parser) const {
  gst_h264_nal_parser_free(parser);
}

H264StreamState::H264StreamState() : parser_(gst_h264_nal_parser_new()) {}

void H264StreamState::observe(std::span<const std::uint8_t> accessUnit) {
  GstH264NalUnit nal{};
  guint offset = 0;
  for (;;) {
    // The last NAL unit has no start code after it and is reported as NO_NAL_END; it is still
    // handled below before the loop returns.
    const auto found = gst_h264_parser_identify_nalu(parser_.get(), accessUnit.data(), offset,
                                                     accessUnit.size(), &nal);
    // The access unit ends with its last NAL unit.
    if (found != GST_H264_PARSER_OK && found != GST_H264_PARSER_NO_NAL_END) return;
    if (nal.type == GST_H264_NAL_SPS) {
      // Parsing also stores the set in the parser, which needs it to read the picture parameter
      // sets and slice headers that follow.
      GstH264SPS parsed{};
      const bool read =
          gst_h264_parser_parse_sps(parser_.get(), &nal, &parsed) == GST_H264_PARSER_OK;
      Sps sps;
      sps.id = parsed.id;
      sps.params.spsId = parsed.id;
      sps.params.log2MaxFrameNum = parsed.log2_max_frame_num_minus4 + 4;
      sps.params.widthMbs = parsed.pic_width_in_mbs_minus1 + 1;
      // Map units are macroblock rows only in streams of whole frames, which `usable` demands
      // below.
      sps.params.heightMbs = parsed.pic_height_in_map_units_minus1 + 1;
      // Profiles above High carry chroma and scaling fields first; our encoder writes baseline.
      const auto profile = parsed.profile_idc;
      // write() puts no picture order or field syntax into its slice header, so the stream must be
      // one whose headers have none: order type 2 and frames only.
      sps.usable = read && (profile == 66 || profile == 77 || profile == 88) &&
                   parsed.pic_order_cnt_type == 2 && parsed.frame_mbs_only_flag == 1 &&
                   sps.params.log2MaxFrameNum <= 16;
      if (read) gst_h264_sps_clear(&parsed);
      // An unusable set is stored too, so that params() stops offering the one it replaced.
      sps_ = sps;
      // A number counted under the former set no longer holds; the next reference slice supplies a
      // new one.
      lastFrameNum_.reset();
    } else if (nal.type == GST_H264_NAL_PPS) {
      GstH264PPS parsed{};
      const bool read =
          gst_h264_parser_parse_pps(parser_.get(), &nal, &parsed) == GST_H264_PARSER_OK;
      Pps pps;
      pps.id = parsed.id;
      // The 0 is only a filler: without a sequence the set is not usable.
      pps.spsId = read && parsed.sequence ? parsed.sequence->id : 0;
      // CAVLC, one slice group, no weighted prediction, deblocking a slice may turn off, no
      // redundant pictures.
      pps.usable = read && parsed.sequence && !parsed.entropy_coding_mode_flag &&
                   parsed.num_slice_groups_minus1 == 0 && !parsed.weighted_pred_flag &&
                   parsed.weighted_bipred_idc == 0 &&
                   parsed.deblocking_filter_control_present_flag &&
                   !parsed.redundant_pic_cnt_present_flag;
      if (read) gst_h264_pps_clear(&parsed);
      pps_ = pps;
    } else if ((nal.type == GST_H264_NAL_SLICE || nal.type == GST_H264_NAL_SLICE_IDR) &&
               nal.ref_idc != 0 && sps_) {
      GstH264SliceHdr slice{};
      if (gst_h264_parser_parse_slice_hdr(parser_.get(), &nal, &slice, FALSE, FALSE) ==
              GST_H264_PARSER_OK &&
          slice.first_mb_in_slice == 0) {
        // Slices of one picture carry the same frame number, so the first is enough. Pictures that
        // nothing refers to are left out by the ref_idc test.
        lastFrameNum_ = slice.frame_num;
      }
    }
    if (found == GST_H264_PARSER_NO_NAL_END) return;
    offset = nal.offset + nal.size;
  }
}

std::optional<H264StreamParams> H264StreamState::params() const {
  // The id check covers the time between a new sequence set and its picture set, when the stored
  // pair does not belong together.
  if (!sps_ || !pps_ || !sps_->usable || !pps_->usable || pps_->spsId != sps_->id) {
    return std::nullopt;
  }
  auto params = sps_->params;
  params.ppsId = pps_->id;
  return params;
}

namespace H264SkipFrame {

// The order of the writes is the slice header syntax for exactly the streams that params()
// accepts. No block carries a motion vector, so the one predicted for a skipped block is zero and
// it repeats the same place of the reference picture.
std::vector<std::uint8_t> write(const H264StreamParams& params, std::uint32_t frameNum,
                                const I420View& picture, const std::vector<bool>& raw) {
  BitWriter w;
  w.ue(0);  // first_mb_in_slice
  w.ue(5);  // slice_type: P, as every slice of the picture
  w.ue(params.ppsId);
  // Only the low bits are sent: with log2MaxFrameNum = 4, frame number 16 is written as 0.
  w.bits(frameNum % (1U << params.log2MaxFrameNum), params.log2MaxFrameNum);
  w.bit(0);  // num_ref_idx_active_override_flag
  w.bit(0);  // ref_pic_list_modification_flag_l0
  w.bit(0);  // adaptive_ref_pic_marking_mode_flag: sliding window
  w.se(0);   // slice_qp_delta
  // Unfiltered: raw samples stay exact, and skipped blocks stay as they were.
  w.ue(1);

  // Odd sizes round up: a width of 5 has 3 chroma samples.
  const auto widthC = (picture.width + 1) / 2;
  const auto heightC = (picture.height + 1) / 2;
  const auto count = static_cast<std::size_t>(params.widthMbs) * params.heightMbs;
  std::uint32_t skipped = 0;
  for (std::size_t mb = 0; mb < count; ++mb) {
    // Macroblocks beyond the end of a short `raw` are skipped as well.
    if (mb >= raw.size() || !raw[mb]) {
      ++skipped;
      continue;
    }
    // A run is written before each raw macroblock, even a run of 0. With six macroblocks of which
    // 2 and 3 are raw, the runs are 2, 0 and, after the loop, 2.
    w.ue(skipped);
    skipped = 0;
    w.ue(kPcmInP);
    // Raw samples start on a byte boundary, which bytes() relies on too. The 256 luma and 2 * 64
    // chroma bytes leave the writer aligned.
    w.alignWithZeros();
    // With 120 macroblocks across, number 125 is at column 5 of row 1: x = 80, y = 16, and 40, 8
    // in chroma.
    const auto x = static_cast<std::int32_t>(mb % params.widthMbs) * kMbSize;
    const auto y = static_cast<std::int32_t>(mb / params.widthMbs) * kMbSize;
    appendBlock(w, picture.y, picture.strideY, picture.width, picture.height, x, y, kMbSize);
    appendBlock(w, picture.u, picture.strideU, widthC, heightC, x / 2, y / 2, kMbSize / 2);
    appendBlock(w, picture.v, picture.strideV, widthC, heightC, x / 2, y / 2, kMbSize / 2);
  }
  if (skipped > 0) w.ue(skipped);
  w.trailingBits();

  std::vector<std::uint8_t> stream;
  // Leaves some room for inserted bytes; a picture with many zeros may need more, and the vector
  // then grows.
  stream.reserve(w.out().size() + w.out().size() / 64 + 8);
  // nal_ref_idc 2: the next picture refers to this one.
  appendNal(stream, static_cast<std::uint8_t>((2 << 5) | kNalNonIdrSlice), w.out());
  return stream;
}

std::vector<bool> changedMacroblocks(const I420View& before, const I420View& after,
                                     std::size_t limit) {
  const auto widthMbs = (after.width + kMbSize - 1) / kMbSize;
  const auto heightMbs = (after.height + kMbSize - 1) / kMbSize;
  std::vector<bool> changed(static_cast<std::size_t>(widthMbs) * heightMbs, false);
  if (before.width != after.width || before.height != after.height) {
    // Samples at the same place cannot be compared here, and `before` may have fewer rows to read.
    changed.assign(changed.size(), true);
    return changed;
  }
  const auto widthC = (after.width + 1) / 2;
  const auto heightC = (after.height + 1) / 2;
  std::size_t found = 0;
  // The limit is tested between rows, so the row that passes it is finished: with a limit of 10,
  // rows of 8 and 5 stop the search at 13. Rows below then stay unmarked without having been
  // compared, so a result with more than `limit` marks must not be passed to write().
  for (std::int32_t my = 0; my < heightMbs && found <= limit; ++my) {
    const auto marks = changed.begin() + static_cast<std::ptrdiff_t>(my) * widthMbs;
    const auto y = my * kMbSize, yc = y / 2;
    markRows(before.y, before.strideY, after.y, after.strideY, after.width, y,
             std::min(after.height, y + kMbSize), kMbSize, marks);
    markRows(before.u, before.strideU, after.u, after.strideU, widthC, yc,
             std::min(heightC, yc + kMbSize / 2), kMbSize / 2, marks);
    markRows(before.v, before.strideV, after.v, after.strideV, widthC, yc,
             std::min(heightC, yc + kMbSize / 2), kMbSize / 2, marks);
    // Counted after the three planes, so a macroblock that differs in several of them counts once.
    found += static_cast<std::size_t>(std::count(marks, marks + widthMbs, true));
  }
  return changed;
}

}  // namespace H264SkipFrame
}  // namespace ombrel
