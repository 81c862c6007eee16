/*
 * Runs ControlCommand::run against the control server that the fixture starts, and checks the exit
 * status, both output streams and the requests recorded in handler_. Tests shape the host's side
 * through handler_.answer or holdWaits, or take the host away by resetting server_. Calls go
 * through run() and the fixture's serving(), except in the last test, which needs its own thread
 * to remove the server in the middle of a command.
 */
#include "Tovrand/Control/ControlCommand.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Tovrand/Control/Testing/ControlServerFixture.h"

namespace ombrel {
namespace {

using testing::ControlServerFixture;

// The server is already started when a test body begins, so a test that wants no host must reset
// server_ first.
class ControlCommandTest : public ControlServerFixture {
 protected:
  void SetUp() override {
    ControlServerFixture::SetUp();
    startServer();
  }

  struct Result {
    int status;
    std::string out;
    std::string err;
  };

  // Uses fresh streams for each call, so a Result holds the output of that command alone.
  Result run(std::vector<std::string_view> arguments, bool withQr = false) {
    return serving([&] {
      std::ostringstream out;
      std::ostringstream err;
      ControlCommand::Environment environment{.socketPath = socketPath(), .out = out, .err = err};
      if (withQr) {
        // Ignores the link and returns a fixed 2 by 2 image: the test asks whether an image gets
        // drawn, not what it encodes.
        environment.qrImage = [](std::string_view) {
          return std::optional<GreyImage>(
              GreyImage{.width = 2, .height = 2, .pixels = {0, 0, 0, 0}});
        };
      }
      int status = ControlCommand::run(arguments, environment);
      return Result{status, out.str(), err.str()};
    });
  }
};

// Compares whole requests, so a stray `on`, value or waitFor fails a case just as a wrong verb
// does.
TEST_F(ControlCommandTest, EachVerbReachesTheHostAsItsRequest) {
  struct Case {
    std::vector<std::string_view> arguments;
    std::vector<ControlRequest> requests;
  };
  using enum ControlVerb;
  // Covers both spellings of --dev-email, and the second request that pair and sign-in send unless
  // --no-wait is given. `devices --json` expects a plain devices request because the flag changes
  // only the output.
  const Case cases[] = {
      {{"status"}, {{.verb = status}}},
      {{"sign-in"}, {{.verb = signIn}, {.verb = wait, .waitFor = signIn}}},
      {{"sign-in", "--dev-email", "dev@example.com"},
       {{.verb = signIn, .value = "dev@example.com"}, {.verb = wait, .waitFor = signIn}}},
      {{"sign-in", "--dev-email=dev@example.com", "--no-wait"},
       {{.verb = signIn, .value = "dev@example.com"}}},
      {{"sign-out"}, {{.verb = signOut}}},
      {{"pause"}, {{.verb = pause}}},
      {{"resume"}, {{.verb = resume}}},
      {{"stay-awake", "on"}, {{.verb = stayAwake, .on = true}}},
      {{"stay-awake", "off"}, {{.verb = stayAwake, .on = false}}},
      {{"launch-at-login", "on"}, {{.verb = launchAtLogin, .on = true}}},
      {{"launch-at-login", "off"}, {{.verb = launchAtLogin, .on = false}}},
      {{"pair"}, {{.verb = pair}, {.verb = wait, .waitFor = pair}}},
      {{"pair", "--no-wait"}, {{.verb = pair}}},
      {{"cancel"}, {{.verb = cancel}}},
      {{"approve"}, {{.verb = approve}}},
      {{"deny"}, {{.verb = deny}}},
      {{"disconnect"}, {{.verb = disconnect}}},
      {{"devices", "--json"}, {{.verb = devices}}},
      {{"remove", "D1"}, {{.verb = remove, .value = "D1"}}},
      {{"open-url", "ombrel-mac://signin?code=c&state=s"},
       {{.verb = openUrl, .value = "ombrel-mac://signin?code=c&state=s"}}},
  };
  for (const auto& c : cases) {
    // All cases share one handler, so the requests of the case before must go first.
    handler_.requests.clear();
    auto result = run(c.arguments);
    EXPECT_EQ(result.status, ControlCommand::succeeded) << c.arguments[0] << ": " << result.err;
    EXPECT_EQ(handler_.requests, c.requests) << c.arguments[0];
  }
}

TEST_F(ControlCommandTest, PrintsAnswersForPeopleOrAsJson) {
  handler_.answer = [](const ControlRequest& request) {
    switch (request.verb) {
      case ControlVerb::status:
        return ControlAnswer::success({{"title", "Online"}, {"paused", false}});
      case ControlVerb::pair:
        return ControlAnswer::success({{"link", "ombrel://pair?m=1"}});
      case ControlVerb::wait:
        return ControlAnswer::success({{"message", "Paired with Pixel."}});
      case ControlVerb::devices:
        return ControlAnswer::success(
            {{"paired", Json::array({{{"id", "D1"}, {"name", "Pixel"}, {"online", true}}})},
             {"account", Json::array()}});
      // A success without members prints nothing for a person, which is why `pause` expects empty
      // output.
      default:
        return ControlAnswer::success();
    }
  };
  struct Case {
    std::vector<std::string_view> arguments;
    std::string out;
  };
  // The JSON texts also fix the member order: ok first, then the answer's members as the handler
  // listed them. `pair` shows the sequence for a person: the link, the waiting notice, then the
  // outcome. With --json the same two answers appear without the notice.
  const Case cases[] = {
      {{"status"}, "Online\npaused: no\n"},
      {{"status", "--json"}, "{\"ok\":true,\"title\":\"Online\",\"paused\":false}\n"},
      {{"pair", "--json"},
       "{\"ok\":true,\"link\":\"ombrel://pair?m=1\"}\n"
       "{\"ok\":true,\"message\":\"Paired with Pixel.\"}\n"},
      {{"pair"},
       "Pairing link: ombrel://pair?m=1\n"
       "Waiting for a device to pair…\n"
       "Paired with Pixel.\n"},
      {{"devices"}, "Paired devices:\n  D1  Pixel  online\nAccount devices:\n  (none)\n"},
      {{"pause"}, ""},
  };
  for (const auto& c : cases) {
    auto result = run(c.arguments);
    EXPECT_EQ(result.status, ControlCommand::succeeded) << c.arguments[0];
    EXPECT_EQ(result.out, c.out) << c.arguments[0];
  }
  auto withQr = run({"pair", "--no-wait"}, true);
  // The upper half block occurs in none of the texts printed here, so finding it shows that the
  // image was rendered.
  EXPECT_NE(withQr.out.find("\u2580"), std::string::npos) << withQr.out;
}

// The reason goes to err for a person, but to out as the JSON answer with --json; the status is
// the same for both.
TEST_F(ControlCommandTest, ARefusalExitsWithOneAndSaysWhy) {
  handler_.answer = [](const ControlRequest&) {
    return ControlAnswer::failure("noQuestion", "No device is asking to pair.");
  };
  auto human = run({"approve"});
  EXPECT_EQ(human.status, ControlCommand::refused);
  EXPECT_NE(human.err.find("No device is asking to pair."), std::string::npos);
  auto json = run({"approve", "--json"});
  EXPECT_EQ(json.status, ControlCommand::refused);
  EXPECT_EQ(
      json.out,
      "{\"ok\":false,\"error\":\"noQuestion\",\"message\":\"No device is asking to pair.\"}\n");
  // A refused first step stops there: no wait follows.
  handler_.requests.clear();
  EXPECT_EQ(run({"pair"}).status, ControlCommand::refused);
  // An accepted `pair` would have sent two requests, pair and wait.
  EXPECT_EQ(handler_.requests.size(), 1u);
}

// Titles, names and messages carry what a phone or the cloud chose; on a person's terminal an
// escape sequence in them must not act, while --json keeps the text as it is.
TEST_F(ControlCommandTest, OutsideTextReachesAPersonWithoutItsControlCharacters) {
  // Holds an escape sequence that sets a terminal's title, a bell, and U+009B in its two UTF-8
  // bytes. The literal is split because a hex escape takes every hex digit that follows: joined,
  // \x9b and the 2 would be read as one escape.
  const std::string name =
      "Ada\x1b]0;owned\x07\xc2\x9b"
      "2J";
  handler_.answer = [&](const ControlRequest& request) {
    switch (request.verb) {
      case ControlVerb::status:
        return ControlAnswer::success({{"title", "Connected: " + name}, {"pairingQuestion", name}});
      case ControlVerb::devices:
        return ControlAnswer::success({{"paired", Json::array({{{"id", "D1"}, {"name", name}}})}});
      default:
        // Serves `remove`, so that a refusal's message, which run() prints to err by itself, is
        // covered too.
        return ControlAnswer::failure("refused", "Removed " + name + ".");
    }
  };
  // Each unwanted byte becomes one U+FFFD: one for the escape, then three after `owned`, for the
  // bell and the two bytes of U+009B. The harmless rest of the sequences stays visible.
  const std::string shown =
      "Ada\uFFFD]0;owned\uFFFD\uFFFD\uFFFD"
      "2J";
  struct Case {
    std::vector<std::string_view> arguments;
    std::string out;
    std::string err;
  };
  // Each case takes another way to the terminal: the title and an otherwise unknown member, a
  // device's name, and a refusal's message. Without an `account` member the second list gets no
  // heading at all, unlike an empty list, which shows (none).
  const Case cases[] = {
      {{"status"}, "Connected: " + shown + "\npairingQuestion: " + shown + "\n", ""},
      {{"devices"}, "Paired devices:\n  D1  " + shown + "\n", ""},
      {{"remove", "D1"}, "", "ombrel ctl: Removed " + shown + ".\n"},
  };
  for (const auto& c : cases) {
    auto result = run(c.arguments);
    EXPECT_EQ(result.out, c.out) << c.arguments[0];
    EXPECT_EQ(result.err, c.err) << c.arguments[0];
  }
  auto json = run({"status", "--json"});
  // decodeAnswer takes a line without its newline, so the output is cut there. Decoding first lets
  // the comparison below use the raw name, however the JSON escaped it.
  auto answer = ControlProtocol::decodeAnswer(json.out.substr(0, json.out.find('\n')));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->fields.value("title", ""), "Connected: " + name);
}

TEST_F(ControlCommandTest, BadUsageExitsWithTwoAndSendsNothing) {
  // Goes from no verb at all through unknown and protocol-only verbs, missing, surplus and wrong
  // arguments, to options that are unknown, misplaced or lack a value.
  const std::vector<std::vector<std::string_view>> cases = {
      {},
      {"fly"},
      {"wait"},
      {"stay-awake"},
      {"stay-awake", "maybe"},
      {"launch-at-login", "on", "off"},
      {"remove"},
      {"remove", ""},
      {"status", "extra"},
      {"status", "--frobnicate"},
      {"status", "--no-wait"},
      {"sign-in", "--dev-email"},
      {"sign-in", "--dev-email="},
      {"open-url"},
  };
  for (const auto& arguments : cases) {
    auto result = run(arguments);
    // A failed connection gives the same status, so the usage text checked next is what shows that
    // parse() refused the line. The first case is empty and has no arguments[0] to name.
    EXPECT_EQ(result.status, ControlCommand::noHost) << (arguments.empty() ? "" : arguments[0]);
    EXPECT_NE(result.err.find("usage:"), std::string::npos);
  }
  // Nothing is cleared between the cases, so a request sent by any of them fails here.
  EXPECT_TRUE(handler_.requests.empty());
}

TEST_F(ControlCommandTest, NoRunningHostExitsWithTwo) {
  // The server's destructor removes its socket file, so the client finds nothing to connect to.
  server_.reset();
  auto result = run({"status"});
  EXPECT_EQ(result.status, ControlCommand::noHost);
  // Bad usage exits with the same status; the message pins the failure to the connection.
  EXPECT_NE(result.err.find("no Ombrel host is running"), std::string::npos) << result.err;
}

TEST_F(ControlCommandTest, AHostThatGoesAwayDuringAWaitExitsWithTwo) {
  // Leaves the wait unanswered, so the command stays blocked in its second exchange.
  handler_.holdWaits = true;
  std::ostringstream out;
  std::ostringstream err;
  // Atomic because the command's thread sets it while this one polls it. status and the streams
  // need no such care: they are read only after join().
  std::atomic<bool> finished = false;
  int status = -1;
  std::thread command([&] {
    std::vector<std::string_view> arguments{"sign-in"};
    status = ControlCommand::run(
        arguments, ControlCommand::Environment{.socketPath = socketPath(), .out = out, .err = err});
    finished = true;
    // Wakes a pump that may be blocked in the context, so that it looks at `finished` again.
    g_main_context_wakeup(context_);
  });
  // The server may go only once the wait has arrived, or the command would fail at an earlier
  // step. EXPECT rather than ASSERT, because returning before join() would destroy a running
  // std::thread and end the whole test process.
  EXPECT_TRUE(pumpUntil([&] { return handler_.heldWaits.size() == 1; }));
  server_.reset();
  EXPECT_TRUE(pumpUntil([&] { return finished.load(); }));
  command.join();
  EXPECT_EQ(status, ControlCommand::noHost);
  // The word comes from exchange() when recv() returns 0, the orderly end of a connection.
  EXPECT_NE(err.str().find("closed"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace ombrel
