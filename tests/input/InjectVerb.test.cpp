/*
 * Runs the tool's `inject` verb as a real process on the test display and checks what reaches a
 * recording window, along with the exit status and the error text. InjectVerbTest::inject writes
 * the documents to a file, runs the tool through the shell with its streams redirected, and keeps
 * the window reading until the tool ends. The tests then compare the returned ToolRun and the
 * recorder's events, which pile up over all runs of one test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "Tovrand/Input/Linux/X11RecordingWindow.h"
#include "TovrandKit/Testing/RequiredServices.h"

namespace ombrel {
namespace {

using Recorder = testing::X11RecordingWindow;
using Kind = Recorder::Kind;

struct ToolRun {
  // Stays -1 when the tool didn't exit by itself, for instance when a signal killed it.
  int status = -1;
  std::string out;
  std::string err;
};

// A file that can't be opened reads as empty text.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class InjectVerbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_DISPLAY();
    recorder = std::make_unique<Recorder>();
    ASSERT_TRUE(recorder->isOpen());
    // The process id keeps test binaries that run side by side out of each other's files.
    folder =
        std::filesystem::temp_directory_path() / ("ombrel-inject-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    // The folder is still unnamed when SetUp stopped early, for example because the window didn't
    // open.
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  // The arguments go to the shell unquoted, so "--display main" reaches the tool as two words.
  ToolRun inject(const std::string& input, const std::string& arguments = {}) {
    { std::ofstream(folder / "in") << input; }
    const std::string command = std::string(OMBREL_TOOL_PATH) + " inject " + arguments + " < " +
                                (folder / "in").string() + " > " + (folder / "out").string() +
                                " 2> " + (folder / "err").string();
    // The window reads while the tool runs, as a live client does: typed characters are looked up
    // in the keymap of the moment, before the tool gives its temporary keys back.
    auto finished = std::async(std::launch::async, [&] { return std::system(command.c_str()); });
    while (finished.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // The condition never holds, so this simply lets the window handle events for 10 ms before
      // the tool is checked again.
      recorder->waitFor([](const auto&) { return false; }, std::chrono::milliseconds(10));
    }
    ToolRun run;
    const int status = finished.get();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(folder / "out");
    run.err = slurp(folder / "err");
    recorder->sync(nullptr);
    return run;
  }

  std::unique_ptr<Recorder> recorder;
  std::filesystem::path folder;
};

TEST_F(InjectVerbTest, PostsEachDocumentAndReportsOnlyTheRejectedOnes) {
  const auto run = inject(
      "{\"moveTo\":{\"x\":0.5,\"y\":0.25}}\n"
      "\n"
      "{\"click\":{\"_0\":\"left\",\"count\":2}}\n"
      "{\"key\":{\"code\":70000,\"down\":true}}\n"
      "not json\r\n"
      "{\"text\":{\"_0\":\"h\\u00e9 \\ud83d\\ude00\"}}\n"
      "{\"keyPress\":{\"code\":0,\"modifiers\":8}}\n"
      "{\"scroll\":{\"dx\":0,\"dy\":-80}}\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  std::istringstream lines(run.err);
  std::string line;
  std::vector<std::string> reported;
  while (std::getline(lines, line)) reported.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(reported, (std::vector<std::string>{"line 4", "line 5"}));

  auto presses = recorder->only(Kind::buttonPress);
  // Two presses come from the double click and two from the scroll by -80, as button 5, X's wheel
  // down. The click lands at 0.5 * 1920 = 960 and 0.25 * 1080 = 270.
  ASSERT_EQ(presses.size(), 4u);
  EXPECT_EQ(std::make_pair(presses[0].x, presses[0].y), std::make_pair(960, 270));
  EXPECT_EQ(presses[1].clickCount, 2);
  EXPECT_EQ(presses[2].button, 5u);
  EXPECT_EQ(presses[3].button, 5u);
  // The surrogate pair has to arrive as one character. The final "A" comes from the keyPress
  // document, not from the text.
  EXPECT_EQ(recorder->typedText(), "hé 😀A");
  EXPECT_EQ(recorder->keysDown(), std::vector<unsigned>{});
}

// The input holds no release at all, so the ones seen here come from the tool itself at the end of
// its input.
TEST_F(InjectVerbTest, HeldKeysAndButtonsAreReleasedWhenTheInputEnds) {
  const auto run = inject(
      "{\"button\":{\"_0\":\"right\",\"down\":true}}\n"
      "{\"key\":{\"code\":56,\"down\":true}}\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(recorder->only(Kind::buttonRelease).size(), 1u);
  EXPECT_EQ(recorder->pointerButtonMask(), 0u);
  EXPECT_EQ(recorder->keysDown(), std::vector<unsigned>{});
}

TEST_F(InjectVerbTest, SelectDisplayAndTheDisplayOptionChooseWhereMovesLand) {
  // An unknown display falls back to the main one.
  auto run = inject("{\"moveTo\":{\"x\":1,\"y\":1}}\n", "--display 4000000000");
  EXPECT_EQ(run.status, 0);
  // A position of 1 means the last pixel, 1919 and not 1920. It also leaves the pointer in the far
  // corner, so the 0, 0 checked next proves that the second run moved it.
  EXPECT_EQ(recorder->pointer(), std::make_pair(1919, 1079));
  run = inject("{\"selectDisplay\":{\"_0\":77}}\n{\"moveTo\":{\"x\":0,\"y\":0}}\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(recorder->pointer(), std::make_pair(0, 0));
}

TEST_F(InjectVerbTest, RefusesADisplayIdThatIsNotANumber) {
  // The input is empty, so the failure can come only from the option, which the message has to
  // name.
  const auto run = inject("", "--display main");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("--display"), std::string::npos);
}

}  // namespace
}  // namespace ombrel
