// Remote input through mutter's RemoteDesktop on the real headless compositor, posted by the
// input injector into the running capture's session and read back by a Wayland client.
#include "Tovrand/Input/Linux/MutterEventPoster.h"

#include <gtest/gtest.h>

#include <thread>

#include "Tovrand/Capture/Linux/MutterScreenCast.h"
#include "Tovrand/Displays/Linux/MutterDisplayList.h"
#include "Tovrand/Input/InputInjector.h"
#include "TovrandKit/Input/MacKey.h"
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
    // The session's devices take a moment to come up after it starts; a move shows they have.
    for (int i = 0; i < 50 && !client->waitFor("enter ", 0, 0s); ++i) {
      handle(RemoteInput::MoveTo{0.5, 0.5});
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(client->waitFor("enter ")) << client->output();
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

  // In every remote-desktop session after the compositor's first, mutter 43 (headless here)
  // overshoots a long absolute move along its path, by a tenth or a fifth; the same move again
  // from there lands closer each time. The phone sends its moves in a stream, so the pointer
  // settles where the finger is; the test sends the one move until it lands, which shows the
  // mapping onto the stream's pixels is exact.
  void moveUntilThere(double x, double y, const std::string& line) {
    for (int i = 0; i < 8; ++i) {
      const auto before = client->lineCount();
      handle(RemoteInput::MoveTo{x, y});
      if (client->waitFor(line, before, 1s)) return;
    }
    ADD_FAILURE() << "the pointer never reached " << line << "\n" << client->output();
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
  moveUntilThere(0.25, 0.75, "motion 480 810");
  handle(RemoteInput::Click{MouseButton::left, 1});
  EXPECT_TRUE(client->waitFor("button 272 1", from)) << client->output();
  EXPECT_TRUE(client->waitFor("button 272 0", from)) << client->output();
  handle(RemoteInput::Click{MouseButton::right, 1});
  EXPECT_TRUE(client->waitFor("button 273 1", from)) << client->output();
  EXPECT_TRUE(client->waitFor("button 273 0", from)) << client->output();
  // Past the display's edge the pointer stops at it.
  moveUntilThere(1.5, -0.5, "motion 1919 0");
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
// characters the keymap lacks are lost, and the rest of the text still arrives in order.
TEST_F(MutterInputTest, CharactersTheKeymapLacksAreLeftOutOfTheText) {
  handle(RemoteInput::Text{"wörld 日本 ok"});
  EXPECT_EQ(typed("wrld  ok"), "wrld  ok") << client->output();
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
