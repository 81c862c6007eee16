/*
 * Connects to the host's Unix socket and trades newline-ended lines with it, one request for one
 * answer. connect() tests the path's length and the folder before it opens a descriptor, then
 * hands that descriptor to a ControlClient, which owns it until destroyed or moved from.
 * exchange() sends the whole line and reads into buffered_ until a newline shows up; bytes after
 * it stay for the next call.
 */
#include "Tovrand/Control/ControlClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Tovrand/Control/ControlServer.h"

namespace ombrel {
namespace {

ControlClientError lost(std::string message) {
  return {ControlClientError::Kind::lost, std::move(message)};
}

}  // namespace

std::expected<ControlClient, ControlClientError> ControlClient::connect(
    const std::filesystem::path& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = socketPath.native();
  // The `>=` keeps room for the terminating null that memcpy copies too: with Linux's 108-byte
  // sun_path, a path of 107 bytes fits and one of 108 is refused.
  if (text.size() >= sizeof address.sun_path) {
    return std::unexpected(
        ControlClientError{ControlClientError::Kind::noHost, "the socket path is too long"});
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  // A missing folder is a host that never ran here; connect says so below.
  std::error_code ignored;
  // symlink_status does not follow links, so a dangling link in the folder's place still counts as
  // present and goes on to checkFolder, which refuses links.
  if (std::filesystem::symlink_status(socketPath.parent_path(), ignored).type() !=
      std::filesystem::file_type::not_found) {
    if (auto safe = ControlServer::checkFolder(socketPath.parent_path()); !safe) {
      return std::unexpected(
          ControlClientError{ControlClientError::Kind::unsafe,
                             "not trusting the control socket: " + safe.error().message});
    }
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(ControlClientError{ControlClientError::Kind::noHost,
                                              std::string("socket: ") + std::strerror(errno)});
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Taken before close(), which may change errno.
    std::string reason = std::strerror(errno);
    ::close(fd);
    return std::unexpected(ControlClientError{ControlClientError::Kind::noHost,
                                              "no Ombrel host is running (" + reason + ")"});
  }
  return ControlClient(fd);
}

ControlClient::ControlClient(ControlClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffered_(std::move(other.buffered_)) {}

ControlClient& ControlClient::operator=(ControlClient&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ControlAnswer, ControlClientError> ControlClient::exchange(
    const ControlRequest& request) {
  std::string line = ControlProtocol::encodeRequest(request) + '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a vanished host into an EPIPE error instead of a SIGPIPE that would end
    // the process. send() may take only part of the line, hence the loop.
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(lost(std::string("the host went away: ") + std::strerror(errno)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    // Looked for before reading, since an earlier recv() may already have brought this answer.
    auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string answer = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      auto decoded = ControlProtocol::decodeAnswer(answer);
      if (!decoded) return std::unexpected(lost("the host's answer is unreadable"));
      return std::move(*decoded);
    }
    // Reached only while no newline is buffered, so the buffer passes the cap by at most one 16
    // KiB chunk.
    if (buffered_.size() > ControlProtocol::kMaxAnswerBytes) {
      return std::unexpected(lost("the host's answer is too long"));
    }
    ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(lost(std::string("the host went away: ") + std::strerror(errno)));
    }
    if (n == 0) return std::unexpected(lost("the host closed the connection"));
    buffered_.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace ombrel
