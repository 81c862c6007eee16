/*
 * Checks that a profile folder keeps its contents from one run to the next and that its files have
 * private modes. A second CompanionProfile on the same path plays the part of a later run, so
 * values it returns must have come from disk. Each test works in its own temporary folder.
 */
#include "TovrandCompanion/Profile/CompanionProfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TovrandKit/Stores/Linux/TemporaryFolder.h"

namespace ombrel::companion {
namespace {

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky, so a directory compares equal to plain 0700. If stat fails, the failure is recorded
  // and the zeroed struct gives 0.
  return info.st_mode & 07777;
}

TEST(CompanionProfile, KeepsOneDeviceAcrossRunsAndAnotherFolderIsAnotherDevice) {
  TemporaryFolder scratch;
  CompanionProfile first(scratch.path() / "a");
  auto identity = first.identity();
  ASSERT_TRUE(identity) << identity.error();
  auto again = CompanionProfile(scratch.path() / "a").identity();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id(), identity->id());
  EXPECT_EQ(again->publicKeyData(), identity->publicKeyData());

  // Only the folder differs from the first profile, so a new id here shows that identity belongs
  // to the folder, not to the user or the machine.
  auto other = CompanionProfile(scratch.path() / "b").identity();
  ASSERT_TRUE(other);
  EXPECT_NE(other->id(), identity->id());
}

TEST(CompanionProfile, KeepsTokensInFilesOnlyThisUserCanRead) {
  TemporaryFolder scratch;
  CompanionProfile profile(scratch.path() / "p");
  Tokens tokens{"access-secret", "refresh-secret", "account", "device",
                WallClock::time_point(std::chrono::seconds(1'900'000'000))};
  profile.tokens()->save(tokens);
  auto loaded = CompanionProfile(scratch.path() / "p").tokens()->load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, tokens);
  EXPECT_EQ(modeOf(scratch.path() / "p"), 0700u);
  EXPECT_EQ(modeOf(scratch.path() / "p" / "keychain"), 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path() / "p" / "keychain")) {
    EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
  }
}

TEST(CompanionProfile, RecordsWhatItSignedInAsAndItsHosts) {
  TemporaryFolder scratch;
  CompanionProfile profile(scratch.path() / "p");
  // Must run before saveDevice, since it checks that a fresh folder has no record.
  EXPECT_FALSE(profile.device());
  DeviceRecord record{"http://127.0.0.1:8080", "Ada’s Tablet", DeviceKind::tablet};
  ASSERT_TRUE(profile.saveDevice(record));
  EXPECT_EQ(CompanionProfile(scratch.path() / "p").device(), record);
  EXPECT_EQ(modeOf(scratch.path() / "p" / "companion.json"), 0600u);

  PairedPeer host{"mac-id", "Studio Mac", DeviceKind::mac, "key", WallClock::time_point{}};
  profile.hosts()->upsert(host);
  EXPECT_EQ(CompanionProfile(scratch.path() / "p").hosts()->all(), std::vector{host});
}

}  // namespace
}  // namespace ombrel::companion
