/*
 * Checks both printed forms of the companion's events against exact strings. Each case holds a
 * line built by one of the Events functions, with the text and the JSON expected from render, and
 * a single parameterized test compares the two. Because the comparison is exact, a change in
 * wording, field order or spacing fails here, which matters to scripts that read the JSON.
 */
#include "TovrandCompanion/Cli/CompanionOutput.h"

#include <gtest/gtest.h>

namespace ombrel::companion {
namespace {

// The paired host used by the ordinary cases. Its id and name are expected in the output; its key
// is not, and would break the exact comparison if it reached a line.
PairedPeer studio() {
  return {"6b1c0d2e-0000-4000-8000-000000000001", "Studio Mac", DeviceKind::mac, "key", {}};
}

// `line` is built when the suite is instantiated, so a case holds the finished event and the test
// body only renders it.
struct OutputCase {
  const char* name;
  OutputLine line;
  const char* text;
  const char* json;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OutputCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const OutputCase& c, std::ostream* os) {
  *os << c.name;
}

class OutputRenders : public ::testing::TestWithParam<OutputCase> {};

// Renders the same line in both forms, so the text and the JSON of an event cannot drift apart
// unnoticed.
TEST_P(OutputRenders, AsTextAndAsOneJsonLine) {
  EXPECT_EQ(render(GetParam().line, false), GetParam().text);
  EXPECT_EQ(render(GetParam().line, true), GetParam().json);
}

// The last argument turns each case's name into the test's name, so names must be unique and made
// of letters, digits or underscores. The later cases put control characters into names, ids and
// messages. In the text each such byte becomes one U+FFFD: a bell, carriage return and newline in
// a row give three, and the two bytes that encode one C1 control give two. The printable rest of
// an escape sequence stays, so a clear-screen sequence shows as "[2J" after the replacement
// character.
INSTANTIATE_TEST_SUITE_P(
    Events, OutputRenders,
    ::testing::Values(
        OutputCase{"Paired", Events::paired(studio()),
                   "paired with Studio Mac (6b1c0d2e-0000-4000-8000-000000000001)",
                   R"({"event":"paired","hostId":"6b1c0d2e-0000-4000-8000-000000000001",)"
                   R"("name":"Studio Mac"})"},
        OutputCase{"Unverified", Events::pairRefused(PairRefusal::unverified),
                   "not paired: the host's answer does not verify against the link",
                   R"({"event":"pairRefused","reason":"unverified"})"},
        OutputCase{"HostOffline", Events::host(studio(), false),
                   "6b1c0d2e-0000-4000-8000-000000000001  Studio Mac  offline",
                   R"({"event":"host","id":"6b1c0d2e-0000-4000-8000-000000000001",)"
                   R"("name":"Studio Mac","online":false})"},
        OutputCase{"Denied", Events::denied(DenyReason::permissionsMissing),
                   "refused: permissionsMissing",
                   R"({"event":"denied","reason":"permissionsMissing"})"},
        OutputCase{"Hello",
                   Events::hostEvent(HostEvent::Hello{
                       {{7, "Display 7", 1280, 800}, {9, "Side", 640, 480}}, 7, 30, false}),
                   R"(hello: display 7 at 30 fps, unlocked; displays: 7 "Display 7" 1280x800; )"
                   R"(9 "Side" 640x480)",
                   R"({"event":"hello","displays":[{"id":7,"name":"Display 7","width":1280,)"
                   R"("height":800},{"id":9,"name":"Side","width":640,"height":480}],)"
                   R"("displayId":7,"frameRate":30,"locked":false})"},
        OutputCase{"DisplayChanged", Events::hostEvent(HostEvent::DisplayChanged{9}),
                   "display changed to 9", R"({"event":"displayChanged","displayId":9})"},
        OutputCase{"Locked", Events::hostEvent(HostEvent::Locked{true}), "screen locked",
                   R"({"event":"locked","locked":true})"},
        OutputCase{"EndedByTheHost", Events::ended(EndReason::hostQuit, true),
                   "session ended by the host: hostQuit",
                   R"({"event":"ended","reason":"hostQuit","byHost":true})"},
        OutputCase{"EndedHere", Events::ended(EndReason::userEnded, false),
                   "session ended: userEnded",
                   R"({"event":"ended","reason":"userEnded","byHost":false})"},
        OutputCase{"ErrorWithAQuote", Events::failed("cannot read \"x\""),
                   "error: cannot read \"x\"",
                   R"({"event":"error","message":"cannot read \"x\""})"},
        // Names from the link and the host, and codes from the relay, could carry terminal
        // controls: the text shows them replaced, the JSON escaped.
        OutputCase{
            "PairedWithATitleRewritingName",
            Events::paired({"mac-1", "Studio\x1b]0;owned\x07\r\nok", DeviceKind::mac, "key", {}}),
            "paired with Studio\uFFFD]0;owned\uFFFD\uFFFD\uFFFDok (mac-1)",
            R"({"event":"paired","hostId":"mac-1","name":"Studio\u001b]0;owned\u0007\r\nok"})"},
        OutputCase{
            "HostWithAC1ControlInItsId",
            Events::host({"mac\xc2\x9bJ", "Studio", DeviceKind::mac, "key", {}}, true),
            "mac\uFFFD\uFFFDJ  Studio  online",
            "{\"event\":\"host\",\"id\":\"mac\xc2\x9bJ\",\"name\":\"Studio\",\"online\":true}"},
        OutputCase{"AcceptedByANameWithAClearScreen", Events::accepted("Mac\x1b[2J", false),
                   "Mac\uFFFD[2J accepted", R"({"event":"accepted","locked":false})"},
        OutputCase{
            "HelloWithADisplayNameThatMovesTheCursor",
            Events::hostEvent(HostEvent::Hello{{{7, "Left\x1b[1A\tside", 640, 480}}, 7, 30, true}),
            R"(hello: display 7 at 30 fps, locked; displays: 7 "Left)"
            "\uFFFD[1A\uFFFDside\" 640x480",
            R"({"event":"hello","displays":[{"id":7,"name":"Left\u001b[1A\tside",)"
            R"("width":640,"height":480}],"displayId":7,"frameRate":30,"locked":true})"},
        OutputCase{"RelayCodeWithABell", Events::failed("the relay refused a message: x\x07"),
                   "error: the relay refused a message: x\uFFFD",
                   R"({"event":"error","message":"the relay refused a message: x\u0007"})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrel::companion
