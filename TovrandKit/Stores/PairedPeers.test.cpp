/*
 * Exercises the list of paired devices through a real file in a temporary folder. Many tests
 * change one store and then open a second on the same path: the file is read only at construction,
 * so a fresh store shows what was really saved. Others write the file by hand to cover duplicates
 * and content that does not decode, and the rest look at the file's form and mode, failed saves,
 * threads and the default location.
 */
#include "TovrandKit/Stores/PairedPeers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "TovrandKit/Stores/Linux/TemporaryFolder.h"
#include "TovrandKit/Testing/ScopedEnvironment.h"

namespace ombrel {
namespace {

// The default time ends in .5, which a double holds exactly, so it can be compared and printed
// without rounding.
PairedPeer peer(std::string id, std::string name = "Ana’s iPhone",
                double pairedAt = 787'000'000.5) {
  return PairedPeer{
      std::move(id), std::move(name), DeviceKind::phone,
      "BIRLMq9oYV+mVOTYXjIBn+doJMapzy5Dc96+qyBh5iVUUT/B4AmZ9p5YVVt6X8NuOm51j+MW2+FN23DBi9lJgfI=",
      fromReferenceSeconds(pairedAt)};
}

std::vector<std::string> ids(const std::vector<PairedPeer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.deviceId);
  return out;
}

class PairedPeersTest : public ::testing::Test {
 protected:
  std::string fileText() {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void writeFile(std::string_view text) { std::ofstream(file_, std::ios::binary) << text; }

  TemporaryFolder temp_;
  // Must stay below temp_: members are initialised in declaration order, and this path is built
  // from that folder.
  std::filesystem::path file_ = temp_.path() / "paired-peers.json";
};

TEST_F(PairedPeersTest, AMissingFileIsAnEmptyListAndStaysMissingUntilAChange) {
  PairedPeers store(file_);
  EXPECT_TRUE(store.all().empty());
  EXPECT_FALSE(store.peer("a"));
  // Opening the store and looking things up must not create the file; only the upsert below may.
  EXPECT_FALSE(std::filesystem::exists(file_));
  store.upsert(peer("a"));
  EXPECT_TRUE(std::filesystem::exists(file_));
}

TEST_F(PairedPeersTest, ListAndOrderSurviveARestart) {
  {
    // The inner scope destroys the first store, as a restart would, so the second has nothing but
    // the file to go by.
    PairedPeers store(file_);
    store.upsert(peer("c"));
    store.upsert(peer("a", "Tablet", 1.25));
    store.upsert(peer("b"));
  }
  PairedPeers reopened(file_);
  // The order is that of insertion, neither sorted by id nor by pairing time: "a" has the earliest
  // time and still comes second.
  EXPECT_EQ(ids(reopened.all()), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(*reopened.peer("a"), peer("a", "Tablet", 1.25));
}

TEST_F(PairedPeersTest, UpsertOfAKnownIdReplacesInPlace) {
  PairedPeers store(file_);
  store.upsert(peer("a"));
  store.upsert(peer("b"));
  store.upsert(peer("c"));
  // Differs from the stored "b" in every field but the id, so a replacement that missed a field
  // would show.
  PairedPeer changed{"b", "Renamed", DeviceKind::tablet, "other key", fromReferenceSeconds(9.0)};
  store.upsert(changed);
  EXPECT_EQ(ids(store.all()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*store.peer("b"), changed);
  EXPECT_EQ(*PairedPeers(file_).peer("b"), changed);
}

TEST_F(PairedPeersTest, RemoveKeepsTheOthersInOrderAndAlwaysRewrites) {
  PairedPeers store(file_);
  for (auto id : {"a", "b", "c"}) store.upsert(peer(id));
  store.remove("b");
  EXPECT_EQ(ids(store.all()), (std::vector<std::string>{"a", "c"}));
  // Changes the file behind the store's back. The next remove matches nothing, yet the reopened
  // list is "a" and "c" again, which proves that it rewrote the file from memory.
  writeFile("[]");
  store.remove("not there");
  EXPECT_EQ(ids(PairedPeers(file_).all()), (std::vector<std::string>{"a", "c"}));
  store.removeAll();
  EXPECT_TRUE(store.all().empty());
  EXPECT_EQ(fileText(), "[]");
}

TEST_F(PairedPeersTest, RemoveDropsEveryEntryWithThatId) {
  // Only a hand-edited file can hold duplicates; they all go.
  writeFile(R"([{"deviceId":"a","name":"1","kind":"phone","publicKey":"k","pairedAt":1},)"
            R"({"deviceId":"b","name":"2","kind":"tablet","publicKey":"k","pairedAt":2},)"
            R"({"deviceId":"a","name":"3","kind":"phone","publicKey":"k","pairedAt":3}])");
  PairedPeers store(file_);
  // With two entries for "a" the lookup gives the first, named "1", not the later "3".
  EXPECT_EQ(store.peer("a")->name, "1");
  store.remove("a");
  EXPECT_EQ(ids(store.all()), (std::vector<std::string>{"b"}));
}

TEST_F(PairedPeersTest, FileFormIsAnArrayOfTheFiveMembersAndOwnerOnly) {
  ::umask(022);
  PairedPeers store(file_);
  store.upsert(peer("a", "Ana’s iPhone", 787'000'000.5));
  auto json = JsonCoding::parse(fileText());
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      Json::parse(
          R"([{"deviceId":"a","name":"Ana’s iPhone","kind":"phone",)"
          R"("publicKey":"BIRLMq9oYV+mVOTYXjIBn+doJMapzy5Dc96+qyBh5iVUUT/B4AmZ9p5YVVt6X8NuOm51j+MW2+FN23DBi9lJgfI=",)"
          R"("pairedAt":787000000.5}])"));
  // The file is compact, with no space after a colon or comma. No value in this entry contains
  // either pair, so a hit could come only from the formatting.
  EXPECT_EQ(fileText().find(": "), std::string::npos);
  EXPECT_EQ(fileText().find(", "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Under the umask 022 set above, a file created with the usual 0666 would end up as 0644, so
  // 0600 shows that the owner-only mode was asked for.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PairedPeersTest, PairedAtRoundTripsThroughTheFile) {
  // In reference seconds this is 819,093,600.123457. Doubles of that size lie about 0.12
  // microseconds apart, close enough to keep neighbouring microseconds distinct, so exact equality
  // can be expected after the round trip.
  auto at = WallClock::time_point(std::chrono::microseconds(1'797'400'800'123'457));
  PairedPeers(file_).upsert(PairedPeer{"a", "n", DeviceKind::phone, "k", at});
  EXPECT_EQ(PairedPeers(file_).peer("a")->pairedAt, at);
}

struct Unreadable {
  const char* name;
  const char* text;
};

// Takes WithParamInterface instead of TestWithParam, because the fixture already derives from Test
// and a second Test base would be ambiguous.
class UnreadableFile : public PairedPeersTest, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(UnreadableFile, LoadsEmptyAndTheFirstChangeLeavesOnlyTheNewEntry) {
  writeFile(GetParam().text);
  PairedPeers store(file_);
  EXPECT_TRUE(store.all().empty());
  EXPECT_EQ(fileText(), GetParam().text);  // untouched until the next save
  store.upsert(peer("new"));
  EXPECT_EQ(ids(PairedPeers(file_).all()), std::vector<std::string>{"new"});
  // The old content is kept beside it for recovery by hand, once.
  auto aside = file_;
  aside += ".unreadable";
  std::ifstream kept(aside, std::ios::binary);
  std::string keptText((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(keptText, GetParam().text);
  // A second save must leave the set-aside copy alone, so the copy is read once more after it.
  store.upsert(peer("newer"));
  std::ifstream stillKept(aside, std::ios::binary);
  std::string stillText((std::istreambuf_iterator<char>(stillKept)),
                        std::istreambuf_iterator<char>());
  EXPECT_EQ(stillText, GetParam().text);
}

// The cases fail at different steps: parsing, the check for an array, and the members of an entry.
// In EntryWithoutPairedAt the first entry is good and must be dropped with the bad one.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableFile,
    ::testing::Values(
        Unreadable{"InvalidJson", "[{"}, Unreadable{"NotAnArray", R"({"deviceId":"a"})"},
        Unreadable{"EntryWithoutPairedAt",
                   R"([{"deviceId":"a","name":"n","kind":"phone","publicKey":"k","pairedAt":1},)"
                   R"({"deviceId":"b","name":"n","kind":"phone","publicKey":"k"}])"},
        Unreadable{"UnknownKind",
                   R"([{"deviceId":"a","name":"n","kind":"watch","publicKey":"k","pairedAt":1}])"},
        Unreadable{
            "PairedAtAsText",
            R"([{"deviceId":"a","name":"n","kind":"phone","publicKey":"k","pairedAt":"x"}])"},
        Unreadable{"Binary", "\xff\xfe\x00\x01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairedPeersTest, AFailedSaveKeepsTheChangeInMemory) {
  // The parent folder is never created, so the write cannot succeed.
  std::filesystem::path blocked = temp_.path() / "missing folder" / "paired-peers.json";
  PairedPeers store(blocked);
  store.upsert(peer("x"));
  EXPECT_EQ(ids(store.all()), std::vector<std::string>{"x"});
  EXPECT_FALSE(std::filesystem::exists(blocked));
}

TEST_F(PairedPeersTest, ConcurrentChangesAllLand) {
  PairedPeers store(file_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The ids run from "0-0" to "3-9" without repeats, so each upsert appends and 4 × 10 calls
      // must leave 40 entries; a lost update would leave fewer.
      for (int i = 0; i < 10; ++i) store.upsert(peer(std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.all().size(), 40u);
  // The order between threads varies from run to run, but file and memory must agree on it, since
  // each save happens under the same lock as its change.
  EXPECT_EQ(PairedPeers(file_).all(), store.all());
}

TEST(PairedPeersLocation, LivesUnderXdgDataHome) {
  TemporaryFolder temp;
  ScopedEnvironment environment;
  // Neither "data" nor "Ombrel" exists yet, so inDataFolder has to create both levels.
  environment.set("XDG_DATA_HOME", temp.path() / "data");
  auto store = PairedPeers::inDataFolder("Ombrel");
  EXPECT_EQ(store->fileURL(), temp.path() / "data" / "Ombrel" / "paired-peers.json");
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "data" / "Ombrel"));
}

}  // namespace
}  // namespace ombrel
