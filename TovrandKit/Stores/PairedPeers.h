// The list of paired devices, kept in one JSON file (an array, oldest pairing first) that is
// replaced atomically after every change. One store per application; every operation holds the
// lock for its whole duration, file write included, so it may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "TovrandKit/Stores/PeerLookup.h"

namespace ombrel {

class PairedPeers final : public PeerLookup {
 public:
  // Reads the list from `fileURL`; a missing, unreadable or undecodable file gives an empty list
  // and is left untouched until the next change, which first moves an undecodable file aside to
  // "<name>.unreadable" so its pairings can still be recovered by hand.
  explicit PairedPeers(std::filesystem::path fileURL);
  // $XDG_DATA_HOME/<folderName>/paired-peers.json, creating the folder when missing.
  [[nodiscard]] static std::shared_ptr<PairedPeers> inDataFolder(std::string_view folderName);

  [[nodiscard]] const std::filesystem::path& fileURL() const { return fileURL_; }

  [[nodiscard]] std::vector<PairedPeer> all() const;
  [[nodiscard]] std::optional<PairedPeer> peer(std::string_view deviceId) const override;
  // Replaces the first entry with the same deviceId in place, or appends.
  void upsert(PairedPeer peer);
  // Removes every entry with that id; the file is rewritten even when none was there.
  void remove(std::string_view deviceId);
  void removeAll();

 private:
  // A failed write is dropped: memory keeps the change, the file its previous content.
  void saveLocked();

  std::filesystem::path fileURL_;
  mutable std::mutex lock_;
  std::vector<PairedPeer> peers_;
  bool keepUnreadableFile_ = false;
};

}  // namespace ombrel
