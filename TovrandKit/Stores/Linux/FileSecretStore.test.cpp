/*
 * Exercises FileSecretStore on a real temporary folder, mostly through KeychainItem, as a caller
 * would use it. The fixture holds two items in one store, so a test can damage or replace the file
 * of one and check what happens to it or to the other. fileFor gives the tests the path they need
 * to tamper with a file behind the store's back. The last test leaves the fixture aside and checks
 * how the default folder follows the environment.
 */
#include "TovrandKit/Stores/Linux/FileSecretStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "TovrandKit/Stores/KeychainItem.h"
#include "TovrandKit/Stores/Linux/TemporaryFolder.h"
#include "TovrandKit/Testing/ScopedEnvironment.h"

namespace ombrel {
namespace {

// lstat looks at the entry itself, so a symbolic link would show its own mode and not its
// target's. The mask keeps the permission bits with setuid, setgid and sticky, and drops the file
// type.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void writeText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class FileSecretStoreTest : public ::testing::Test {
 protected:
  // The order of these members matters: each initializer uses the ones above it, and destruction
  // runs in reverse, so the temporary folder outlives the store and the items.
  TemporaryFolder temp_;
  std::filesystem::path folder_ = temp_.path() / "data" / "Ombrel" / "keychain";
  std::shared_ptr<FileSecretStore> store_ = std::make_shared<FileSecretStore>(folder_);
  KeychainItem item_{"com.ombrel.tokens", "default", store_};
  KeychainItem other_{"com.ombrel.identity", "default", store_};
};

// The read must succeed with the whole path missing, and must leave it missing: creating folders
// is the job of write alone.
TEST_F(FileSecretStoreTest, ReadingCreatesNothing) {
  ASSERT_TRUE(item_.read());
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "data"));
}

TEST_F(FileSecretStoreTest, FolderIsPrivateAndFilesAreOwnerOnly) {
  ::umask(022);
  ASSERT_TRUE(item_.write(toBytes("secret")));
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(store_->fileFor("com.ombrel.tokens", "default")), 0600u);
}

// mkdir reports EEXIST here, so the mode argument has no effect and makeFolder has to find 0755
// and call chmod.
TEST_F(FileSecretStoreTest, AnExistingFolderWithLooserModeIsTightened) {
  std::filesystem::create_directories(folder_);
  ::chmod(folder_.c_str(), 0755);
  ASSERT_TRUE(item_.write(toBytes("secret")));
  EXPECT_EQ(modeOf(folder_), 0700u);
}

TEST_F(FileSecretStoreTest, ReplacementLeavesNoTemporaryFilesAndKeepsMode) {
  auto file = store_->fileFor("com.ombrel.tokens", "default");
  ASSERT_TRUE(item_.write(toBytes("one")));
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(item_.write(toBytes("two")));
  // The mode comes from the freshly created temporary file, so the 0644 set on the old file does
  // not carry over.
  EXPECT_EQ(modeOf(file), 0600u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    names.push_back(entry.path().filename().string());
  }
  // A leftover temporary file would show up as a second name, since the store creates it in this
  // same folder.
  EXPECT_EQ(names, std::vector<std::string>{file.filename().string()});
}

TEST_F(FileSecretStoreTest, ReplacementIsANewFileNotAnOverwrite) {
  // A reader holding the old file keeps seeing complete old contents.
  ASSERT_TRUE(item_.write(toBytes("old value")));
  auto file = store_->fileFor("com.ombrel.tokens", "default");
  // Opened before the second write. The rename only takes the name away from the old file, so this
  // stream stays attached to the old contents.
  std::ifstream held(file, std::ios::binary);
  ASSERT_TRUE(item_.write(toBytes("new value")));
  std::string oldText((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
  EXPECT_NE(oldText.find("service"), std::string::npos);
  EXPECT_EQ(**item_.read(), toBytes("new value"));
}

// Four writers replace one item 50 times each while a reader keeps checking that it sees one of
// the four values whole.
TEST_F(FileSecretStoreTest, ConcurrentWritersLeaveOneCompleteValue) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 50;
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  std::vector<Bytes> values;
  // Each value has its own length and letter: 1000 times 'a', 1777 times 'b', 2554 times 'c' and
  // 3331 times 'd'. A cut or mixed result therefore equals none of them.
  for (int w = 0; w < kWriters; ++w)
    values.push_back(Bytes(1000 + w * 777, static_cast<std::uint8_t>('a' + w)));
  // Written before the reader starts, because the reader counts a missing item as a bad read.
  ASSERT_TRUE(item_.write(values[0]));

  std::thread reader([&] {
    // Its own store instance, as another process would have.
    KeychainItem mine("com.ombrel.tokens", "default", std::make_shared<FileSecretStore>(folder_));
    while (!stop) {
      auto read = mine.read();
      if (!read || !*read || std::find(values.begin(), values.end(), **read) == values.end()) {
        ++badReads;
      }
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failedWrites{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      KeychainItem mine("com.ombrel.tokens", "default", std::make_shared<FileSecretStore>(folder_));
      for (int i = 0; i < kRounds; ++i) {
        if (!mine.write(values[static_cast<std::size_t>(w)])) ++failedWrites;
      }
    });
  }
  // The writers are joined before stop is set, so the reader keeps running until the last write is
  // done.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();

  EXPECT_EQ(failedWrites, 0);
  EXPECT_EQ(badReads, 0);
  auto last = item_.read();
  ASSERT_TRUE(last && *last);
  EXPECT_NE(std::find(values.begin(), values.end(), **last), values.end());
  // One entry means the 201 writes left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_),
                          std::filesystem::directory_iterator()),
            1);
}

struct DamagedFile {
  // Becomes part of the test's name, so it must be unique in the list and made of letters, digits
  // or underscores.
  const char* name;
  std::string contents;
};

class DamagedItemFile : public FileSecretStoreTest,
                        public ::testing::WithParamInterface<DamagedFile> {};

// The damage is written straight to the item's path, bypassing the store. The repair works because
// write never looks at the old file: it replaces it whatever it holds.
TEST_P(DamagedItemFile, FailsWithDecodeStatusAndSparesOtherItems) {
  ASSERT_TRUE(other_.write(toBytes("identity")));
  ASSERT_TRUE(item_.write(toBytes("tokens")));
  writeText(store_->fileFor("com.ombrel.tokens", "default"), GetParam().contents);

  auto read = item_.read();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), KeychainError{KeychainError::kDecode});
  EXPECT_EQ(**other_.read(), toBytes("identity"));
  // The next write repairs the item.
  ASSERT_TRUE(item_.write(toBytes("fresh")));
  EXPECT_EQ(**item_.read(), toBytes("fresh"));
}

// The cases stop at different checks in read. Empty, NotJson, Truncated and NotAnObject fail at
// the parse or object check, the two foreign ones at the comparison of names, before their data is
// looked at, and DataMissing and DataNotBase64 at the decoding of the data.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedItemFile,
    ::testing::Values(
        DamagedFile{"Empty", ""}, DamagedFile{"NotJson", "\x01\x02garbage"},
        DamagedFile{"Truncated", R"({"service":"com.ombrel.tokens","account":"default","da)"},
        DamagedFile{"DataNotBase64",
                    R"({"service":"com.ombrel.tokens","account":"default","data":"@@"})"},
        DamagedFile{"DataMissing", R"({"service":"com.ombrel.tokens","account":"default"})"},
        DamagedFile{"ForeignService",
                    R"({"service":"com.ombrel.identity","account":"default","data":"eA=="})"},
        DamagedFile{"ForeignAccount",
                    R"({"service":"com.ombrel.tokens","account":"other","data":"eA=="})"},
        DamagedFile{"NotAnObject", "[1,2,3]"}),
    [](const auto& info) { return std::string(info.param.name); });

// The copy is a well-formed item in every respect, so only the service name inside it gives it
// away.
TEST_F(FileSecretStoreTest, AFileCopiedFromAnotherItemIsRefused) {
  ASSERT_TRUE(other_.write(toBytes("identity")));
  std::filesystem::copy_file(store_->fileFor("com.ombrel.identity", "default"),
                             store_->fileFor("com.ombrel.tokens", "default"));
  auto read = item_.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, KeychainError::kDecode);
}

// Opening with O_NOFOLLOW fails with ELOOP on the link, which fromErrno maps to kDecode.
TEST_F(FileSecretStoreTest, ASymbolicLinkInPlaceOfAnItemIsNotFollowed) {
  ASSERT_TRUE(other_.write(toBytes("identity")));
  std::filesystem::create_symlink(store_->fileFor("com.ombrel.identity", "default"),
                                  store_->fileFor("com.ombrel.tokens", "default"));
  auto read = item_.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, KeychainError::kDecode);
}

// The two statuses come from different steps. Opening a folder for reading succeeds, and the
// regular-file check then gives EINVAL, hence kDecode. The write gets as far as the rename, which
// cannot put a file over a folder, hence kIO.
TEST_F(FileSecretStoreTest, AFolderInPlaceOfAnItemIsAnErrorNotACrash) {
  ASSERT_TRUE(item_.write(toBytes("x")));
  auto file = store_->fileFor("com.ombrel.tokens", "default");
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto read = item_.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, KeychainError::kDecode);
  auto written = item_.write(toBytes("y"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().status, KeychainError::kIO);
}

TEST_F(FileSecretStoreTest, AnOversizedFileIsRefused) {
  ASSERT_TRUE(item_.write(toBytes("x")));
  // 2 MiB against a limit of 1 MiB: the size from fstat is enough to refuse it, before any content
  // is read.
  writeText(store_->fileFor("com.ombrel.tokens", "default"), std::string(2 * 1024 * 1024, ' '));
  auto read = item_.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().status, KeychainError::kDecode);
}

TEST_F(FileSecretStoreTest, WriteFailsWhenTheFolderCannotBeMade) {
  // With "data" a plain file, the parents of the store's folder cannot be created, so the write
  // fails before any item file is attempted.
  writeText(temp_.path() / "data", "a file where a folder belongs");
  auto written = item_.write(toBytes("x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().status, KeychainError::kIO);
}

TEST(FileSecretStoreFolder, DefaultFolderFollowsXdgDataHome) {
  ScopedEnvironment environment;
  environment.set("XDG_DATA_HOME", "/some/where");
  EXPECT_EQ(FileSecretStore::defaultFolder(), std::filesystem::path("/some/where/Ombrel/keychain"));
  // A relative XDG_DATA_HOME counts as unset, so the path is built from HOME.
  environment.set("XDG_DATA_HOME", "relative/ignored").set("HOME", "/home/someone");
  EXPECT_EQ(FileSecretStore::defaultFolder(),
            std::filesystem::path("/home/someone/.local/share/Ombrel/keychain"));
}

}  // namespace
}  // namespace ombrel
