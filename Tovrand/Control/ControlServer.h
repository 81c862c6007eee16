// The running instance's end of the control socket: listens on $XDG_RUNTIME_DIR/ombrel/
// control.sock (or its replacement, see defaultFolder), accepts clients of this user only, reads
// one request per line and hands it to the ControlHandler. Lives on the main thread: its sockets
// are non-blocking and watched by GLib sources on the given context, its timers run on the
// MainQueue, so no client can block the host. It also holds the per-user instance lock: while it
// exists, no second server starts.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Tovrand/Control/ControlHandler.h"
#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Runtime/MainQueue.h"

namespace ombrel {

struct ControlServerError {
  enum class Kind {
    alreadyRunning,  // another instance of this user holds the socket
    unsafeFolder,    // the socket folder is a symlink, not ours, or not a folder
    system,          // a system call failed
  };
  Kind kind;
  std::string message;
};

class ControlServer {
 public:
  struct Options {
    std::filesystem::path folder;  // holds control.sock and the instance lock
    // A client with no request in flight that sends no complete request for this long is dropped.
    std::chrono::nanoseconds idleLimit = std::chrono::seconds(30);
    std::size_t maxClients = 64;
  };

  struct DefaultFolder {
    std::filesystem::path path;
    // XDG_RUNTIME_DIR is not set: the folder is its replacement, which the host warns about.
    bool replacesRuntimeFolder = false;
  };
  // $XDG_RUNTIME_DIR/ombrel. Where XDG_RUNTIME_DIR is not set (a root shell, a container, some
  // SSH logins), ombrel-UID in $TMPDIR or else /tmp: the host and `ombrel ctl` find the same one
  // from the user id alone. The server makes it private; clients check it before trusting it.
  [[nodiscard]] static DefaultFolder defaultFolder();
  // A real folder (not a symlink) of this user that nobody else may enter.
  [[nodiscard]] static std::expected<void, ControlServerError> checkFolder(
      const std::filesystem::path& folder);
  [[nodiscard]] static std::filesystem::path socketPath(const std::filesystem::path& folder);
  // Whether a client whose peer credentials say `peerUid` (nullopt: unreadable) may talk to a
  // server running as `ownUid`: only the same user, root included, since a client of another
  // user could drive this user's desktop.
  [[nodiscard]] static bool acceptsPeer(std::optional<uid_t> peerUid, uid_t ownUid);

  // `handler` must outlive the server. `context` null means GLib's default context.
  [[nodiscard]] static std::expected<std::unique_ptr<ControlServer>, ControlServerError> start(
      MainQueue& queue, GMainContext* context, ControlHandler& handler, Options options);

  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  [[nodiscard]] std::size_t clientCount() const { return connections_.size(); }
  // What the clients' unread requests and unsent answers hold in memory, for diagnostics.
  [[nodiscard]] std::size_t bufferedBytes() const;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  class Connection;

  ControlServer(MainQueue& queue, GMainContext* context, ControlHandler& handler, Options options);
  std::expected<void, ControlServerError> listen();
  void acceptClients();
  void drop(std::uint64_t id);

  MainQueue& queue_;
  GMainContext* context_;
  ControlHandler& handler_;
  Options options_;
  std::filesystem::path path_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  // The socket file we bound, so that we remove only our own on the way out.
  std::uint64_t socketInode_ = 0;
  GSource* listenSource_ = nullptr;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  Logger log_{"control"};
};

}  // namespace ombrel
