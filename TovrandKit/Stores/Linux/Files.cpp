#include "TovrandKit/Stores/Linux/Files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace ombrel::Files {
namespace {

// Sole owner of one descriptor. Copying is off because two owners would close the same number
// twice, and by then it could belong to another open file.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // close() reports deferred write errors on some file systems.
  int close() {
    int result = ::close(fd_);
    // Cleared even when close failed: Linux has released the number by then, and the destructor
    // must not close it again.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::expected<void, int> syncFolder(const std::filesystem::path& folder) {
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  // EINVAL means the file system cannot sync a folder; that is tolerated, other errors are not.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(errno);
  return {};
}

}  // namespace

std::filesystem::path dataHome() {
  // Unset, empty and relative values all fail this test and fall through to the home folder.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    // getpwuid returns storage that a later call may reuse; the assignment copies the path out.
    home = pw->pw_dir;
  } else {
    home = "/";
  }
  return home / ".local" / "share";
}

std::expected<void, int> makeFolder(const std::filesystem::path& folder, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(ec.value());
  // EEXIST is no failure yet: the checks below decide whether what is there will do.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
  struct stat st {};
  // lstat, not stat, so a symbolic link in the folder's place is refused with ENOTDIR instead of
  // being followed.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  if (st.st_uid != ::getuid()) return std::unexpected(EACCES);
  // Covers an older folder with another mode and also the umask, which mkdir applies: 0755 under
  // umask 077 comes out as 0700 and is corrected here.
  if ((st.st_mode & 07777) != mode && ::chmod(folder.c_str(), mode) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

std::expected<void, int> createFolder(const std::filesystem::path& folder, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(ec.value());
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(errno);
  return {};
}

std::expected<std::optional<Bytes>, int> read(const std::filesystem::path& file,
                                              std::size_t maxBytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG check then
  // refuses it. That check uses the descriptor, so it concerns the very file that is read.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<Bytes>{};
    return std::unexpected(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return std::unexpected(EFBIG);
  Bytes data;
  // The spare byte lets an unchanged file reach its end without growing the buffer: 10 bytes go
  // into 11, and the next read returns 0.
  data.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      // The file grew since fstat; keep the bound.
      if (data.size() > maxBytes) return std::unexpected(EFBIG);
      // Capped one byte above the limit, so a file of exactly maxBytes still fits, while a full
      // buffer proves the file is too long.
      data.resize(std::min(data.size() * 2, maxBytes + 1));
    }
    ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > maxBytes) return std::unexpected(EFBIG);
  data.resize(used);
  return std::optional<Bytes>(std::move(data));
}

std::expected<void, int> writeAtomically(const std::filesystem::path& file,
                                         std::span<const std::uint8_t> data, mode_t mode,
                                         FolderSync folderSync) {
  auto folder = file.parent_path();
  std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  auto fail = [&](int error) -> std::expected<void, int> {
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(errno);
  if (folderSync == FolderSync::no) return {};
  return syncFolder(folder);
}

std::expected<void, int> remove(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  return {};
}

}  // namespace ombrel::Files
