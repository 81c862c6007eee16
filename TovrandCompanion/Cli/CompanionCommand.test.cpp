/*
 * Runs parseCommandLine over two tables, one of command lines it must accept and one of those it
 * must refuse. An accepted row edits a default command and the two are compared whole, so a field
 * set by mistake fails as surely as one left out. A refused row must produce its message word for
 * word. Each row runs as a test of its own, named after the row.
 */
#include "TovrandCompanion/Cli/CompanionCommand.h"

#include <gtest/gtest.h>

#include <vector>

namespace ombrel::companion {
namespace {

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  // Rows state only what differs from the defaults. A changed default moves both sides of the
  // comparison, so these tests do not pin the default values.
  std::function<void(CompanionCommand&)> expect;  // applied to a default command
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandLineParses : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CommandLineParses, IntoTheExpectedCommand) {
  CompanionCommand expected;
  GetParam().expect(expected);
  auto parsed = parseCommandLine(GetParam().args);
  // Stops the test here on a refusal, because the next line dereferences the result.
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, expected);
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Verbs, CommandLineParses,
    ::testing::Values(
        ParseCase{"SignInWithDefaults",
                  {"sign-in", "--dev-email", "ada@test"},
                  [](auto& c) {
                    c.verb = Verb::signIn;
                    c.email = "ada@test";
                  }},
        ParseCase{"SignInAsNamedTabletWithGlobalsOnBothSides",
                  {"--profile", "/tmp/p", "sign-in", "--dev-email", "ada@test", "--kind", "tablet",
                   "--name", "Ada’s Tablet", "--json", "--server", "http://127.0.0.1:9"},
                  [](auto& c) {
                    c.verb = Verb::signIn;
                    // This value stands before the verb, so the first pass has to step over it;
                    // --json and --server come after the verb and are accepted there as well.
                    c.profile = "/tmp/p";
                    c.email = "ada@test";
                    c.kind = DeviceKind::tablet;
                    c.name = "Ada’s Tablet";
                    c.json = true;
                    c.server = "http://127.0.0.1:9";
                  }},
        ParseCase{"PairWithALinkAndAWait",
                  {"pair", "ombrel://pair?v=1", "--wait", "5"},
                  [](auto& c) {
                    c.verb = Verb::pair;
                    // The link is kept as plain text; its scheme and query are not examined by the
                    // parser.
                    c.link = "ombrel://pair?v=1";
                    c.waitSeconds = 5;
                  }},
        ParseCase{"Hosts",
                  {"--json", "hosts"},
                  [](auto& c) {
                    c.verb = Verb::hosts;
                    // The flag precedes the verb but has no value, so the first pass must skip one
                    // argument only.
                    c.json = true;
                  }},
        ParseCase{"ConnectToThePairedHost", {"connect"}, [](auto& c) { c.verb = Verb::connect; }},
        ParseCase{"ConnectWithEveryOption",
                  {"connect", "Studio Mac", "--frames", "3", "--save", "out.png", "--fps", "60",
                   "--display", "0x42", "--input", "-", "--loopback-only"},
                  [](auto& c) {
                    c.verb = Verb::connect;
                    // One argument with a space in it: the parser never splits words.
                    c.host = "Studio Mac";
                    c.frames = 3;
                    c.save = "out.png";
                    c.fps = 60;
                    // Written "0x42" on the command line, so the prefix selects base 16 and the
                    // value is 66.
                    c.display = 0x42;
                    // A single dash does not mark an option, and as a value it is taken unseen.
                    c.input = "-";
                    c.loopbackOnly = true;
                  }},
        ParseCase{"ConnectWithADecimalDisplayId",
                  {"connect", "--display", "4294967295"},
                  [](auto& c) {
                    c.verb = Verb::connect;
                    // The largest value 32 bits can hold; the refused table tries the next one.
                    c.display = 4294967295u;
                  }},
        ParseCase{"Help", {"help"}, [](auto&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class CommandLineRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CommandLineRefuses, WithAMessageThatNamesTheProblem) {
  auto parsed = parseCommandLine(GetParam().args);
  // Must stop on success, because reading error() from a result that holds a value is undefined.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, GetParam().message);
}

// Several rows look alike but fail at different steps. "3x" leaves a character unread, "-5" is a
// number below the least allowed, and 4294967296 overflows 32 bits. "hosts --frames 3" is refused
// at the option, before its value is considered, while "pear x" already fails in the search for
// the verb.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, CommandLineRefuses,
    ::testing::Values(
        RefusedCase{"NoVerb", {"--json"}, "no verb given"},
        RefusedCase{"UnknownVerb", {"pear", "x"}, "unknown verb pear"},
        RefusedCase{"SignInWithoutEmail", {"sign-in"}, "sign-in needs --dev-email"},
        RefusedCase{"KindMac",
                    {"sign-in", "--dev-email", "a@b", "--kind", "mac"},
                    "--kind takes phone or tablet"},
        RefusedCase{"PairWithoutLink", {"pair"}, "pair takes one link"},
        RefusedCase{"PairWithTwoLinks", {"pair", "a", "b"}, "pair takes one link"},
        RefusedCase{"ValueMissingAtTheEnd", {"connect", "--frames"}, "--frames needs a value"},
        RefusedCase{"ZeroFrames", {"connect", "--frames", "0"}, "--frames takes a positive count"},
        RefusedCase{
            "FramesNotANumber", {"connect", "--frames", "3x"}, "--frames takes a positive count"},
        RefusedCase{"NegativeFrameRate", {"connect", "--fps", "-5"}, "--fps takes 1 to 1000"},
        RefusedCase{"DisplayBeyond32Bits",
                    {"connect", "--display", "4294967296"},
                    "--display takes a display id"},
        RefusedCase{"OptionOfAnotherVerb", {"hosts", "--frames", "3"}, "unknown option --frames"},
        RefusedCase{"LoopbackOutsideConnect",
                    {"hosts", "--loopback-only"},
                    "unknown option --loopback-only"},
        RefusedCase{"TwoHosts", {"connect", "a", "b"}, "connect takes at most one host"},
        RefusedCase{"HostsWithAnArgument", {"hosts", "x"}, "unexpected argument x"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrel::companion
