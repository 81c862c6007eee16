/*
 * A single parameterized test runs every frame in a table through DeviceFrame::read(). A refused
 * frame ends there, while an accepted one goes on through relayed() and is parsed again by
 * JsonCoding. Comparing that result with JsonCoding's own reading of the input checks that the
 * scanner and the service's reader agree on the accepted frames.
 */
#include "TovrandCloud/DeviceFrame.h"

#include <gtest/gtest.h>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud {
namespace {

// Arrays nested in one another: deep(2) is `[[]]`.
std::string deep(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// An object with distinct keys: withMembers(2) is `{"m0":0,"m1":0}`.
std::string withMembers(int count) {
  std::string object = "{";
  for (int i = 0; i < count; ++i) object += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
  return object + "}";
}

struct ReadCase {
  const char* name;
  std::string text;
  // Empty when it must be refused.
  std::string to;
  // What the receiver's payload reads as.
  std::string payload = "null";
};

class DeviceFrameReadTest : public ::testing::TestWithParam<ReadCase> {};

// Whatever is accepted goes out as one object that the service's own reader reads back, with
// the sender, the sender's type and the payload's value.
TEST_P(DeviceFrameReadTest, ReadsWhatTheServiceReaderReadsAndRefusesTheRest) {
  const auto& c = GetParam();
  auto frame = DeviceFrame::read(c.text);
  // An empty `to` can stand for refusal because read() never accepts a frame whose receiver is
  // empty.
  if (c.to.empty()) {
    EXPECT_FALSE(frame) << c.text;
    return;
  }
  ASSERT_TRUE(frame) << c.text;
  EXPECT_EQ(frame->to, c.to);
  // The sender's id holds a quote and a newline, so each accepted frame also exercises the
  // escaping in relayed().
  auto out = JsonCoding::parse(DeviceFrame::relayed("dev\"ice\n", *frame));
  ASSERT_TRUE(out) << DeviceFrame::relayed("dev\"ice\n", *frame);
  // The original text has to be accepted by the service's reader as well; otherwise the scanner
  // would be letting through more than that reader does.
  auto sent = JsonCoding::parse(c.text);
  ASSERT_TRUE(sent);
  EXPECT_EQ(out->at("from"), "dev\"ice\n");
  EXPECT_EQ(out->at("type"), sent->at("type"));
  // A payload such as `2` or `-500` is no object or array, so the parser has to be told to take a
  // bare value.
  EXPECT_EQ(out->at("payload"), *JsonCoding::parse(c.payload, {.allowBareValue = true}));
  // Exactly three members shows that unknown ones, such as "z" in one of the cases, are not passed
  // on to the receiver.
  EXPECT_EQ(out->size(), 3U);
}

// Limits are tested on both sides. The frame's own object is one level, so 63 nested arrays pass
// and 64 do not. A payload of 256 members passes and one of 257 does not; at the top, 255 fillers
// with "to" and "type" also make 257. 308 nines fit a double and 309 do not, and 0.0001e313 is
// 1e309 and so too large. The NUL is appended as a character because a C string literal would be
// cut short there. The names become test names, so they have to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Frames, DeviceFrameReadTest,
    ::testing::Values(
        ReadCase{"plain", R"({"to":"B","type":"offer","payload":{"sdp":"v=0"}})", "B",
                 R"({"sdp":"v=0"})"},
        ReadCase{"noPayload", R"({"type":"ping","to":"B"})", "B"},
        ReadCase{"bareValuePayload", R"({"to":"B","type":"x","payload":-0.5e+3})", "B", "-500"},
        ReadCase{"spacing",
                 " \r\n\t{ \"to\" : \"B\" , \"type\":\"x\" , \"payload\" : [ 1 , { } ] } \n", "B",
                 "[1,{}]"},
        ReadCase{"endedByNul", std::string(R"({"to":"B","type":"x"} )") + '\0' + "]", "B"},
        ReadCase{"byteOrderMark", "\xEF\xBB\xBF{\"to\":\"B\",\"type\":\"x\"}", "B"},
        ReadCase{"escapedKeysAndTo", R"({"\u0074o":"\u00e9\ud83d\ude00\/\"","t\u0079pe":"x"})",
                 "\xC3\xA9\xF0\x9F\x98\x80/\""},
        ReadCase{"lastOfTwiceGiven", R"({"to":"A","to":"B","type":"x","payload":1,"payload":2})",
                 "B", "2"},
        ReadCase{"unknownMembersAndUtf8",
                 "{\"to\":\"B\",\"type\":\"x\",\"z\":\"\xE2\x82\xAC\xF4\x8F\xBF\xBF\"}", "B"},
        ReadCase{"deepestAllowed", R"({"to":"B","type":"x","payload":)" + deep(63) + "}", "B",
                 deep(63)},
        ReadCase{"mostMembersAllowed",
                 R"({"to":"B","type":"x","payload":)" + withMembers(256) + "}", "B",
                 withMembers(256)},
        ReadCase{"largeAndTinyNumbers",
                 R"({"to":"B","type":"x","payload":[1.7976931348623157e308,1e-400,-0.00001e-320,)" +
                     std::string(308, '9') + "]}",
                 "B", "[1.7976931348623157e308,0,-0.0," + std::string(308, '9') + "]"},
        ReadCase{"pastTheLargestDouble", R"({"to":"B","type":"x","payload":-1.8e308})", ""},
        ReadCase{"pastTheLargestDoubleInDigits",
                 R"({"to":"B","type":"x","payload":)" + std::string(309, '9') + "}", ""},
        ReadCase{"pastTheLargestDoubleAfterZeros", R"({"to":"B","type":"x","payload":0.0001e313})",
                 ""},
        ReadCase{"tooDeep", R"({"to":"B","type":"x","payload":)" + deep(64) + "}", ""},
        ReadCase{"tooManyMembers", R"({"to":"B","type":"x","payload":)" + withMembers(257) + "}",
                 ""},
        ReadCase{
            "tooManyTopMembers",
            withMembers(255).substr(0, withMembers(255).size() - 1) + R"(,"to":"B","type":"x"})",
            ""},
        ReadCase{"notAnObject", R"(["to","B"])", ""},
        ReadCase{"emptyTo", R"({"to":"","type":"x"})", ""},
        ReadCase{"emptyType", R"({"to":"B","type":""})", ""},
        ReadCase{"numericTo", R"({"to":7,"type":"x"})", ""},
        ReadCase{"noType", R"({"to":"B","payload":1})", ""},
        ReadCase{"trailingComma", R"({"to":"B","type":"x",})", ""},
        ReadCase{"trailingText", R"({"to":"B","type":"x"} {})", ""},
        ReadCase{"leadingZero", R"({"to":"B","type":"x","payload":01})", ""},
        ReadCase{"bareMinus", R"({"to":"B","type":"x","payload":-})", ""},
        ReadCase{"nanWord", R"({"to":"B","type":"x","payload":NaN})", ""},
        ReadCase{"loneLowSurrogate", R"({"to":"\udc00","type":"x"})", ""},
        ReadCase{"highSurrogateAlone", R"({"to":"\ud800x","type":"x"})", ""},
        ReadCase{"badEscape", R"({"to":"\x41","type":"x"})", ""},
        ReadCase{"rawControl", "{\"to\":\"B\",\"type\":\"x\ty\"}", ""},
        ReadCase{"overlongUtf8", "{\"to\":\"\xC0\xAF\",\"type\":\"x\"}", ""},
        ReadCase{"encodedSurrogate", "{\"to\":\"B\",\"type\":\"\xED\xA0\x80\"}", ""},
        ReadCase{"pastUnicode", "{\"to\":\"B\",\"type\":\"\xF4\x90\x80\x80\"}", ""},
        ReadCase{"cutUtf8", "{\"to\":\"B\",\"type\":\"\xE2\x82\"}", ""},
        ReadCase{"unclosed", R"({"to":"B","type":"x","payload":[1,2)", ""},
        ReadCase{"mismatched", R"({"to":"B","type":"x","payload":[1}]})", ""},
        ReadCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrel::cloud
