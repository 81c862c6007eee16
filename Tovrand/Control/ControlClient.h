// The `ombrel ctl` end of the control socket: connects to a running instance and exchanges one
// request for one answer at a time. Blocking, for a command-line process; never used inside the
// host.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "Tovrand/Control/ControlProtocol.h"

namespace ombrel {

struct ControlClientError {
  enum class Kind {
    noHost,  // nothing listens: no instance runs
    lost,    // the host closed the connection or sent something unreadable
    unsafe,  // the socket's folder is not this user's private one: the listener is not trusted
  };
  Kind kind;
  std::string message;
};

class ControlClient {
 public:
  // Connects only through a folder that belongs to this user and nobody else may enter, as the
  // host makes it: anything else could be another user's socket posing as the host.
  [[nodiscard]] static std::expected<ControlClient, ControlClientError> connect(
      const std::filesystem::path& socketPath);

  ControlClient(ControlClient&& other) noexcept;
  ControlClient& operator=(ControlClient&& other) noexcept;
  ~ControlClient();

  [[nodiscard]] std::expected<ControlAnswer, ControlClientError> exchange(
      const ControlRequest& request);

 private:
  explicit ControlClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buffered_;  // bytes read past the last answer's newline
};

}  // namespace ombrel
