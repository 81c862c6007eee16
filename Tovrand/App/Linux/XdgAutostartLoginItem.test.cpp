/*
 * Tests the autostart login item against real files in a fresh temporary folder that stands in for
 * the user's configuration folder. The fixture creates and removes that folder; the tests write
 * entries by hand to check how they are read, or let setEnabled write them and inspect the result.
 * Further tests cover Exec quoting, failures to write, and the choice of folder from the
 * environment, which needs no fixture but changes variables of the whole process.
 */
#include "Tovrand/App/Linux/XdgAutostartLoginItem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ombrel {
namespace {

class XdgAutostartLoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in this string, so configHome_ can only be set from it afterwards.
    std::string pattern = std::filesystem::temp_directory_path() / "autostart-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    configHome_ = pattern;
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing, so a failed cleanup
    // does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(configHome_, ignored);
  }

  std::string read(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::filesystem::path configHome_;
};

TEST_F(XdgAutostartLoginItemTest, EnabledWhileTheEntryExistsAndIsNotHidden) {
  const std::pair<std::string, bool> cases[] = {
      {"[Desktop Entry]\nExec=ombrel\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true \n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\n# Hidden=true\n", true},
      {"[Desktop Action x]\nHidden=true\n", true},
      {"", true},
  };
  XdgAutostartLoginItem item(configHome_, {"ombrel"});
  // Neither the file nor its folder exists yet, and that reads as off.
  EXPECT_FALSE(item.isEnabled());
  // An ofstream does not create folders, so without this line the cases below would write nothing.
  std::filesystem::create_directories(item.entryPath().parent_path());
  for (const auto& [text, enabled] : cases) {
    // Opening truncates the file, so each case replaces the one before, and the temporary stream
    // is closed before isEnabled reads.
    std::ofstream(item.entryPath()) << text;
    EXPECT_EQ(item.isEnabled(), enabled) << text;
  }
}

TEST_F(XdgAutostartLoginItemTest, EnablingWritesAnEntryThatRunsThisProgramAndDisablingRemovesIt) {
  XdgAutostartLoginItem item(configHome_, {"/opt/my apps/ombrel", "--headless"});
  ASSERT_TRUE(item.setEnabled(true).has_value());
  EXPECT_TRUE(item.isEnabled());
  EXPECT_EQ(item.entryPath(), configHome_ / "autostart" / "ombrel.desktop");
  const auto text = read(item.entryPath());
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  // The space puts quotes around the first argument only, and the newlines in the searched text
  // pin down the whole Exec line.
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/ombrel\" --headless\n"), std::string::npos) << text;
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(item.entryPath().parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  // Enabling again replaces a hidden entry.
  std::ofstream(item.entryPath()) << "[Desktop Entry]\nHidden=true\n";
  ASSERT_TRUE(item.setEnabled(true).has_value());
  EXPECT_TRUE(item.isEnabled());

  ASSERT_TRUE(item.setEnabled(false).has_value());
  EXPECT_FALSE(item.isEnabled());
  EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
  // The entry is already gone, so this call takes the path where unlink finds no file.
  EXPECT_TRUE(item.setEnabled(false).has_value()) << "disabling what is off is no error";
}

TEST_F(XdgAutostartLoginItemTest, ExecQuotesWhatTheDesktopWouldSplitOrExpand) {
  // The expected texts show both rounds of escaping. The single backslash in back\slash becomes
  // two inside the quotes and four as a string value, which takes eight in the C++ literal.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/ombrel", "/usr/bin/ombrel"},
      {"/home/a b/ombrel", "\"/home/a b/ombrel\""},
      {"/x/100%/ombrel", "/x/100%%/ombrel"},
      {"/x/$HOME/ombrel", "\"/x/\\\\$HOME/ombrel\""},
      {"/x/\"q\"/ombrel", "\"/x/\\\\\"q\\\\\"/ombrel\""},
      {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
  };
  for (const auto& [program, exec] : cases) {
    XdgAutostartLoginItem item(configHome_, {program});
    EXPECT_NE(item.entryText().find("\nExec=" + exec + "\n"), std::string::npos)
        << program << "\n"
        << item.entryText();
  }
}

TEST_F(XdgAutostartLoginItemTest, AnUnwritableFolderFailsWithWhatFailedAndStaysOff) {
  // A file where the folder should be stops root as well as anyone.
  XdgAutostartLoginItem item(configHome_, {"/opt/ombrel/bin/ombrel"});
  std::ofstream(configHome_ / "autostart") << "not a folder";
  // Creating the folder fails here, before a temporary file is made, and the message must name
  // that folder.
  auto result = item.setEnabled(true);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().description.find((configHome_ / "autostart").native()),
            std::string::npos)
      << result.error().description;
  EXPECT_FALSE(item.isEnabled());

  // Root is not held back by permission bits, so this half would not fail for it and is skipped.
  if (::geteuid() != 0) {
    std::filesystem::remove(configHome_ / "autostart");
    std::filesystem::create_directory(configHome_ / "autostart");
    ::chmod((configHome_ / "autostart").c_str(), 0500);
    // The folder exists this time, so creating it succeeds and the failure comes from making the
    // temporary file inside it.
    auto denied = item.setEnabled(true);
    ::chmod((configHome_ / "autostart").c_str(), 0700);
    // The mode is put back before this check, because a failed ASSERT leaves the test at once.
    ASSERT_FALSE(denied.has_value());
    EXPECT_NE(denied.error().description.find("Permission denied"), std::string::npos);
    EXPECT_FALSE(item.isEnabled());
  }
}

TEST(XdgAutostartConfigHome, FollowsXdgConfigHomeElseHome) {
  const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
  const char* savedHome = std::getenv("HOME");
  // The values are copied because setenv may invalidate what getenv returned; the old pointers are
  // later only compared with null.
  std::string config = savedConfig ? savedConfig : "";
  std::string home = savedHome ? savedHome : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(XdgAutostartLoginItem::defaultConfigHome(), "/cfg");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative value is ignored as if it were unset, so the result comes from HOME.
  EXPECT_EQ(XdgAutostartLoginItem::defaultConfigHome(), "/home/someone/.config");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(XdgAutostartLoginItem::defaultConfigHome(), "/home/someone/.config");
  // A variable that was unset before is unset again, not left as an empty string, so later tests
  // in this process see the same environment.
  savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
  savedConfig ? ::setenv("XDG_CONFIG_HOME", config.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace ombrel
