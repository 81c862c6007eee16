// File helpers shared by the file-backed stores: where per-user data lives, bounded reads, and
// atomic replacement (temporary file in the same folder, fsync, rename, fsync of the folder), so
// a reader or a crash never sees a half-written file. Errors are errno values.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "TovrandKit/Runtime/Base64.h"

namespace ombrel::Files {

// $XDG_DATA_HOME when it is an absolute path, otherwise ~/.local/share.
[[nodiscard]] std::filesystem::path dataHome();

// Creates the folder and its missing parents; the folder itself gets `mode` (also when it
// already existed and is ours).
[[nodiscard]] std::expected<void, int> makeFolder(const std::filesystem::path& folder, mode_t mode);

// Creates the folder and its missing parents with `mode`; an existing folder is left as it is.
[[nodiscard]] std::expected<void, int> createFolder(const std::filesystem::path& folder,
                                                    mode_t mode);

// The whole file, or nothing when it does not exist. Symbolic links are not followed; files that
// are not regular or exceed maxBytes fail (EINVAL, EFBIG).
[[nodiscard]] std::expected<std::optional<Bytes>, int> read(const std::filesystem::path& file,
                                                            std::size_t maxBytes);

// Whether a replacement must also outlive a crash that follows it at once (the folder is synced
// after the rename), or only never be seen half-written. The new file itself is always synced.
enum class FolderSync : bool { no, yes };

// Replaces `file` with `data` atomically; the new file has `mode`.
[[nodiscard]] std::expected<void, int> writeAtomically(const std::filesystem::path& file,
                                                       std::span<const std::uint8_t> data,
                                                       mode_t mode,
                                                       FolderSync folderSync = FolderSync::yes);

// Removes the file; a missing file is not an error.
[[nodiscard]] std::expected<void, int> remove(const std::filesystem::path& file);

}  // namespace ombrel::Files
