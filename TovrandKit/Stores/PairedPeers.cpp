/*
 * Keeps the paired devices in memory and mirrors them to a JSON file. The file is read once, in
 * the constructor; from then on lookups answer from the vector, and each change edits the vector
 * and rewrites the whole file under the same lock. Content that could not be decoded is remembered
 * in a flag, so that the first save moves it aside before writing.
 */
#include "TovrandKit/Stores/PairedPeers.h"

#include <algorithm>
#include <string>
#include <utility>

#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Stores/Linux/Files.h"

namespace ombrel {
namespace {

const Logger log{"paired-peers"};

// Far beyond any real list; a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;

struct Loaded {
  std::vector<PairedPeer> peers;
  // The file exists and holds something that is not a list of peers.
  bool undecodable = false;
};

Loaded load(const std::filesystem::path& file) {
  auto bytes = Files::read(file, kMaxFileBytes);
  if (!bytes || !*bytes) return {};
  auto json = JsonCoding::parse(**bytes);
  if (!json || !json->is_array()) return {{}, true};
  Loaded loaded;
  for (const auto& entry : *json) {
    auto peer = PairedPeer::fromJson(entry);
    // One bad entry rejects the whole list: two good peers followed by one without pairedAt give
    // no peers and the undecodable flag, not a list of two.
    if (!peer) return {{}, true};
    loaded.peers.push_back(std::move(*peer));
  }
  return loaded;
}

}  // namespace

PairedPeers::PairedPeers(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {
  auto loaded = load(fileURL_);
  peers_ = std::move(loaded.peers);
  keepUnreadableFile_ = loaded.undecodable;
  if (loaded.undecodable) log.notice("paired devices file unreadable; starting with none");
}

std::shared_ptr<PairedPeers> PairedPeers::inDataFolder(std::string_view folderName) {
  auto folder = Files::dataHome() / std::string(folderName);
  (void)Files::createFolder(folder, 0700);
  return std::make_shared<PairedPeers>(folder / "paired-peers.json");
}

std::vector<PairedPeer> PairedPeers::all() const {
  std::lock_guard guard(lock_);
  return peers_;
}

std::optional<PairedPeer> PairedPeers::peer(std::string_view deviceId) const {
  std::lock_guard guard(lock_);
  auto it = std::find_if(peers_.begin(), peers_.end(),
                         [&](const PairedPeer& p) { return p.deviceId == deviceId; });
  if (it == peers_.end()) return std::nullopt;
  // A copy, so the result stays valid once the lock is released and the vector changes.
  return *it;
}

void PairedPeers::upsert(PairedPeer peer) {
  std::lock_guard guard(lock_);
  auto it = std::find_if(peers_.begin(), peers_.end(),
                         [&](const PairedPeer& p) { return p.deviceId == peer.deviceId; });
  if (it != peers_.end()) {
    *it = std::move(peer);
  } else {
    peers_.push_back(std::move(peer));
  }
  saveLocked();
}

void PairedPeers::remove(std::string_view deviceId) {
  std::lock_guard guard(lock_);
  std::erase_if(peers_, [&](const PairedPeer& p) { return p.deviceId == deviceId; });
  saveLocked();
}

void PairedPeers::removeAll() {
  std::lock_guard guard(lock_);
  peers_.clear();
  saveLocked();
}

// The caller must already hold lock_; std::mutex is not recursive, so it cannot be taken again
// here.
void PairedPeers::saveLocked() {
  if (keepUnreadableFile_) {
    // The move has to come before the write, which would otherwise replace the old content.
    auto aside = fileURL_;
    aside += ".unreadable";
    std::error_code ec;
    std::filesystem::rename(fileURL_, aside, ec);
    // Cleared so that later saves do not move this store's own file over the copy set aside.
    keepUnreadableFile_ = false;
  }
  Json list = Json::array();
  for (const auto& peer : peers_) list.push_back(peer.toJson());
  if (auto written = Files::writeAtomically(fileURL_, JsonCoding::dumpBytes(list), 0600);
      !written) {
    log.notice("paired devices not saved: " + std::system_category().message(written.error()));
  }
}

}  // namespace ombrel
