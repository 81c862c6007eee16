#include "Tovrand/Control/ControlServer.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "TovrandKit/Runtime/CHandle.h"

namespace ombrel {
namespace {

constexpr std::string_view kSocketName = "control.sock";
// The file stays behind after exit; what counts is the lock held on it, which the kernel releases
// even after a crash.
constexpr std::string_view kLockName = "instance.lock";
// Answers a client does not read pile up no further than this before its requests stop being read.
constexpr std::size_t kMaxPendingOutput = 256 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// Reads per wake-up, so one fast client cannot starve the others or the host.
constexpr int kReadsPerDispatch = 8;

ControlServerError systemError(std::string_view what) {
  return {ControlServerError::Kind::system, std::string(what) + ": " + std::strerror(errno)};
}

// The path and its closing zero must both fit, so a path exactly as long as sun_path is refused
// too.
std::expected<sockaddr_un, ControlServerError> socketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) {
    return std::unexpected(ControlServerError{ControlServerError::Kind::system,
                                              "the socket path is too long: " + text});
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Whether the open folder `fd` is ours; with `tighten`, one open to others is closed, else refused.
std::expected<void, ControlServerError> checkOpenFolder(int fd, const std::filesystem::path& folder,
                                                        bool tighten) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return std::unexpected(systemError("cannot inspect " + folder.native()));
  }
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(ControlServerError{ControlServerError::Kind::unsafeFolder,
                                              folder.native() + " belongs to another user"});
  }
  if ((info.st_mode & 07777) == 0700) return {};
  if (!tighten) {
    return std::unexpected(ControlServerError{ControlServerError::Kind::unsafeFolder,
                                              folder.native() + " is open to other users"});
  }
  if (::fchmod(fd, 0700) != 0) {
    return std::unexpected(systemError("cannot restrict " + folder.native()));
  }
  return {};
}

std::expected<void, ControlServerError> openAndCheck(const std::filesystem::path& folder,
                                                     bool tighten) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(ControlServerError{
        ControlServerError::Kind::unsafeFolder,
        folder.native() + " is not a folder of its own (" + std::strerror(errno) + ")"});
  }
  auto result = checkOpenFolder(fd, folder, tighten);
  ::close(fd);
  return result;
}

// Made if missing; then it must be a real folder (not a symlink) owned by us, and only ours.
std::expected<void, ControlServerError> prepareFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(systemError("cannot create " + folder.native()));
  }
  return openAndCheck(folder, true);
}

// Detaches a GLib source from its context and drops the reference to it.
void destroySource(GSource* source) {
  g_source_destroy(source);
  g_source_unref(source);
}
using SourcePtr = CHandle<GSource, destroySource>;

// The method is a template parameter, so the callback needs no captures and its data is just the
// owner. That pointer is not counted: the owner has to drop the source before it goes.
template <typename Owner, gboolean (Owner::*Method)(GIOCondition)>
SourcePtr watchFd(GMainContext* context, int fd, GIOCondition condition, Owner* owner) {
  GSource* source = g_unix_fd_source_new(fd, condition);
  g_source_set_callback(source,
                        G_SOURCE_FUNC(+[](gint, GIOCondition ready, gpointer data) -> gboolean {
                          return (static_cast<Owner*>(data)->*Method)(ready);
                        }),
                        owner, nullptr);
  g_source_attach(source, context);
  return SourcePtr(source);
}

}  // namespace

// One accepted client. Reads at most one request ahead: while the handler owes the answer,
// or answers wait unread, the socket is not read, so the kernel holds the client back.
class ControlServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ControlServer& server, std::uint64_t id, int fd) : server_(server), id_(id), fd_(fd) {}
  // The sources go before the descriptor, or the context would still poll a number that the next
  // accept may reuse.
  ~Connection() {
    idle_.cancel();
    readSource_.reset();
    hangUpSource_.reset();
    writeSource_.reset();
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Separate from the constructor because armIdle() needs weak_from_this(), which works once a
  // shared_ptr owns the object.
  void begin() {
    armIdle();
    updateWatches();
  }

  gboolean onReadable(GIOCondition) {
    // close() makes the server let go of this object, so a reference is kept until the method
    // returns.
    auto self = shared_from_this();
    std::array<char, kReadChunk> chunk;
    // wantsInput() is asked again before each read: a request that is now with the handler, or a
    // backlog of answers, ends the loop early.
    for (int i = 0; i < kReadsPerDispatch && wantsInput(); ++i) {
      ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        close();
        return G_SOURCE_CONTINUE;
      }
      if (n == 0) {
        // The client may have shut down just its sending side, so finishTurn() decides whether
        // anything is still owed to it.
        endOfInput_ = true;
        break;
      }
      take(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      processInput();
      if (closed_) return G_SOURCE_CONTINUE;
    }
    finishTurn();
    return G_SOURCE_CONTINUE;
  }

  // A client that goes away while its answer is owed is forgotten at once, not when the outcome
  // it waited for comes.
  gboolean onHangUp(GIOCondition) {
    auto self = shared_from_this();
    close();
    return G_SOURCE_CONTINUE;
  }

  gboolean onWritable(GIOCondition) {
    auto self = shared_from_this();
    flush();
    if (!closed_) finishTurn();
    return G_SOURCE_CONTINUE;
  }

 private:
  bool wantsInput() const {
    return !closed_ && !endOfInput_ && !pending_ && output_.size() < kMaxPendingOutput &&
           input_.find('\n') == std::string::npos;
  }

  // Keeps at most one over-long line's worth: past the cap the line is answered at once and the
  // rest of it is skipped as it arrives, so a line of any length costs no more memory.
  void take(std::string_view bytes) {
    // Bytes up to the newline belong to the line already answered. If the newline is the third
    // byte, three bytes go and the fourth starts the next request.
    if (discarding_) {
      auto newline = bytes.find('\n');
      if (newline == std::string_view::npos) return;
      discarding_ = false;
      bytes.remove_prefix(newline + 1);
    }
    input_.append(bytes);
  }

  void processInput() {
    while (!closed_ && !pending_ && output_.size() < kMaxPendingOutput) {
      auto newline = input_.find('\n');
      if (newline == std::string::npos) {
        // 65536 bytes without a newline may still be a valid line whose newline comes next; one
        // byte more cannot be.
        if (input_.size() > ControlProtocol::kMaxRequestBytes) {
          input_.clear();
          discarding_ = true;
          answerTooLong();
        }
        return;
      }
      // The newline can arrive in the same chunk that crosses the limit. With 65000 bytes buffered
      // and the newline at 66000, 66001 bytes are erased and nothing has to be discarded later.
      if (newline > ControlProtocol::kMaxRequestBytes) {
        input_.erase(0, newline + 1);
        answerTooLong();
        continue;
      }
      std::string line = input_.substr(0, newline);
      input_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      dispatch(line);
    }
  }

  void answerTooLong() {
    queueAnswer(ControlAnswer::failure(ControlErrorCode::lineTooLong,
                                       "a request line may hold at most " +
                                           std::to_string(ControlProtocol::kMaxRequestBytes) +
                                           " bytes"));
  }

  void dispatch(std::string_view line) {
    auto request = ControlProtocol::decodeRequest(line);
    if (!request) {
      queueAnswer(request.error());
      return;
    }
    pending_ = true;
    // The time the handler takes does not count as the client's idling; queueAnswer() starts the
    // limit again.
    idle_.cancel();
    // Ties the reply to its request: a second reply to request 1 that comes while request 2 is
    // pending has sequence 1 and is dropped.
    const std::uint64_t sequence = ++sequence_;
    // The handler may hold on to the reply for long, and that must not keep a closed connection
    // alive.
    std::weak_ptr<Connection> weak = weak_from_this();
    dispatching_ = true;
    server_.handler_.handle(*request, [weak, sequence](ControlAnswer answer) {
      auto self = weak.lock();
      if (!self || self->closed_ || !self->pending_ || self->sequence_ != sequence) return;
      // Cleared before queueAnswer(), because armIdle() starts no timer while a request is
      // pending.
      self->pending_ = false;
      self->queueAnswer(std::move(answer));
      // A reply that arrives later resumes the connection itself; one given inside handle()
      // leaves that to the read loop it interrupted.
      if (!self->dispatching_) {
        self->processInput();
        if (!self->closed_) self->finishTurn();
      }
    });
    // A synchronous reply has been queued by now; an asynchronous one keeps pending_ set.
    dispatching_ = false;
  }

  void queueAnswer(const ControlAnswer& answer) {
    output_ += ControlProtocol::encodeAnswer(answer);
    output_ += '\n';
    armIdle();
  }

  void flush() {
    while (!output_.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which by
      // default would end the process.
      ssize_t n = ::send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        close();
        return;
      }
      output_.erase(0, static_cast<std::size_t>(n));
      // A partial write counts as progress, so a slow client that keeps reading is not dropped as
      // idle.
      armIdle();
    }
  }

  // After any progress: write what is queued, go on with buffered requests, and watch the
  // socket for what is needed next.
  void finishTurn() {
    flush();
    if (closed_) return;
    // The flush above may have brought output_ back under its limit, so lines that had to wait can
    // go on; their answers need the second flush.
    processInput();
    if (closed_) return;
    flush();
    if (closed_) return;
    // A last line without its newline does not hold the connection open.
    if (endOfInput_ && !pending_ && output_.empty() && input_.find('\n') == std::string::npos) {
      close();
      return;
    }
    updateWatches();
  }

  void updateWatches() {
    if (wantsInput()) {
      if (!readSource_) {
        readSource_ = watchFd<Connection, &Connection::onReadable>(
            server_.context_, fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), this);
      }
    } else {
      readSource_.reset();
    }
    // Only a full close raises HUP: a client that shut down its sending side still gets answers.
    if (pending_ && !readSource_) {
      // While the handler owes an answer nothing is read, so a client's leaving would go unseen
      // without this watch.
      if (!hangUpSource_) {
        hangUpSource_ = watchFd<Connection, &Connection::onHangUp>(
            server_.context_, fd_, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR), this);
      }
    } else {
      hangUpSource_.reset();
    }
    if (!output_.empty()) {
      // Watched just while there is something to send: an idle socket is usually writable and
      // would keep waking the loop.
      if (!writeSource_) {
        writeSource_ = watchFd<Connection, &Connection::onWritable>(
            server_.context_, fd_, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR), this);
      }
    } else {
      writeSource_.reset();
    }
  }

  void armIdle() {
    idle_.cancel();
    if (pending_ || closed_) return;
    std::weak_ptr<Connection> weak = weak_from_this();
    idle_ = server_.queue_.postAfter(server_.options_.idleLimit, [weak] {
      auto self = weak.lock();
      if (!self || self->closed_ || self->pending_) return;
      self->server_.log_.info("control client idle too long; dropped");
      self->close();
    });
  }

  // A repeated call does nothing. The descriptor is left to the destructor, which runs when the
  // last reference goes, so callers hold one of their own.
  void close() {
    if (closed_) return;
    closed_ = true;
    idle_.cancel();
    readSource_.reset();
    hangUpSource_.reset();
    writeSource_.reset();
    server_.drop(id_);
  }

  ControlServer& server_;
  std::uint64_t id_;
  int fd_;
  SourcePtr readSource_;
  SourcePtr hangUpSource_;
  SourcePtr writeSource_;
  TimerHandle idle_;
  std::string input_;
  std::string output_;
  bool discarding_ = false;
  bool endOfInput_ = false;
  bool pending_ = false;
  // True while handle() is on the stack, which is how the reply callback tells an immediate answer
  // from a later one.
  bool dispatching_ = false;
  bool closed_ = false;
  std::uint64_t sequence_ = 0;

  friend class ControlServer;
};

ControlServer::DefaultFolder ControlServer::defaultFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return {std::filesystem::path(runtime) / "ombrel"};
  // As the XDG rules ask: a replacement with the same properties, private to this user.
  const char* temporary = std::getenv("TMPDIR");
  std::filesystem::path base = temporary != nullptr && *temporary == '/' ? temporary : "/tmp";
  return {base / ("ombrel-" + std::to_string(::geteuid())), true};
}

std::expected<void, ControlServerError> ControlServer::checkFolder(
    const std::filesystem::path& folder) {
  return openAndCheck(folder, false);
}

std::filesystem::path ControlServer::socketPath(const std::filesystem::path& folder) {
  return folder / kSocketName;
}

bool ControlServer::acceptsPeer(std::optional<uid_t> peerUid, uid_t ownUid) {
  return peerUid && *peerUid == ownUid;
}

// path_ is built from options_, since the parameter has been moved from by then; options_ must
// therefore be declared before path_.
ControlServer::ControlServer(MainQueue& queue, GMainContext* context, ControlHandler& handler,
                             Options options)
    : queue_(queue),
      context_(context),
      handler_(handler),
      options_(std::move(options)),
      path_(socketPath(options_.folder)) {}

// If listen() fails halfway, the server's destructor closes what had been opened.
std::expected<std::unique_ptr<ControlServer>, ControlServerError> ControlServer::start(
    MainQueue& queue, GMainContext* context, ControlHandler& handler, Options options) {
  std::unique_ptr<ControlServer> server(
      new ControlServer(queue, context, handler, std::move(options)));
  auto listening = server->listen();
  if (!listening) return std::unexpected(listening.error());
  return server;
}

std::expected<void, ControlServerError> ControlServer::listen() {
  auto folder = prepareFolder(options_.folder);
  if (!folder) return folder;

  // The lock settles which of two instances starting at once owns the socket.
  const auto lockPath = options_.folder / kLockName;
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd_ < 0) return std::unexpected(systemError("cannot open " + lockPath.native()));
  // Does not wait for the holder. The lock lasts as long as lockFd_ stays open.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(ControlServerError{ControlServerError::Kind::alreadyRunning,
                                                "Ombrel is already running for this user"});
    }
    return std::unexpected(systemError("cannot lock " + lockPath.native()));
  }

  auto address = socketAddress(path_);
  if (!address) return std::unexpected(address.error());

  // Holding the lock, a socket file left behind can only be a dead instance's; anything else in
  // its place is not ours to delete.
  struct stat existing {};
  // lstat looks at a symlink itself, so one in the socket's place is refused and not followed.
  if (::lstat(path_.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return std::unexpected(ControlServerError{ControlServerError::Kind::unsafeFolder,
                                                path_.native() + " is not a socket"});
    }
    // If something still accepts connections there, the path is in use despite the lock and is
    // left alone.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&*address),
                                        sizeof *address) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      return std::unexpected(ControlServerError{ControlServerError::Kind::alreadyRunning,
                                                "Ombrel is already running for this user"});
    }
    if (::unlink(path_.c_str()) != 0) {
      return std::unexpected(systemError("cannot replace " + path_.native()));
    }
    log_.info("replaced the control socket of an instance that is gone");
  }

  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return std::unexpected(systemError("cannot create the control socket"));
  // Linux gives the bound file the socket's own mode, so it is never open to others, not even
  // for the moment before the chmod below.
  ::fchmod(listenFd_, 0600);
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(systemError("cannot bind " + path_.native()));
  }
  if (::chmod(path_.c_str(), 0600) != 0) {
    return std::unexpected(systemError("cannot restrict " + path_.native()));
  }
  struct stat bound {};
  // Lets the destructor tell this socket from a later one at the same path; 0 means unknown, and
  // the file then stays.
  if (::lstat(path_.c_str(), &bound) == 0) socketInode_ = bound.st_ino;
  if (::listen(listenFd_, SOMAXCONN) != 0) {
    return std::unexpected(systemError("cannot listen on " + path_.native()));
  }
  listenSource_ = g_unix_fd_source_new(listenFd_, G_IO_IN);
  g_source_set_callback(listenSource_,
                        G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
                          static_cast<ControlServer*>(data)->acceptClients();
                          return G_SOURCE_CONTINUE;
                        }),
                        this, nullptr);
  g_source_attach(listenSource_, context_);
  return {};
}

ControlServer::~ControlServer() {
  // Connections first: closing one calls back into drop().
  auto connections = std::move(connections_);
  for (auto& [id, connection] : connections) connection->closed_ = true;
  connections.clear();
  if (listenSource_ != nullptr) destroySource(listenSource_);
  if (listenFd_ >= 0) {
    struct stat current {};
    if (socketInode_ != 0 && ::lstat(path_.c_str(), &current) == 0 &&
        current.st_ino == socketInode_) {
      ::unlink(path_.c_str());
    }
    ::close(listenFd_);
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

void ControlServer::acceptClients() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log_.error(std::string("control socket accept failed: ") + std::strerror(errno));
      }
      return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool readable = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    if (!acceptsPeer(readable ? std::optional<uid_t>(peer.uid) : std::nullopt, ::geteuid())) {
      log_.notice("control socket refused a client of uid " + std::to_string(peer.uid));
      ::close(fd);
      continue;
    }
    if (connections_.size() >= options_.maxClients) {
      log_.notice("control socket has too many clients; refused one");
      ::close(fd);
      continue;
    }
    const auto id = nextId_++;
    auto connection = std::make_shared<Connection>(*this, id, fd);
    connections_.emplace(id, connection);
    connection->begin();
  }
}

void ControlServer::drop(std::uint64_t id) {
  connections_.erase(id);
}

std::size_t ControlServer::bufferedBytes() const {
  std::size_t total = 0;
  for (const auto& [id, connection] : connections_) {
    // Capacity, not size: a string that was emptied may still hold its memory.
    total += connection->input_.capacity() + connection->output_.capacity();
  }
  return total;
}

}  // namespace ombrel
