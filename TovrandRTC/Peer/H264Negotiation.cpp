/*
 * Reads the H.264 formats and header extensions out of an offer's first video section, works out a
 * level for a picture size and frame rate, and rewrites the answer to match. The steps chain
 * through plain values: summarize picks a payload type and a four-digit profile, profileLevelId
 * joins such a profile to a level, and finishAnswer writes that six-digit string into the answer's
 * format line. No state is kept between calls. Attribute text is parsed as string views into the
 * SDP message, so what outlives the message is copied into strings.
 */
#include "TovrandRTC/Peer/H264Negotiation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace ombrel::H264Negotiation {

namespace {

// Strips a carriage return as well as blanks, since one left at the end of a line would make the
// number parsing and the comparisons below fail.
std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return trimEnd(s);
}

// The whole text must be a number from 0 to 127, the seven bits RTP has for a payload type. "96"
// passes; "96x", "-1", "128" and empty text give nullopt.
std::optional<int> parsePayloadType(std::string_view s) {
  int value = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size() || value < 0 || value > 127) {
    return std::nullopt;
  }
  return value;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct Format {
  bool h264 = false;
  std::string fmtp;
};

// Looks a key up in a semicolon-separated parameter list, ignoring case. The first match wins, and
// an item without "=" is passed over. In "packetization-mode=1; profile-level-id=42e01f" the
// second key gives "42e01f".
std::optional<std::string> fmtpValue(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    auto semi = fmtp.find(';');
    auto item = trim(fmtp.substr(0, semi));
    auto eq = item.find('=');
    if (eq != std::string_view::npos && equalsNoCase(trim(item.substr(0, eq)), key)) {
      return std::string(trim(item.substr(eq + 1)));
    }
    if (semi == std::string_view::npos) break;
    fmtp.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// profile_idc 0x42 with constraint_set1 is constrained baseline.
bool isConstrainedBaseline(const std::string& profileLevelId) {
  // The scan reads the first four digits and leaves the level alone. "42e01f" gives 0x42 and 0xe0,
  // whose 0x40 bit is set, so it passes; "42001f" has that bit clear and fails.
  if (profileLevelId.size() != 6) return false;
  unsigned profile = 0, constraints = 0;
  if (std::sscanf(profileLevelId.c_str(), "%2x%2x", &profile, &constraints) != 2) return false;
  return profile == 0x42 && (constraints & 0x40) != 0;
}

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

const char* toString(OfferProblem problem) {
  switch (problem) {
    case OfferProblem::noH264:
      return "the offer's video has no H.264";
    case OfferProblem::noPacketizationModeOne:
      return "the offer's H.264 has no packetization mode 1";
  }
  return "unknown";
}

namespace {

// The first video section, which alone carries the screen.
const GstSDPMedia* firstVideo(const GstSDPMessage& message) {
  for (guint i = 0; i < gst_sdp_message_medias_len(&message); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(&message, i);
    if (const gchar* type = gst_sdp_media_get_media(media);
        type && std::string_view(type) == "video") {
      return media;
    }
  }
  return nullptr;
}

std::string_view valueOf(const GstSDPAttribute& attribute) {
  return attribute.value ? std::string_view(attribute.value) : std::string_view();
}

using MessagePtr = std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)>;

MessagePtr parse(std::string_view sdp) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  // Takes ownership before parsing, so the message is freed on every way out.
  MessagePtr owned(message, gst_sdp_message_free);
  gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                               static_cast<guint>(sdp.size()), message);
  return owned;
}

}  // namespace

OfferSummary summarize(const GstSDPMessage& offer) {
  OfferSummary summary;
  std::map<int, Format> formats;
  // The map sorts by payload type, so the sequence of the offer's rtpmap lines, which settles
  // equal ranks below, is kept separately.
  std::vector<int> order;
  const GstSDPMedia* video = firstVideo(offer);
  summary.hasVideo = video != nullptr;
  for (guint i = 0; video && i < gst_sdp_media_attributes_len(video); ++i) {
    const GstSDPAttribute& attribute = *gst_sdp_media_get_attribute(video, i);
    const std::string_view key = attribute.key ? attribute.key : "";
    const auto body = trimEnd(valueOf(attribute));
    if (key == "rtpmap") {
      auto space = body.find(' ');
      if (space == std::string_view::npos) continue;
      auto pt = parsePayloadType(body.substr(0, space));
      if (!pt) continue;
      auto encoding = trim(body.substr(space + 1));
      auto slash = encoding.find('/');
      if (equalsNoCase(encoding.substr(0, slash), "H264") && slash != std::string_view::npos &&
          encoding.substr(slash + 1).starts_with("90000")) {
        if (!formats.contains(*pt)) order.push_back(*pt);
        formats[*pt].h264 = true;
      }
    } else if (key == "extmap") {
      // a=extmap:<id>[/<direction>] <uri> [<attributes>]
      auto space = body.find(' ');
      if (space == std::string_view::npos) continue;
      auto id = body.substr(0, space);
      auto slash = id.find('/');
      auto direction = slash == std::string_view::npos ? "" : id.substr(slash + 1);
      // The direction is from the offerer's side, so "sendonly" means it will not receive the
      // extension from us. No direction at all counts as usable.
      if (direction == "sendonly" || direction == "inactive") continue;
      int number = 0;
      auto digits = id.substr(0, slash);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (ec != std::errc{} || end != digits.data() + digits.size() || number < 1 || number > 255) {
        continue;
      }
      auto uri = trim(body.substr(space + 1));
      uri = uri.substr(0, uri.find_first_of(" \t\r"));
      // emplace keeps the first id when a URI is listed twice.
      if (!uri.empty()) summary.headerExtensions.emplace(std::string(uri), number);
    } else if (key == "fmtp") {
      auto space = body.find(' ');
      if (space == std::string_view::npos) continue;
      auto pt = parsePayloadType(body.substr(0, space));
      if (!pt) continue;
      formats[*pt].fmtp = std::string(trim(body.substr(space + 1)));
    }
  }
  // Rank 2 is constrained baseline with packetization mode 1, rank 1 another profile with that
  // mode. With 102 at "64001f" and 125 at "42e01f", both in mode 1, 125 replaces 102 and the
  // profile becomes "42e0". The strict comparison leaves the earlier format in place on a tie.
  int bestRank = 0;
  bool anyH264 = false;
  for (int pt : order) {
    const auto& f = formats[pt];
    if (!f.h264) continue;
    anyH264 = true;
    // Absent, the packetization mode is 0.
    if (fmtpValue(f.fmtp, "packetization-mode") != "1") continue;
    auto pli = fmtpValue(f.fmtp, "profile-level-id");
    int rank = 1 + (pli && isConstrainedBaseline(*pli) ? 1 : 0);
    if (rank > bestRank) {
      bestRank = rank;
      summary.payloadType = pt;
      summary.profile = pli && pli->size() == 6 && isHex(*pli) ? pli->substr(0, 4) : "42e0";
    }
  }
  // An offer without video leaves the problem empty too, so callers have to look at hasVideo as
  // well.
  if (summary.hasVideo && !summary.payloadType) {
    summary.problem = anyH264 ? OfferProblem::noPacketizationModeOne : OfferProblem::noH264;
  }
  return summary;
}

OfferSummary summarize(std::string_view sdp) {
  // The parsed message lives until the end of this statement, which is enough because the summary
  // owns copies of its strings.
  return summarize(*parse(sdp));
}

std::string profileLevelId(std::int64_t width, std::int64_t height, std::int64_t frameRate,
                           std::string_view profile) {
  struct Level {
    int idc;
    std::int64_t maxFrameSize;  // macroblocks
    std::int64_t maxMacroblockRate;
  };
  // Must stay in ascending order, since the first row that fits is taken. The idc is ten times the
  // level number: 0x1f is 31, level 3.1.
  static constexpr std::array<Level, 9> levels{{{0x1f, 3600, 108000},
                                                {0x20, 5120, 216000},
                                                {0x28, 8192, 245760},
                                                {0x2a, 8704, 522240},
                                                {0x32, 22080, 589824},
                                                {0x33, 36864, 983040},
                                                {0x34, 36864, 2073600},
                                                {0x3c, 139264, 4177920},
                                                {0x3d, 139264, 8355840}}};
  // Sizes round up to whole 16-pixel macroblocks, and values below 1 count as 1. 1920 × 1080 is
  // 120 × 68 = 8160 macroblocks; at 30 frames that is 244800 a second, which fits 0x28, while 60
  // frames need 489600 and so 0x2a.
  auto mbs = ((std::max<std::int64_t>(width, 1) + 15) / 16) *
             ((std::max<std::int64_t>(height, 1) + 15) / 16);
  auto rate = mbs * std::max<std::int64_t>(frameRate, 1);
  // A picture too large for every row gets the highest level.
  int idc = levels.back().idc;
  for (const auto& level : levels) {
    if (mbs <= level.maxFrameSize && rate <= level.maxMacroblockRate) {
      idc = level.idc;
      break;
    }
  }
  if (profile.size() != 4 || !isHex(profile)) profile = "42e0";
  char level[3];
  std::snprintf(level, sizeof level, "%02x", idc);
  std::string text(profile);
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return text + level;
}

void finishAnswer(GstSDPMessage& answer, int payloadType, std::string_view profileLevelId) {
  auto* video = const_cast<GstSDPMedia*>(firstVideo(answer));
  if (!video) return;
  // The trailing space keeps payload type 10 from matching a line for 102.
  const std::string fmtpPrefix = std::to_string(payloadType) + " ";
  bool hasMsid = false;
  for (guint i = 0; i < gst_sdp_media_attributes_len(video); ++i) {
    const GstSDPAttribute& attribute = *gst_sdp_media_get_attribute(video, i);
    const std::string_view key = attribute.key ? attribute.key : "";
    const std::string_view value = valueOf(attribute);
    std::optional<std::string> rewritten;
    if (key == "fmtp" && value.starts_with(fmtpPrefix)) {
      // Rebuild the parameters once each, with our level.
      std::string_view params = value.substr(fmtpPrefix.size());
      std::vector<std::string> keys;
      std::string rebuilt;
      while (!params.empty()) {
        auto semi = params.find(';');
        auto item = trim(params.substr(0, semi));
        // Advances before the checks below, so that a skipped item cannot stall the loop.
        params.remove_prefix(semi == std::string_view::npos ? params.size() : semi + 1);
        auto eq = item.find('=');
        std::string name(trim(item.substr(0, eq)));
        // Drops empty items and repeated names; the first occurrence stays.
        if (name.empty() || std::find(keys.begin(), keys.end(), name) != keys.end()) continue;
        keys.push_back(name);
        std::string setting = name == "profile-level-id" ? std::string(profileLevelId)
                              : eq == std::string_view::npos
                                  ? std::string()
                                  : std::string(trim(item.substr(eq + 1)));
        // A parameter that came without "=" is written back without one, except profile-level-id,
        // which always gets the new value. With "42e028",
        // "packetization-mode=1;profile-level-id=42e01f" becomes
        // "packetization-mode=1;profile-level-id=42e028".
        rebuilt +=
            (rebuilt.empty() ? "" : ";") + name +
            (eq == std::string_view::npos && name != "profile-level-id" ? "" : "=" + setting);
      }
      if (std::find(keys.begin(), keys.end(), "profile-level-id") == keys.end()) {
        rebuilt += (rebuilt.empty() ? "" : ";") + std::string("profile-level-id=") +
                   std::string(profileLevelId);
      }
      rewritten = fmtpPrefix + rebuilt;
    } else if (key == "ssrc") {
      // Other ssrc lines, such as those carrying a cname, stay as they are. "1234 msid:a b"
      // becomes "1234 msid:screen screen".
      auto msid = value.find(" msid:");
      if (msid != std::string_view::npos) {
        rewritten = std::string(value.substr(0, msid)) + " msid:screen screen";
      }
    } else if (key == "msid") {
      rewritten = "screen screen";
      hasMsid = true;
    }
    if (rewritten) {
      GstSDPAttribute replacement{};
      // Copies the key and the new text before the old attribute, which the key and value still
      // point into, is replaced. The media then owns the copies, so they are not freed here.
      gst_sdp_attribute_set(&replacement, attribute.key, rewritten->c_str());
      gst_sdp_media_replace_attribute(video, i, &replacement);
    }
  }
  // Added after the loop, and just when no msid line was there to rewrite, so the track is not
  // announced twice.
  if (!hasMsid) gst_sdp_media_add_attribute(video, "msid", "screen screen");
}

}  // namespace ombrel::H264Negotiation
