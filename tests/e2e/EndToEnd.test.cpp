// Complete sessions seen from outside: ombrel-cloud --dev, `ombrel --headless` and
// ombrel-companion as three processes on loopback, with an X client of ours on the test X server
// as what the host shows and what receives its input. One cloud serves the binary's tests; each
// test has its own account, host and phone profiles.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "CloudProcess.h"
#include "EndToEnd.h"
#include "Tovrand/Displays/Linux/X11MonitorTesting.h"
#include "Tovrand/System/Testing/TestScreenSaver.h"
#include "TovrandKit/Testing/RequiredServices.h"

// Xlib's macros (None, Bool) last, after every header that uses those names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace ombrel::test {
namespace {

using namespace std::chrono_literals;

// Each test composes the helpers: start an XClientProcess, call pairedHostAndPhone, open a
// session, act, end the session, then hand its output to keep. SetUp creates nothing but the
// folder and the e-mail, so a test that needs its own cloud can set ownCloud_ before the host and
// phone exist.
class EndToEndTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, and the derived fixtures PairingTest and SessionEndTest
  // count as suites of their own, so each starts and stops a cloud in this one static pointer.
  // Without a display the pointer stays null.
  static void SetUpTestSuite() {
    if (!::ombrel::testing::displayMissing()) sharedCloud_ = CloudProcess::start();
  }
  static void TearDownTestSuite() { sharedCloud_.reset(); }

  // By the last assertion the display and the session bus are known to be there, so a null cloud
  // means it failed to start, and the test fails.
  void SetUp() override {
    OMBREL_NEEDS_DISPLAY();
    OMBREL_NEEDS_SESSION_BUS();
    ASSERT_TRUE(sharedCloud_);
    folder_ = makeScratchFolder("ombrel-e2e");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    email_ = std::string(info->name()) + "@localhost";
    // Parameterized tests have names such as "Stores.../Approved", and the slash has to leave the
    // address. What remains still differs from test to test, so no pairing carries over from one
    // account to another.
    std::erase_if(email_, [](char c) { return c == '/'; });
  }

  void TearDown() override {
    // This has to run before the resets and remove_all below, which take away the host object and
    // the files the logs are read from. The phone's log lies beside its folder, not in it: "phone"
    // has "phone.log".
    if (HasFailure()) {
      if (host_) std::cerr << "--- host log\n" << host_->log();
      for (const auto& [name, output] : outputs_) std::cerr << "--- " << name << "\n" << output;
      if (phone_) std::cerr << "--- phone log\n" << readFile(phone_->folder().string() + ".log");
    }
    // The clients go before the cloud they talk to, and the folder goes last, once no process of
    // the test writes there. A failed removal is ignored, so it can't turn a passing test red.
    host_.reset();
    phone_.reset();
    ownCloud_.reset();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The host and the phone take the URL when they are constructed, so ownCloud_ must be set before
  // pairedHostAndPhone; setting it later would leave them on the shared cloud.
  CloudProcess& cloud() { return ownCloud_ ? *ownCloud_ : *sharedCloud_; }

  // A signed-in host and a phone of the same account, paired through `ombrel ctl approve`.
  void pairedHostAndPhone() {
    // A failed ASSERT here returns from this method alone, which is why the tests call it inside
    // ASSERT_NO_FATAL_FAILURE: otherwise they would go on with a null phone_ or an empty phoneId_.
    host_ = std::make_unique<HostProcess>(folder_ / "host", cloud().url());
    host_->start();
    ASSERT_TRUE(host_->signIn(email_)) << "the host did not come online";
    phone_ = std::make_unique<PhoneProcess>(folder_ / "phone", cloud().url());
    ASSERT_TRUE(phone_->signIn(email_, "Test Phone"));
    auto paired = pairThroughCtl(*host_, *phone_, "approve");
    ASSERT_EQ(paired.status, 0) << join(paired.lines);
    phoneId_ = pairedPhoneId();
    ASSERT_FALSE(phoneId_.empty());
  }

  // Asks the host, not the phone, so the id is the one `ombrel ctl remove` takes. The first entry
  // is enough because a test's account pairs a single phone; with no pairing the result is empty.
  std::string pairedPhoneId() const {
    auto devices = host_->ctl({"devices"}).last();
    auto paired = devices.value("paired", Json::array());
    return paired.empty() ? std::string() : paired.front().value("id", "");
  }

  // A session that has shown its first frame, with input lines read from the pipe.
  std::unique_ptr<ChildProcess> connectedSession(std::vector<std::string> arguments = {}) {
    // These checks are EXPECT because ASSERT can't be used in a function that returns a value. A
    // session that failed to start is therefore still returned, and the test's next wait fails
    // too.
    arguments.insert(arguments.end(), {"--input", "-"});
    auto session = phone_->connect(std::move(arguments));
    EXPECT_TRUE(session->waitForEvent("hello", 60s)) << session->output();
    EXPECT_TRUE(session->waitForEvent("video", 60s)) << session->output();
    return session;
  }

  // Copies the output now, since the session is a local of the test body and is gone by the time
  // TearDown prints it.
  void keep(const std::string& name, const ChildProcess& process) {
    outputs_.emplace_back(name, process.output());
  }

  static std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }

  // Static because SetUpTestSuite runs before any fixture object exists; the members below are
  // fresh for each test.
  inline static std::unique_ptr<CloudProcess> sharedCloud_;
  std::unique_ptr<CloudProcess> ownCloud_;
  std::filesystem::path folder_;
  std::string email_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<PhoneProcess> phone_;
  std::string phoneId_;
  std::vector<std::pair<std::string, std::string>> outputs_;
};

// Pairing, answered in turn with each of `answers`.
struct PairingCase {
  const char* name;
  std::vector<std::string> answers;
  // The status and event of the last answer alone. Earlier answers only build up the state that
  // the last one meets.
  int lastStatus;
  const char* lastEvent;
  // Entries after all the answers. Approving the same phone twice leaves 1 here, not 2, because
  // pairing again replaces the entry.
  std::size_t pairedOnHost;
  std::size_t hostsOnPhone;
};

// GoogleTest finds this by argument lookup and prints the row's name in its messages instead of
// the struct's raw bytes.
void PrintTo(const PairingCase& row, std::ostream* out) {
  *out << row.name;
}

class PairingTest : public EndToEndTest, public ::testing::WithParamInterface<PairingCase> {};

TEST_P(PairingTest, StoresThePairingOnBothSidesOnlyWhenApproved) {
  const auto& row = GetParam();
  host_ = std::make_unique<HostProcess>(folder_ / "host", cloud().url());
  host_->start();
  ASSERT_TRUE(host_->signIn(email_));
  phone_ = std::make_unique<PhoneProcess>(folder_ / "phone", cloud().url());
  ASSERT_TRUE(phone_->signIn(email_, "Test Phone"));

  ChildProcess::Outcome outcome;
  // Each round is a whole pairing with its own question and answer, and overwrites the outcome of
  // the round before.
  for (const auto& answer : row.answers) outcome = pairThroughCtl(*host_, *phone_, answer);
  EXPECT_EQ(outcome.status, row.lastStatus) << join(outcome.lines);
  ASSERT_FALSE(outcome.lines.empty());
  EXPECT_EQ(eventOf(outcome.lines.back()), row.lastEvent) << join(outcome.lines);
  // The string_view makes this a comparison of text; two `const char*` would be compared by
  // address.
  if (std::string_view(row.lastEvent) == "pairRefused") {
    EXPECT_EQ(parseLine(outcome.lines.back())->value("reason", ""), "denied");
  }

  auto paired = host_->ctl({"devices"}).last().value("paired", Json::array());
  EXPECT_EQ(paired.size(), row.pairedOnHost) << paired.dump();
  for (const auto& device : paired) EXPECT_EQ(device.value("name", ""), "Test Phone");

  auto hosts = phone_->run({"hosts", "--json"});
  EXPECT_EQ(hosts.status, 0);
  std::size_t listed = 0;
  // Lines of other events are passed over. Dereferencing the parse result is fine after that, as
  // eventOf has already read "host" from the same line.
  for (const auto& line : hosts.lines) {
    if (eventOf(line) != "host") continue;
    ++listed;
    auto json = *parseLine(line);
    EXPECT_EQ(json.value("id", ""), host_->deviceId());
    EXPECT_TRUE(json.value("online", false)) << line;
  }
  // The checks in the loop say nothing when no host is listed, so the count is what proves that a
  // denied phone stored 0 hosts and an approved one exactly 1.
  EXPECT_EQ(listed, row.hostsOnPhone) << join(hosts.lines);
}

// The lambda's names become part of the test names, so they must be unique and purely
// alphanumeric. Through SetUp they also end up in each case's e-mail address.
INSTANTIATE_TEST_SUITE_P(
    Answers, PairingTest,
    ::testing::Values(PairingCase{"Approved", {"approve"}, 0, "paired", 1, 1},
                      PairingCase{"Denied", {"deny"}, 1, "pairRefused", 0, 0},
                      PairingCase{"PairedAgain", {"approve", "approve"}, 0, "paired", 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEndTest, FirstFrameIsDecodedAtTheDisplaySizeAndShowsWhatTheXClientPainted) {
  // The client is up and painted before the host starts, so even the very first frame has to show
  // its colours. At 33 ms the middle square changes about 30 times a second.
  XClientProcess client(33);
  ASSERT_TRUE(client.ready());
  ASSERT_NO_FATAL_FAILURE(pairedHostAndPhone());
  const auto png = folder_ / "frame.png";
  auto session = phone_->connect({"--frames", "1", "--save", png.string()});
  // Nothing is sent in this session; `--frames 1` makes the companion leave by itself with status
  // 0.
  session->closeInput();
  EXPECT_EQ(session->wait(90s), 0) << session->output();
  keep("phone session", *session);

  // The process has ended, so a bound of 0s just searches the lines it already printed.
  auto video = session->waitForEvent("video", 0s);
  ASSERT_TRUE(video);
  auto ready = client.linesStarting("ready ");
  ASSERT_FALSE(ready.empty());
  int width = 0, height = 0;
  // linesStarting hands back the rest of the line without its prefix, so "ready 1920 1080" is
  // scanned as "1920 1080".
  std::sscanf(ready.front().c_str(), "%d %d", &width, &height);
  EXPECT_EQ(video->value("width", 0), width);
  EXPECT_EQ(video->value("height", 0), height);

  auto picture = readPNG(png);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, width);
  ASSERT_EQ(picture->height, height);
  struct Spot {
    int x, y;
    std::uint32_t colour;
  };
  // The points are the centres of the four quadrants, away from the changing square in the middle.
  // On a 1920x1080 screen the first is (480, 270) and the last (1440, 810).
  for (auto [x, y, colour] :
       {Spot{width / 4, height / 4, 0xFF0000}, Spot{3 * width / 4, height / 4, 0x00FF00},
        Spot{width / 4, 3 * height / 4, 0x0000FF}, Spot{3 * width / 4, 3 * height / 4, 0xFFFFFF}}) {
    EXPECT_TRUE(near(picture->at(x, y), colour))
        << "at " << x << "," << y << ": " << std::hex << picture->at(x, y);
  }
}

// One input sent by the phone, and the X client's line that shows it landed.
struct InputCase {
  const char* input;
  const char* prefix;
  // The rest of the client's line after the prefix: "x y" for motion, "button x y" for press and
  // release, and for text the characters themselves.
  const char* expected;
};

TEST_F(EndToEndTest, PointerAndKeyboardInputLandInTheXClient) {
  XClientProcess client(33);
  ASSERT_TRUE(client.ready());
  ASSERT_NO_FATAL_FAILURE(pairedHostAndPhone());
  auto session = connectedSession();
  // On the 1920x1080 test screen.
  const InputCase cases[] = {
      {R"({"moveTo":{"x":0.25,"y":0.25}})", "motion ", "480 270"},
      {R"({"click":{"_0":"left","count":1}})", "press ", "1 480 270"},
      {R"({"moveTo":{"x":0.75,"y":0.5}})", "motion ", "1440 540"},
      {R"({"click":{"_0":"right","count":1}})", "release ", "3 1440 540"},
      {R"({"moveBy":{"dx":-40,"dy":10}})", "motion ", "1400 550"},
      {R"({"button":{"_0":"left","down":true}})", "press ", "1 1400 550"},
      {R"({"button":{"_0":"left","down":false}})", "release ", "1 1400 550"},
      {R"({"text":{"_0":"Hello, world"}})", "text ", "Hello, world"},
      {R"({"text":{"_0":"héllo €ß ñ"}})", "text ", "héllo €ß ñ"},
      {R"({"keyPress":{"code":0,"modifiers":0}})", "text ", "a"},
  };
  // The rows depend on their order, since the pointer stays where the last one put it. The click
  // lands at 480 270 because of the move before it, and moveBy (-40, 10) from 1440 540 gives 1400
  // 550.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.input);
    // Taken before the write, so a matching line from an earlier row can't pass for this one.
    const auto from = client.process().lines().size();
    session->write(std::string(row.input) + "\n");
    bool landed = eventually(
        [&] {
          // Text may arrive over several lines, so it is joined and compared whole, which also
          // catches extra characters. For the other kinds one matching line among those seen is
          // enough.
          if (std::string_view(row.prefix) == "text ") return client.typed(from) == row.expected;
          auto seen = client.linesStarting(row.prefix, from);
          return std::find(seen.begin(), seen.end(), row.expected) != seen.end();
        },
        30s);
    EXPECT_TRUE(landed) << "the X client read:\n" << join(client.process().lines());
    // With the pointer or the keys in an unknown state, later rows would fail for no reason of
    // their own.
    if (!landed) break;
  }
  // The session has no frame limit, so SIGINT is what ends it, and the companion must still exit
  // with 0.
  session->closeInput();
  session->signal(SIGINT);
  EXPECT_EQ(session->wait(30s), 0);
  keep("phone session", *session);
}

TEST_F(EndToEndTest, SetFrameRateKeepsTheVideoComing) {
  XClientProcess client(20);
  ASSERT_TRUE(client.ready());
  ASSERT_NO_FATAL_FAILURE(pairedHostAndPhone());
  // Each rate restarts the capture; the session must go on delivering frames after both.
  auto session = phone_->connect({"--fps", "60", "--frames", "30", "--input", "-"});
  // Sent while the session may still be connecting. The companion leaves only after 30 frames, so
  // a capture that stopped at the change of rate would run into the 120 s bound below.
  session->write(R"({"setFrameRate":{"_0":14}})"
                 "\n");
  session->closeInput();
  EXPECT_EQ(session->wait(120s), 0) << session->output();
  auto ended = session->waitForEvent("ended", 0s);
  ASSERT_TRUE(ended) << session->output();
  EXPECT_EQ(ended->value("reason", ""), "userEnded");
  // The default is the opposite of what is expected, so a missing field fails too. Reaching the
  // frame count is the phone's own ending, hence "userEnded" and not by the host.
  EXPECT_FALSE(ended->value("byHost", true));
  keep("phone session", *session);
}

TEST_F(EndToEndTest, SelectDisplaySwitchesBetweenRandRMonitorsAndMapsThePointerOntoTheNewOne) {
  // The monitor below is made over this connection, so the inner block has to end, and the monitor
  // with it, before the connection is closed.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  {
    // The top right quadrant, which the client paints green, as a monitor of its own beside the
    // server's whole-screen one. Without a primary monitor the host may start on either.
    ScopedMonitor second(display, "OMBREL-E2E-SECOND", 960, 0, 960, 540, false);
    XClientProcess client(33);
    ASSERT_TRUE(client.ready());
    ASSERT_NO_FATAL_FAILURE(pairedHostAndPhone());
    const auto png = folder_ / "other.png";
    auto session = connectedSession({"--save", png.string()});
    auto hello = session->waitForEvent("hello", 0s);
    ASSERT_TRUE(hello);
    auto displays = hello->value("displays", Json::array());
    ASSERT_EQ(displays.size(), 2u) << hello->dump();
    const auto shown = hello->value("displayId", 0u);
    // Takes whichever monitor isn't being shown, so the test makes a real switch wherever the host
    // began.
    const auto& other = displays[0].value("id", 0u) == shown ? displays[1] : displays[0];
    const auto otherId = other.value("id", 0u);
    ASSERT_NE(otherId, shown) << hello->dump();
    const bool toQuadrant = other.value("width", 0) == 960;
    struct Target {
      int width, height, originX, originY;
      std::uint32_t colourAtQuarter;
    };
    // The colour is the one a quarter into the monitor: (240, 135) of the quadrant lies wholly in
    // green, while (480, 270) of the full screen lies in the red quarter.
    const Target target =
        toQuadrant ? Target{960, 540, 960, 0, 0x00FF00} : Target{1920, 1080, 0, 0, 0xFF0000};
    ASSERT_EQ(other.value("width", 0), target.width) << hello->dump();

    // Both waits below search from here. That skips the first monitor's "video" event and lets
    // displayChanged and the new size arrive in either order.
    const auto before = session->lines().size();
    session->write(R"({"selectDisplay":{"_0":)" + std::to_string(otherId) + "}}\n");
    auto changed = session->waitForEvent("displayChanged", 30s, before);
    ASSERT_TRUE(changed) << session->output();
    EXPECT_EQ(changed->value("displayId", 0u), otherId);
    auto resized = session->waitForLine(
        [&](const std::string& line) {
          auto json = parseLine(line);
          return json && json->value("event", "") == "video" &&
                 json->value("width", 0) == target.width &&
                 json->value("height", 0) == target.height;
        },
        30s, before);
    EXPECT_TRUE(resized) << "no frame of the other monitor's size:\n" << session->output();

    const auto from = client.process().lines().size();
    session->write(R"({"moveTo":{"x":0.5,"y":0.25}})"
                   "\n");
    // In screen coordinates, the monitor's origin plus the position within it. The quadrant gives
    // 960 + 480 = 1440 and 0 + 135 = 135, the full screen 960 and 270, so a move mapped onto the
    // wrong monitor can't match.
    const auto expected = std::to_string(target.originX + target.width / 2) + " " +
                          std::to_string(target.originY + target.height / 4);
    EXPECT_TRUE(eventually([&] {
      auto seen = client.linesStarting("motion ", from);
      return std::find(seen.begin(), seen.end(), expected) != seen.end();
    })) << "expected motion to "
        << expected << ":\n"
        << client.process().output();
    session->closeInput();
    session->signal(SIGINT);
    EXPECT_EQ(session->wait(30s), 0);
    keep("phone session", *session);
    // Read after the companion has exited, so the file is complete. Its size shows that the saved
    // frame came from the second choice.
    auto picture = readPNG(png);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, target.width);
    EXPECT_EQ(picture->height, target.height);
    const int x = target.width / 4, y = target.height / 4;
    EXPECT_TRUE(near(picture->at(x, y), target.colourAtQuarter)) << std::hex << picture->at(x, y);
  }
  XCloseDisplay(display);
}

TEST_F(EndToEndTest, LockAndUnlockReachTheCompanion) {
  ::ombrel::testing::TestScreenSaver screenSaver(::ombrel::testing::TestScreenSaver::gnome());
  XClientProcess client(33);
  ASSERT_TRUE(client.ready());
  ASSERT_NO_FATAL_FAILURE(pairedHostAndPhone());
  auto session = connectedSession();
  // Unlock follows lock within one session. Counting lines before each signal keeps the first
  // "locked" event from answering the second wait, and the default of !locked makes a missing
  // field fail.
  for (bool locked : {true, false}) {
    const auto from = session->lines().size();
    screenSaver.emitActiveChanged(locked);
    auto event = session->waitForEvent("locked", 30s, from);
    ASSERT_TRUE(event) << session->output();
    EXPECT_EQ(event->value("locked", !locked), locked);
  }
  session->closeInput();
  session->signal(SIGINT);
  EXPECT_EQ(session->wait(30s), 0);
  keep("phone session", *session);
}

TEST_F(EndToEndTest, HotKeyPausesTheHostAndEndsTheSessionAsUserEnded) {
  XClientProcess client(33);
  ASSERT_TRUE(client.ready());
  ASSERT_NO_FATAL_FAILURE(pairedHostAndPhone());
  auto session = connectedSession();

  Display* keyboard = XOpenDisplay(nullptr);
  ASSERT_TRUE(keyboard);
  // The modifiers go down before the letter, which makes the last press complete the chord.
  // Releasing in reverse order lets the letter up first and leaves no key held on the shared X
  // server.
  const KeySym chord[] = {XK_Control_L, XK_Alt_L, XK_Super_L, XK_l};
  for (KeySym key : chord) {
    XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, key), True, CurrentTime);
  }
  for (auto it = std::rbegin(chord); it != std::rend(chord); ++it) {
    XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, *it), False, CurrentTime);
  }
  // Xlib buffers requests; this sends them and waits until the server has handled them.
  XSync(keyboard, False);
  XCloseDisplay(keyboard);

  // Neither the input is closed nor a signal sent here, so the companion can exit only because the
  // host ended the session.
  EXPECT_EQ(session->wait(60s), 0) << session->output();
  keep("phone session", *session);
  auto ended = session->waitForEvent("ended", 0s);
  ASSERT_TRUE(ended) << session->output();
  EXPECT_EQ(ended->value("reason", ""), "userEnded");
  // The phone reports "userEnded" for its own endings too; this flag tells the two apart.
  EXPECT_TRUE(ended->value("byHost", false));
  EXPECT_TRUE(host_->status().value("paused", false));
}

// Ways the host's side ends a running session, and the reason the phone hears.
struct EndingCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table can't capture and get the host and the
  // paired phone's id as arguments.
  void (*act)(HostProcess& host, const std::string& phoneId);
  const char* reason;
};

void PrintTo(const EndingCase& row, std::ostream* out) {
  *out << row.name;
}

class SessionEndTest : public EndToEndTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(SessionEndTest, ThePhoneHearsWhyTheHostEndedTheSession) {
  const auto& row = GetParam();
  XClientProcess client(33);
  ASSERT_TRUE(client.ready());
  ASSERT_NO_FATAL_FAILURE(pairedHostAndPhone());
  auto session = connectedSession();
  row.act(*host_, phoneId_);
  // The exit status is left unchecked, as the cases differ in how they end; the "ended" event is
  // what counts.
  session->wait(60s);
  keep("phone session", *session);
  auto ended = session->waitForEvent("ended", 0s);
  ASSERT_TRUE(ended) << session->output();
  EXPECT_EQ(ended->value("reason", ""), row.reason);
  EXPECT_TRUE(ended->value("byHost", false));
}

// Removing the phone or disconnecting it is reported as "userEnded", while signing out or
// terminating the host is "hostQuit". The SIGTERM case also requires the host to exit with 0.
INSTANTIATE_TEST_SUITE_P(
    Causes, SessionEndTest,
    ::testing::Values(EndingCase{"RemovedThroughCtl",
                                 [](HostProcess& host, const std::string& phoneId) {
                                   EXPECT_EQ(host.ctl({"remove", phoneId}).status, 0);
                                 },
                                 "userEnded"},
                      EndingCase{"DisconnectedThroughCtl",
                                 [](HostProcess& host, const std::string&) {
                                   EXPECT_EQ(host.ctl({"disconnect"}).status, 0);
                                 },
                                 "userEnded"},
                      EndingCase{"SignedOutThroughCtl",
                                 [](HostProcess& host, const std::string&) {
                                   EXPECT_EQ(host.ctl({"sign-out"}).status, 0);
                                 },
                                 "hostQuit"},
                      EndingCase{"HostTerminated",
                                 [](HostProcess& host, const std::string&) {
                                   host.process().signal(SIGTERM);
                                   EXPECT_EQ(host.process().wait(60s), 0);
                                 },
                                 "hostQuit"}),
    [](const auto& info) { return std::string(info.param.name); });

// The phone cannot hear "hostQuit" here: the cloud refuses to relay for a device it signed out, and
// webrtcbin closes its side without telling the peer. What shows from outside is the host's.
TEST_F(EndToEndTest, ServerSigningTheHostOutEndsItsSessionAndLeavesItSignedOut) {
  XClientProcess client(33);
  ASSERT_TRUE(client.ready());
  ASSERT_NO_FATAL_FAILURE(pairedHostAndPhone());
  auto session = connectedSession();
  // The phone's first frame doesn't prove that the host already reports the session. Without this
  // wait, the null "connected" checked below could be the state from before it began.
  ASSERT_TRUE(eventually([&] { return !host_->status().value("connected", Json()).is_null(); }));
  ASSERT_TRUE(cloud().control("close?deviceId=" + host_->deviceId() + "&code=4401"));
  // Both values come from one status answer, so they have to hold at the same moment.
  EXPECT_TRUE(eventually([&] {
    auto status = host_->status();
    return status.value("phase", "") == "signedOut" && status.value("connected", Json()).is_null();
  })) << host_->status().dump();
  keep("phone session", *session);
}

TEST_F(EndToEndTest, HostAndPhoneComeBackAfterTheCloudRestartsAndANewSessionWorks) {
  // A cloud of its own, whose database outlives it.
  const auto data = folder_ / "cloud-data";
  CloudProcess::Options options;
  options.dataFolder = data;
  ownCloud_ = CloudProcess::start(options);
  const auto url = ownCloud_->url();
  // The text after the last colon, so a URL ending in ":8080" gives "8080". The restarted cloud
  // must listen there again, since the host and the phone keep the URL they were given.
  const auto port = url.substr(url.rfind(':') + 1);
  XClientProcess client(33);
  ASSERT_TRUE(client.ready());
  ASSERT_NO_FATAL_FAILURE(pairedHostAndPhone());

  ::kill(ownCloud_->pid(), SIGKILL);
  ownCloud_.reset();
  // Waiting for the loss first matters: otherwise the wait for "online" further down could be met
  // by the old state, before the host has reconnected at all.
  EXPECT_TRUE(eventually([&] { return host_->status().value("signalingState", "") != "online"; }))
      << "the host did not notice that the cloud went away";
  options.extraArguments = {"--listen", "127.0.0.1:" + port};
  ownCloud_ = CloudProcess::start(options);
  ASSERT_EQ(ownCloud_->url(), url);

  EXPECT_TRUE(host_->waitForSignaling("online", 90s)) << host_->status().dump();
  // Each try runs the companion anew, and succeeds once the restarted cloud tells the phone that
  // its host is online.
  EXPECT_TRUE(eventually(
      [&] {
        auto hosts = phone_->run({"hosts", "--json"});
        for (const auto& line : hosts.lines) {
          if (eventOf(line) == "host" && parseLine(line)->value("online", false)) return true;
        }
        return false;
      },
      90s));
  const auto png = folder_ / "after.png";
  // No new pairing is made, so this session rests on what the host, the phone and the cloud's data
  // folder kept over the restart.
  auto session = phone_->connect({"--frames", "1", "--save", png.string()});
  session->closeInput();
  EXPECT_EQ(session->wait(90s), 0) << session->output();
  keep("phone session after the restart", *session);
  EXPECT_TRUE(session->waitForEvent("video", 0s));
}

}  // namespace
}  // namespace ombrel::test
