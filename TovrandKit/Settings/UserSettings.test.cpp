/*
 * Runs the settings store against real files in a temporary folder of its own for each test.
 * Stored text goes in through writeFile, and changes are checked by reading the file again with a
 * second store or by looking at its mode and contents.
 */
#include "TovrandKit/Settings/UserSettings.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "TovrandKit/Testing/ScopedEnvironment.h"

namespace ombrel {
namespace {

class UserSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's
    // folder.
    folder_ = std::filesystem::temp_directory_path() /
              ("ombrel-settings-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers but creates nothing, so a test can begin without the folder and see the
    // store make it.
    std::filesystem::remove_all(folder_);
    path_ = folder_ / "Ombrel" / "settings.json";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void writeFile(const std::string& text) {
    std::filesystem::create_directories(path_.parent_path());
    std::ofstream(path_) << text;
  }

  std::filesystem::path folder_;
  std::filesystem::path path_;
};

TEST_F(UserSettingsTest, AMissingFileGivesTheDefaults) {
  UserSettings settings(path_);
  EXPECT_FALSE(settings.paused());
  EXPECT_TRUE(settings.stayAwake());
  EXPECT_EQ(settings.serverURL(), std::nullopt);
}

TEST_F(UserSettingsTest, ValuesOfTheWrongTypeReadAsTheDefaults) {
  // Types are not converted: "yes" is not true and 0 is not false, so stayAwake remains at its
  // default of true.
  writeFile(R"({"paused":"yes","stayAwake":0,"serverURL":42})");
  UserSettings settings(path_);
  EXPECT_FALSE(settings.paused());
  EXPECT_TRUE(settings.stayAwake());
  EXPECT_EQ(settings.serverURL(), std::nullopt);
}

TEST_F(UserSettingsTest, AMalformedFileReadsAsNoSettings) {
  // A cut-off object, an array, an empty file and a bare null: valid JSON is not enough, the top
  // level must be an object.
  for (const char* text : {"{", "[true]", "", "null"}) {
    SCOPED_TRACE(text);
    writeFile(text);
    UserSettings settings(path_);
    EXPECT_FALSE(settings.paused());
    EXPECT_TRUE(settings.stayAwake());
  }
}

TEST_F(UserSettingsTest, ChangesAreWrittenPrivatelyAndReadBackKeepingUnknownKeys) {
  writeFile(R"({"serverURL":" http://127.0.0.1:1 ","somethingElse":[1,2]})");
  {
    UserSettings settings(path_);
    // The spaces around the URL come back as stored; this layer does not trim.
    EXPECT_EQ(settings.serverURL(), " http://127.0.0.1:1 ");
    ASSERT_TRUE(settings.setPaused(true));
    ASSERT_TRUE(settings.setStayAwake(false));
  }
  // A new store has only the file to go by, so these values prove what was written.
  UserSettings again(path_);
  EXPECT_TRUE(again.paused());
  EXPECT_FALSE(again.stayAwake());
  EXPECT_EQ(again.serverURL(), " http://127.0.0.1:1 ");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path_);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The unknown key has survived two full rewrites.
  EXPECT_NE(text.find("somethingElse"), std::string::npos);
  // No temporary file is left behind.
  std::size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(path_.parent_path())) {
    (void)entry;
    ++files;
  }
  // Each of the two changes made a temporary file and renamed it over the target, which leaves one
  // name.
  EXPECT_EQ(files, 1u);
}

TEST_F(UserSettingsTest, TheFolderIsCreatedOwnerOnlyAndRemovingAKeyRestoresItsDefault) {
  UserSettings settings(path_);
  // writeFile is not used here, because it would create the folder first, with default
  // permissions, and the store would leave those alone.
  ASSERT_TRUE(settings.setStayAwake(false));
  struct stat st {};
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(settings.remove(UserSettings::kStayAwake));
  // A fresh store reads true, the default, so the stored false is gone from the file and not just
  // from memory.
  EXPECT_TRUE(UserSettings(path_).stayAwake());
}

TEST_F(UserSettingsTest, TheDefaultPathFollowsXdgConfigHome) {
  ScopedEnvironment environment;
  environment.set("XDG_CONFIG_HOME", "/tmp/somewhere");
  EXPECT_EQ(UserSettings::defaultPath(), "/tmp/somewhere/Ombrel/settings.json");
}

}  // namespace
}  // namespace ombrel
