// Remote input through mutter's RemoteDesktop on the real headless compositor, posted by the
// input injector into the running capture's session and read back by a Wayland client.
#include "Tovrand/Input/Linux/MutterEventPoster.h"

#include <gtest/gtest.h>

#include <thread>

#include "Tovrand/Capture/Linux/MutterScreenCast.h"
#include "Tovrand/Displays/Linux/MutterDisplayList.h"
#include "Tovrand/Input/InputInjector.h"
#include "TovrandKit/Input/MacKey.h"
#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandKit/Testing/RequiredServices.h"
#include "tests/wayland/MutterEnvironment.h"
#include "tests/wayland/WaylandClient.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using testing::MutterEnvironment;
using testing::WaylandClient;

class MutterInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_MUTTER();
    client = WaylandClient::start();
    ASSERT_TRUE(client);
    auto displays = capture.shareableDisplays();
    ASSERT_TRUE(displays && !displays->empty());
    displayId = displays->front().id;
    auto made = capture.makeStream(
        displays->front(),
        StreamConfiguration{.width = MutterEnvironment::kWidth,
                            .height = MutterEnvironment::kHeight},
        [](const CapturedFrame&) {}, [] {}, [](const CaptureError&) {});
    ASSERT_TRUE(made);
    stream = std::move(*made);
    ASSERT_TRUE(stream->start());
    auto list = std::make_unique<MutterDisplayList>();
    list->watchChanges();
    injector = std::make_unique<InputInjector>(queue, std::make_unique<MutterEventPoster>(),
                                               std::move(list));
    ASSERT_TRUE(settledAtTheCorner()) << client->output();
    // The headless seat has a keyboard only once the session's first key made mutter's virtual
    // one; clients bind it then, and the focused one gets the keys from there on.
    handle(RemoteInput::Key{MacKey::shift, true});
    handle(RemoteInput::Key{MacKey::shift, false});
    handle(RemoteInput::Click{MouseButton::left, 1});
    ASSERT_TRUE(client->waitFor("focus")) << client->output();
    ASSERT_TRUE(client->waitFor("button 272 0")) << client->output();
    from = client->lineCount();
  }

  void TearDown() override {
    if (injector) injector->releaseAll();
    injector.reset();
    if (stream) stream->stop();
  }

  void handle(const RemoteInput& input) {
    injector->handle(input, displayId);
    queue.runUntilIdle();
  }

  // Moves to the top left corner until the client reads the pointer there. A session's devices
  // take a moment to come up after it starts, and a window that has just appeared grows from
  // half its size about its centre for a quarter of a second (mutter's map effect), so that
  // until then a point away from the centre lands beyond where it is on the finished window.
  // The corner lies on the window only once it is whole.
  [[nodiscard]] bool settledAtTheCorner() {
    for (int i = 0; i < 50; ++i) {
      handle(RemoteInput::MoveTo{0, 0});
      std::this_thread::sleep_for(100ms);
      if (client->pointer() == std::pair{0, 0}) return true;
    }
    return false;
  }

  // One move, and the first pointer reading of the client after it is the expected one.
  void moveOnce(double x, double y, std::pair<int, int> expected) {
    const auto before = client->lineCount();
    handle(RemoteInput::MoveTo{x, y});
    EXPECT_EQ(client->waitForPointer(before), expected) << client->output();
  }

  // The text the client typed from line `from` on, once `expected` is all there.
  std::string typed(const std::string& expected) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      text.clear();
      auto output = client->output();
      std::size_t line = 0;
      std::size_t start = 0;
      while (start < output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        if (line >= from && output.compare(start, 5, "text ") == 0) {
          text += output.substr(start + 5, end - start - 5);
        }
        start = end + 1;
        ++line;
      }
      if (text.size() >= expected.size()) break;
      std::this_thread::sleep_for(50ms);
    }
    return text;
  }

  ManualMainQueue queue;
  MutterScreenCast capture;
  std::unique_ptr<WaylandClient> client;
  std::unique_ptr<DisplayStream> stream;
  std::unique_ptr<InputInjector> injector;
  std::uint32_t displayId = 0;
  std::size_t from = 0;
};

TEST_F(MutterInputTest, PointerMovesAndClicksLandWhereThePhoneSays) {
  moveOnce(0.25, 0.75, {480, 810});
  handle(RemoteInput::Click{MouseButton::left, 1});
  EXPECT_TRUE(client->waitFor("button 272 1", from)) << client->output();
  EXPECT_TRUE(client->waitFor("button 272 0", from)) << client->output();
  handle(RemoteInput::Click{MouseButton::right, 1});
  EXPECT_TRUE(client->waitFor("button 273 1", from)) << client->output();
  EXPECT_TRUE(client->waitFor("button 273 0", from)) << client->output();
  // Past the display's edge the pointer stops at it.
  moveOnce(1.5, -0.5, {1919, 0});
}

// The window stays; the phone connects again: the new session's pointer lands where the phone
// says at its first move, far from where the last session left it.
TEST_F(MutterInputTest, PointerLandsAtItsFirstMoveInTheNextSessionOnTheSameWindow) {
  moveOnce(0.9, 0.9, {1728, 972});
  injector->releaseAll();
  queue.runUntilIdle();
  stream->stop();
  auto displays = capture.shareableDisplays();
  ASSERT_TRUE(displays && !displays->empty());
  auto made = capture.makeStream(
      displays->front(),
      StreamConfiguration{.width = MutterEnvironment::kWidth, .height = MutterEnvironment::kHeight},
      [](const CapturedFrame&) {}, [] {}, [](const CaptureError&) {});
  ASSERT_TRUE(made);
  stream = std::move(*made);
  ASSERT_TRUE(stream->start());
  ASSERT_TRUE(settledAtTheCorner()) << client->output();
  moveOnce(0.75, 0.75, {1440, 810});
  moveOnce(0.1, 0.2, {192, 216});
}

TEST_F(MutterInputTest, ScrollsInDiscreteWheelSteps) {
  // Positive dy scrolls toward the top: a wheel step up, negative on Wayland.
  handle(RemoteInput::Scroll{0, 80});
  EXPECT_TRUE(client->waitFor("axis-discrete 0 -1", from)) << client->output();
  const auto afterUp = client->lineCount();
  handle(RemoteInput::Scroll{0, -40});
  EXPECT_TRUE(client->waitFor("axis-discrete 0 1", afterUp)) << client->output();
}

TEST_F(MutterInputTest, KeysAndTextArriveAsTyped) {
  handle(RemoteInput::Key{MacKey::returnKey, true});
  handle(RemoteInput::Key{MacKey::returnKey, false});
  EXPECT_TRUE(client->waitFor("key 65293 1", from)) << client->output();  // XK_Return
  EXPECT_TRUE(client->waitFor("key 65293 0", from)) << client->output();
  // Shifted characters come out of mutter's keymap by their keysyms alone.
  const std::string text = "Hello, World! #42 (x_y) ~";
  from = client->lineCount();
  handle(RemoteInput::Text{text});
  EXPECT_EQ(typed(text), text) << client->output();
}

// mutter 43 types a keysym only through a key of its keymap and offers no way to bind another:
// characters the keymap lacks are lost, the rest of the text still arrives in order, and the
// host says so once rather than pretending they were typed.
TEST_F(MutterInputTest, CharactersTheKeymapLacksAreLeftOutOfTheTextAndSaidSoOnce) {
  std::vector<std::string> told;
  auto previous = Log::setSink([&](const LogRecord& record) {
    if (record.message.find("keymap") != std::string::npos) told.push_back(record.message);
  });
  handle(RemoteInput::Text{"plain ascii"});
  EXPECT_EQ(typed("plain ascii"), "plain ascii") << client->output();
  EXPECT_TRUE(told.empty());
  from = client->lineCount();
  handle(RemoteInput::Text{"wörld 日本 ok"});
  handle(RemoteInput::Text{"ü"});
  Log::setSink(previous);
  EXPECT_EQ(typed("wrld  ok"), "wrld  ok") << client->output();
  // Once, and without the text: typed text may be a password.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told.front().find("ö"), std::string::npos) << told.front();
}

TEST_F(MutterInputTest, ReleaseAllReleasesWhatThisSessionPressed) {
  handle(RemoteInput::Button{MouseButton::left, true});
  handle(RemoteInput::Key{MacKey::shift, true});
  ASSERT_TRUE(client->waitFor("button 272 1", from)) << client->output();
  ASSERT_TRUE(client->waitFor("key 65505 1", from)) << client->output();  // XK_Shift_L
  injector->releaseAll();
  queue.runUntilIdle();
  EXPECT_TRUE(client->waitFor("button 272 0", from)) << client->output();
  EXPECT_TRUE(client->waitFor("key 65505 0", from)) << client->output();
}

}  // namespace
}  // namespace ombrel
