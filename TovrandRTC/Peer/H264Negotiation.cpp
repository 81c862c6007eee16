#include "TovrandRTC/Peer/H264Negotiation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <vector>

namespace ombrel::H264Negotiation {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<int> parsePayloadType(std::string_view s) {
  int value = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size() || value < 0 || value > 127) {
    return std::nullopt;
  }
  return value;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct Format {
  bool h264 = false;
  std::string fmtp;
};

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

OfferSummary summarize(std::string_view sdp) {
  OfferSummary summary;
  bool inVideo = false;
  bool seenVideo = false;
  std::map<int, Format> formats;
  std::vector<int> order;
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    auto line = trim(sdp.substr(0, nl));
    sdp.remove_prefix(nl == std::string_view::npos ? sdp.size() : nl + 1);
    if (line.starts_with("m=")) {
      // Only the first video section carries the screen.
      inVideo = !seenVideo && line.starts_with("m=video ");
      if (inVideo) {
        seenVideo = true;
        summary.hasVideo = true;
      }
      continue;
    }
    if (!inVideo) continue;
    if (line.starts_with("a=rtpmap:")) {
      auto body = line.substr(9);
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
    } else if (line.starts_with("a=extmap:")) {
      // a=extmap:<id>[/<direction>] <uri> [<attributes>]
      auto body = line.substr(9);
      auto space = body.find(' ');
      if (space == std::string_view::npos) continue;
      auto key = body.substr(0, space);
      auto slash = key.find('/');
      auto direction = slash == std::string_view::npos ? "" : key.substr(slash + 1);
      if (direction == "sendonly" || direction == "inactive") continue;
      int id = 0;
      auto digits = key.substr(0, slash);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      if (ec != std::errc{} || end != digits.data() + digits.size() || id < 1 || id > 255) continue;
      auto uri = trim(body.substr(space + 1));
      uri = uri.substr(0, uri.find_first_of(" \t\r"));
      if (!uri.empty()) summary.headerExtensions.emplace(std::string(uri), id);
    } else if (line.starts_with("a=fmtp:")) {
      auto body = line.substr(7);
      auto space = body.find(' ');
      if (space == std::string_view::npos) continue;
      auto pt = parsePayloadType(body.substr(0, space));
      if (!pt) continue;
      formats[*pt].fmtp = std::string(trim(body.substr(space + 1)));
    }
  }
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
  if (summary.hasVideo && !summary.payloadType) {
    summary.problem = anyH264 ? OfferProblem::noPacketizationModeOne : OfferProblem::noH264;
  }
  return summary;
}

std::string profileLevelId(std::int64_t width, std::int64_t height, std::int64_t frameRate,
                           std::string_view profile) {
  struct Level {
    int idc;
    std::int64_t maxFrameSize;  // macroblocks
    std::int64_t maxMacroblockRate;
  };
  static constexpr std::array<Level, 9> levels{{{0x1f, 3600, 108000},
                                                {0x20, 5120, 216000},
                                                {0x28, 8192, 245760},
                                                {0x2a, 8704, 522240},
                                                {0x32, 22080, 589824},
                                                {0x33, 36864, 983040},
                                                {0x34, 36864, 2073600},
                                                {0x3c, 139264, 4177920},
                                                {0x3d, 139264, 8355840}}};
  auto mbs = ((std::max<std::int64_t>(width, 1) + 15) / 16) *
             ((std::max<std::int64_t>(height, 1) + 15) / 16);
  auto rate = mbs * std::max<std::int64_t>(frameRate, 1);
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

std::string finishAnswer(std::string_view sdp, int payloadType, std::string_view profileLevelId) {
  const std::string fmtpPrefix = "a=fmtp:" + std::to_string(payloadType) + " ";
  std::string out;
  out.reserve(sdp.size() + 64);
  bool inVideo = false;
  bool seenVideo = false;
  bool hasMsid = false;
  auto sectionEnd = [&] {
    if (inVideo && !hasMsid) out += "a=msid:screen screen\r\n";
  };
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    auto raw = sdp.substr(0, nl);
    sdp.remove_prefix(nl == std::string_view::npos ? sdp.size() : nl + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line(raw);
    if (line.starts_with("m=")) {
      sectionEnd();
      inVideo = !seenVideo && line.starts_with("m=video ");
      if (inVideo) seenVideo = true;
      hasMsid = false;
    } else if (inVideo && line.starts_with(fmtpPrefix)) {
      // Rebuild the parameters once each, with our level.
      std::string_view params = std::string_view(line).substr(fmtpPrefix.size());
      std::vector<std::string> keys;
      std::string rebuilt;
      while (!params.empty()) {
        auto semi = params.find(';');
        auto item = trim(params.substr(0, semi));
        params.remove_prefix(semi == std::string_view::npos ? params.size() : semi + 1);
        auto eq = item.find('=');
        std::string key(trim(item.substr(0, eq)));
        if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(key);
        std::string value = key == "profile-level-id"      ? std::string(profileLevelId)
                            : eq == std::string_view::npos ? std::string()
                                                           : std::string(trim(item.substr(eq + 1)));
        rebuilt += (rebuilt.empty() ? "" : ";") + key +
                   (eq == std::string_view::npos && key != "profile-level-id" ? "" : "=" + value);
      }
      if (std::find(keys.begin(), keys.end(), "profile-level-id") == keys.end()) {
        rebuilt += (rebuilt.empty() ? "" : ";") + std::string("profile-level-id=") +
                   std::string(profileLevelId);
      }
      line = fmtpPrefix + rebuilt;
    } else if (inVideo && line.starts_with("a=ssrc:")) {
      auto msid = line.find(" msid:");
      if (msid != std::string::npos) line = line.substr(0, msid) + " msid:screen screen";
    } else if (inVideo && line.starts_with("a=msid:")) {
      line = "a=msid:screen screen";
      hasMsid = true;
    }
    out += line;
    out += "\r\n";
  }
  sectionEnd();
  return out;
}

}  // namespace ombrel::H264Negotiation
