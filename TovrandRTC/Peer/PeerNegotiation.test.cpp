// The pure rules of the peer session: configuration, bitrate, offer reading, answer finishing and
// candidate lines.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "TovrandRTC/Peer/H264Negotiation.h"
#include "TovrandRTC/Peer/IceCandidateLine.h"
#include "TovrandRTC/Peer/RTCConfig.h"

namespace ombrel {
namespace {

TEST(RTCConfig, BitrateCeilingStepsWithTheFrameRate) {
  struct Case {
    std::int64_t fps;
    std::int64_t bitrate;
  };
  for (auto c : {Case{-5, 4'000'000}, Case{0, 4'000'000}, Case{15, 4'000'000}, Case{19, 4'000'000},
                 Case{20, 8'000'000}, Case{30, 8'000'000}, Case{44, 8'000'000},
                 Case{45, 12'000'000}, Case{60, 12'000'000}, Case{1000, 12'000'000}}) {
    EXPECT_EQ(RTCConfig::maxBitrate(c.fps), c.bitrate) << c.fps;
  }
}

TEST(RTCConfig, FloorAndRateBufferFollowTheFrameRate) {
  struct Case {
    std::int64_t fps;
    std::int64_t floor;
    std::int64_t bufferMillis;
  };
  for (auto c : {Case{0, 500'000, 1500}, Case{15, 500'000, 100}, Case{30, 1'000'000, 50},
                 Case{60, 1'500'000, 25}, Case{7, 500'000, 215}}) {
    EXPECT_EQ(RTCConfig::minBitrate(c.fps), c.floor) << c.fps;
    EXPECT_EQ(RTCConfig::rateBufferMillis(c.fps), c.bufferMillis) << c.fps;
  }
}

TEST(RTCConfig, ConfigurationKeepsEveryServerInOrderWithBundleAndMux) {
  std::vector<IceServer> servers{{{"stun:127.0.0.1:3478"}, {}, {}},
                                 {{"turn:127.0.0.1:3478?transport=udp"}, "u", "p"}};
  auto config = RTCConfig::configuration(servers);
  EXPECT_EQ(config.iceServers, servers);
  EXPECT_EQ(config.bundlePolicy, BundlePolicy::maxBundle);
  EXPECT_EQ(config.rtcpMuxPolicy, RtcpMuxPolicy::require);
}

TEST(RTCConfig, ServersBecomeWebrtcbinUris) {
  struct Case {
    const char* name;
    std::vector<IceServer> servers;
    WebrtcbinServers expected;
  };
  const std::vector<Case> cases{
      {"nothing", {}, {}},
      {"first stun wins",
       {{{"stun:127.0.0.1:3478", "stun:127.0.0.2:3478"}, {}, {}}, {{"stun:[::1]:19302"}, {}, {}}},
       {"stun://127.0.0.1:3478", {}}},
      {"turn with credentials, user name escaped",
       {{{"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349"},
         "1700000000:ombrel",
         "a/b+c="}},
       {std::nullopt,
        {"turn://1700000000%3Aombrel:a%2Fb%2Bc%3D@127.0.0.1:3478?transport=udp",
         "turns://1700000000%3Aombrel:a%2Fb%2Bc%3D@127.0.0.1:5349"}}},
      {"turn without credentials is left out", {{{"turn:127.0.0.1:3478"}, {}, {}}}, {}},
      {"unknown schemes and broken urls are left out",
       {{{"http://127.0.0.1", "stun:", "nonsense", "stun:a b"}, {}, {}}},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RTCConfig::webrtcbinServers(RTCConfig::configuration(c.servers)), c.expected)
        << c.name;
  }
}

constexpr const char* kOfferHead =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n";

TEST(H264Negotiation, PicksTheConstrainedBaselinePayloadTypeWithModeOne) {
  struct Case {
    const char* name;
    std::string video;
    bool hasVideo;
    std::optional<int> payloadType;
    std::string profile = "42e0";
    std::optional<H264Negotiation::OfferProblem> problem = {};
  };
  using enum H264Negotiation::OfferProblem;
  const std::vector<Case> cases{
      {"no video section", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", false, {}},
      {"video without H.264",
       "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\n",
       true,
       {},
       "42e0",
       noH264},
      {"browser-like offer",
       "m=video 9 UDP/TLS/RTP/SAVPF 96 102 106 108 127\r\na=rtpmap:96 VP8/90000\r\n"
       "a=rtpmap:102 H264/90000\r\n"
       "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
       "a=rtpmap:106 H264/90000\r\n"
       "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
       "a=rtpmap:108 H264/90000\r\n"
       "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
       "a=rtpmap:127 H264/90000\r\n"
       "a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f\r\n",
       true, 108},
      {"mode one of another profile beats constrained baseline in mode zero",
       "m=video 9 RTP/AVP 100 101\r\na=rtpmap:100 H264/90000\r\n"
       "a=fmtp:100 packetization-mode=0;profile-level-id=42e01f\r\na=rtpmap:101 h264/90000\r\n"
       "a=fmtp:101 packetization-mode=1;profile-level-id=640C1F\r\n",
       true, 101, "640C"},
      {"only mode zero",
       "m=video 9 RTP/AVP 100\r\na=rtpmap:100 H264/90000\r\n"
       "a=fmtp:100 packetization-mode=0;profile-level-id=42e01f\r\n",
       true,
       {},
       "42e0",
       noPacketizationModeOne},
      {"H.264 without parameters is mode zero",
       "m=video 9 RTP/AVP 98\na=rtpmap:98 H264/90000\n",
       true,
       {},
       "42e0",
       noPacketizationModeOne},
      {"mode one without a profile is taken as constrained baseline",
       "m=video 9 RTP/AVP 98\na=rtpmap:98 H264/90000\na=fmtp:98 packetization-mode=1\n", true, 98},
      {"H.264 in a second video section does not count",
       "m=video 9 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\nm=video 9 RTP/AVP 98\r\n"
       "a=rtpmap:98 H264/90000\r\n",
       true,
       {},
       "42e0",
       noH264},
      {"garbage payload types are skipped",
       "m=video 9 RTP/AVP 98\r\na=rtpmap:abc H264/90000\r\na=rtpmap:300 H264/90000\r\n"
       "a=rtpmap:98\r\n",
       true,
       {},
       "42e0",
       noH264},
  };
  for (const auto& c : cases) {
    auto summary = H264Negotiation::summarize(std::string(kOfferHead) + c.video);
    EXPECT_EQ(summary.hasVideo, c.hasVideo) << c.name;
    EXPECT_EQ(summary.payloadType, c.payloadType) << c.name;
    EXPECT_EQ(summary.profile, c.profile) << c.name;
    EXPECT_EQ(summary.problem, c.problem) << c.name;
  }
}

TEST(H264Negotiation, ReadsTheHeaderExtensionsWeMaySendInTheVideoSection) {
  using Extensions = std::map<std::string, int>;
  struct Case {
    const char* name;
    std::string sections;
    Extensions expected;
  };
  const std::vector<Case> cases{
      {"ids with and without a direction",
       "m=video 9 RTP/AVP 98\r\na=extmap:5 urn:a\r\na=extmap:6/recvonly urn:b attr\r\n"
       "a=extmap:7/sendrecv urn:c\r\n",
       {{"urn:a", 5}, {"urn:b", 6}, {"urn:c", 7}}},
      {"the browser's own sending and inactive ones are left out",
       "m=video 9 RTP/AVP 98\r\na=extmap:5/sendonly urn:a\r\na=extmap:6/inactive urn:b\r\n",
       {}},
      {"ids out of range and broken lines are skipped",
       "m=video 9 RTP/AVP 98\r\na=extmap:0 urn:a\r\na=extmap:256 urn:b\r\na=extmap:x urn:c\r\n"
       "a=extmap:4\r\na=extmap:20 urn:d\r\n",
       {{"urn:d", 20}}},
      {"a URI ends at the first blank",
       "m=video 9 RTP/AVP 98\r\na=extmap:5 urn:a\rb\tc\r\n",
       {{"urn:a", 5}}},
      {"only the first video section counts",
       "m=audio 9 RTP/AVP 111\r\na=extmap:1 urn:a\r\nm=video 9 RTP/AVP 98\r\n"
       "a=extmap:2 urn:b\r\nm=video 9 RTP/AVP 98\r\na=extmap:3 urn:c\r\n",
       {{"urn:b", 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(H264Negotiation::summarize(std::string(kOfferHead) + c.sections).headerExtensions,
              c.expected)
        << c.name;
  }
}

TEST(H264Negotiation, ReadsABrowsersOffer) {
  std::ifstream file(OMBREL_SOURCE_DIR "/tests/fixtures/chromium-offer.sdp");
  ASSERT_TRUE(file);
  const std::string offer{std::istreambuf_iterator<char>(file), {}};
  const auto summary = H264Negotiation::summarize(offer);
  EXPECT_EQ(summary.payloadType, 108);
  EXPECT_EQ(
      summary.headerExtensions.at("http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"), 5);
  EXPECT_EQ(summary.headerExtensions.size(), 11u);
}

TEST(H264Negotiation, LevelFitsThePicture) {
  struct Case {
    std::int64_t width, height, fps;
    const char* profileLevelId;
  };
  for (auto c :
       {Case{640, 480, 30, "42e01f"}, Case{1280, 720, 30, "42e01f"}, Case{1280, 720, 60, "42e020"},
        Case{1920, 1080, 30, "42e028"}, Case{1920, 1080, 60, "42e02a"},
        Case{2560, 1440, 30, "42e032"}, Case{3840, 2160, 30, "42e033"},
        Case{3840, 2160, 60, "42e034"}, Case{3456, 2234, 30, "42e033"}}) {
    EXPECT_EQ(H264Negotiation::profileLevelId(c.width, c.height, c.fps), c.profileLevelId)
        << c.width << "x" << c.height << "@" << c.fps;
  }
}

TEST(H264Negotiation, LevelKeepsTheOfferedProfile) {
  struct Case {
    const char* profile;
    const char* profileLevelId;
  };
  for (auto c : {Case{"42e0", "42e028"}, Case{"640C", "640c28"}, Case{"4d00", "4d0028"},
                 Case{"", "42e028"}, Case{"zz00", "42e028"}, Case{"42e01f", "42e028"}}) {
    EXPECT_EQ(H264Negotiation::profileLevelId(1920, 1080, 30, c.profile), c.profileLevelId)
        << c.profile;
  }
}

// The answer as the session sends it: parsed, finished in place, written out.
std::string finished(const std::string& answer, int payloadType, const char* profileLevelId) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new_from_text(answer.c_str(), &message);
  H264Negotiation::finishAnswer(*message, payloadType, profileLevelId);
  gchar* text = gst_sdp_message_as_text(message);
  std::string out = text ? text : "";
  g_free(text);
  gst_sdp_message_free(message);
  return out;
}

TEST(H264Negotiation, FinishedAnswerCarriesTheLevelAndTheScreenTrack) {
  std::string answer =
      "v=0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42e01f;"
      "level-asymmetry-allowed=1\r\n"
      "a=ssrc:1234 msid:screen webrtctransceiver1\r\na=ssrc:1234 cname:x\r\na=sendonly\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n";
  EXPECT_EQ(finished(answer, 102, "42e028"),
            "v=0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video0\r\n"
            "a=rtpmap:102 H264/90000\r\n"
            "a=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1;profile-level-id=42e028\r\n"
            "a=ssrc:1234 msid:screen screen\r\na=ssrc:1234 cname:x\r\na=sendonly\r\n"
            "a=msid:screen screen\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n");
}

TEST(H264Negotiation, FinishedAnswerAddsAMissingLevel) {
  auto out = finished("m=video 9 RTP/AVP 97\r\na=fmtp:97 packetization-mode=1\r\n", 97, "42e033");
  EXPECT_NE(out.find("a=fmtp:97 packetization-mode=1;profile-level-id=42e033\r\n"),
            std::string::npos);
}

TEST(IceCandidateLine, ReadsWellFormedLinesAndRefusesTheRest) {
  struct Case {
    const char* line;
    bool valid;
    const char* address;
    const char* type;
  };
  for (auto c : {
           Case{"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", true, "127.0.0.1", "host"},
           Case{"a=candidate:2 1 TCP 1015022591 127.0.0.1 9 typ host tcptype active", true,
                "127.0.0.1", "host"},
           Case{"candidate:3 1 udp 41885439 127.0.0.1 50000 typ relay raddr 0.0.0.0 rport 0", true,
                "127.0.0.1", "relay"},
           Case{"candidate:4 1 UDP 1 ::1 1 typ host\r\n", true, "::1", "host"},
           Case{"", false, "", ""},
           Case{"candidate:", false, "", ""},
           Case{"garbage", false, "", ""},
           Case{"candidate:1 1 UDP 2015363327 127.0.0.1 70000 typ host", false, "", ""},
           Case{"candidate:1 1 UDP 2015363327 127.0.0.1 4000 host", false, "", ""},
           Case{"candidate:1 x UDP 1 127.0.0.1 4000 typ host", false, "", ""},
           Case{"candidate:1 1 UDP 1 127.0.0.1 4000 typ bogus", false, "", ""},
       }) {
    auto parsed = IceCandidateLine::parse(c.line);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->address, c.address) << c.line;
    EXPECT_EQ(parsed->type, c.type) << c.line;
    EXPECT_TRUE(parsed->line.starts_with("candidate:")) << c.line;
  }
}

TEST(IceCandidateLine, LoopbackAddresses) {
  EXPECT_TRUE(IceCandidateLine::isLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IceCandidateLine::isLoopbackAddress("127.1.2.3"));
  EXPECT_TRUE(IceCandidateLine::isLoopbackAddress("::1"));
  EXPECT_FALSE(IceCandidateLine::isLoopbackAddress("192.0.2.2"));
  EXPECT_FALSE(IceCandidateLine::isLoopbackAddress("fd00::2"));
  EXPECT_FALSE(IceCandidateLine::isLoopbackAddress("abcd.local"));
  EXPECT_FALSE(IceCandidateLine::isLoopbackAddress(""));
}

}  // namespace
}  // namespace ombrel
