/*
 * Brings the host up in one fixed sequence and takes it down in an order that respects who points
 * at whom. The control server is given a small forwarding handler, which refuses requests until
 * its target is set. The secrets are then loaded on a second thread while the calling thread keeps
 * turning the default GLib context. After that the model and the real control handler are built,
 * the target is set, and an observer passes peer changes on to the memory trim. Every early return
 * drops the half-built object, so the destructor has to cope with members that are still null.
 */
#include "Tovrand/Headless/HostProcess.h"

#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "Tovrand/App/Linux/MacName.h"
#include "Tovrand/App/Linux/XdgAutostartLoginItem.h"
#include "Tovrand/Host/DisplayLayers.h"
#include "Tovrand/Host/HostService.h"
#include "Tovrand/Host/HostServiceSessionHost.h"
#include "TovrandKit/Stores/Linux/FileSecretStore.h"

namespace ombrel {
namespace {

// Reads the keychain on a thread of its own while the main context keeps turning, so the control
// socket answers ("The host is starting.") for as long as the keyring's unlock prompt waits. A
// quit signal meanwhile ends the wait with nothing: the front ends' own handlers see it too, but
// their loops are not running yet.
std::optional<KeychainStartup> readKeychain(KeychainStartup::Options options) {
  // Owned jointly by the loader thread and the waiting call. After a quit signal the call returns
  // first, and the thread must still have somewhere valid to put its result.
  struct Shared {
    std::mutex mutex;
    std::optional<KeychainStartup> result;
    std::atomic<bool> done{false};
  };
  auto shared = std::make_shared<Shared>();
  // Detached: after a quit signal nobody waits for a prompt that may stay up for its whole limit.
  std::thread([shared, options = std::move(options)] {
    auto result = KeychainStartup::load(options);
    {
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(result));
    }
    // Set only once the result is stored, so whoever sees done as true finds the result filled in.
    // The wakeup that follows is needed because the waiting loop blocks inside
    // g_main_context_iteration and would not look at the flag again until some other event
    // arrived.
    shared->done = true;
    g_main_context_wakeup(nullptr);
  }).detach();

  bool quit = false;
  auto onQuit = +[](gpointer data) -> gboolean {
    *static_cast<bool*>(data) = true;
    // Keeps the source installed even after it has fired, so the g_source_remove calls below still
    // get a valid id.
    return G_SOURCE_CONTINUE;
  };
  // Both sources hold a pointer to the local quit flag, so they have to be removed before this
  // function returns on any path.
  guint terminate = g_unix_signal_add(SIGTERM, onQuit, &quit);
  guint interrupt = g_unix_signal_add(SIGINT, onQuit, &quit);
  while (!shared->done && !quit) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(terminate);
  g_source_remove(interrupt);
  // Done is tested rather than quit: if the result arrived together with a signal, it is still
  // handed over.
  if (!shared->done) return std::nullopt;
  std::lock_guard lock(shared->mutex);
  return std::move(shared->result);
}

}  // namespace

// Requests that come in before the model exists are turned away.
class HostProcess::LateHandler final : public ControlHandler {
 public:
  // Target is looked up for each request, so the server started with this handler never has to be
  // told when the model is ready or going away.
  void handle(const ControlRequest& request, Reply reply) override {
    if (target) return target->handle(request, std::move(reply));
    reply(ControlAnswer::failure(ControlErrorCode::refused, "The host is starting."));
  }
  ControlHandler* target = nullptr;
};

// The handler exists from construction because start() passes it to the control server before
// anything else is built.
HostProcess::HostProcess() : late_(std::make_unique<LateHandler>()) {}

// The queue is captured by reference and must outlive the factory and the hosts it makes. Both
// permission checks are filled in here, so HostService does not fall back on the permissions that
// come with the display layers, and the hosts ask the same source the caller holds.
AppModel::HostFactory HostProcess::hostServiceFactory(
    MainQueue& queue, std::shared_ptr<PermissionSource> permissions) {
  return [&queue, permissions = std::move(permissions)](
             std::shared_ptr<APIClient> api, LockMonitor& lock, AppModel::HostOptions options) {
    // The model keeps the API client for as long as the host service.
    return makeSessionHost(HostService::create(
        queue, *api, lock, DisplayLayers::make(queue),
        HostServiceOptions{
            .iceLoopbackOnly = options.iceLoopbackOnly,
            .captureGranted = [permissions] { return permissions->screenRecordingGranted(); },
            .inputGranted = [permissions] { return permissions->accessibilityGranted(); }}));
  };
}

// Works from the cheapest refusal to the most expensive step: socket, settings, keychain, model,
// control handler. The queue is kept by reference in several parts and must outlive the returned
// object.
std::expected<std::unique_ptr<HostProcess>, std::string> HostProcess::start(MainQueue& queue,
                                                                            Options options) {
  auto folder = ControlServer::defaultFolder();
  if (folder.replacesRuntimeFolder) {
    Logger("control").notice("XDG_RUNTIME_DIR is not set; the control socket is in " +
                             folder.path.native() + " instead");
  }
  std::unique_ptr<HostProcess> process(new HostProcess());
  auto started = ControlServer::start(queue, nullptr, *process->late_, {.folder = folder.path});
  if (!started) {
    if (started.error().kind == ControlServerError::Kind::alreadyRunning) {
      return std::unexpected(
          "an Ombrel host is already running for this user; talk to it with `ombrel ctl "
          "status`.");
    }
    return std::unexpected(started.error().message);
  }
  process->server_ = std::move(*started);

  process->settings_ = std::make_shared<UserSettings>();
  process->prompt_ = std::make_shared<SharedApprovalPrompt>();
  KeychainStartup::Options keychain{.secrets = nullptr,
                                    .choice = {},
                                    .identityService = std::string(AppModel::kIdentityService),
                                    .tokenService = std::string(AppModel::kTokenService)};
  if (process->settings_->boolean(UserSettings::kFileKeychain).value_or(false)) {
    keychain.secrets = std::make_shared<FileSecretStore>(FileSecretStore::defaultFolder());
  }
  // Accepts 0 to 3600 seconds inclusive, fractions too: 2.5 becomes 2500 ms. A missing value, one
  // outside the range or a NaN fails the test and leaves promptLimit at its default, and the
  // bounds also keep the cast to an integer within range.
  if (auto seconds = process->settings_->number(UserSettings::kKeychainPromptSeconds);
      seconds && *seconds >= 0 && *seconds <= 3600) {
    keychain.choice.promptLimit =
        std::chrono::milliseconds(static_cast<std::int64_t>(*seconds * 1000));
  }
  // The main context turns inside this call, so control requests can arrive while model_ and
  // handler_ are still null; the late handler answers them.
  auto loaded = readKeychain(std::move(keychain));
  if (!loaded) return std::unexpected("stopped while reading the keychain.");

  auto http = HttpSession::shared();
  std::shared_ptr<PermissionSource> permissions = makeSystemPermissions();
  auto loginCommand = options.loginCommand.empty() ? std::vector<std::string>{"ombrel"}
                                                   : std::move(options.loginCommand);
  process->model_ = AppModel::create(
      {
          .queue = &queue,
          .settings = process->settings_,
          .http = http,
          .tokenService = std::string(AppModel::kTokenService),
          .pairedPeers = PairedPeers::inDataFolder(AppModel::kDataFolderName),
          .macName = [] { return ombrel::macName(); },
          .lockSignals = makeSystemLockSignals,
          .sleepBlocker = makeSystemDisplaySleepBlocker(),
          .loginItem = std::make_shared<XdgAutostartLoginItem>(
              XdgAutostartLoginItem::defaultConfigHome(), std::move(loginCommand)),
          .permissions = permissions,
          .makeHost = hostServiceFactory(queue, permissions),
          .approvalPrompt = process->prompt_,
          .jitter = {},
      },
      std::move(*loaded));
  process->handler_ = std::make_unique<AppControlHandler>(AppControlHandler::Parts{
      .queue = &queue,
      .model = process->model_,
      .prompt = process->prompt_,
      .browser = makeSystemUrlOpener(),
      .endpoints = AppleWebSignIn::Endpoints::fromSettings(*process->settings_),
      .http = http,
  });
  // From here on requests reach the real handler. It comes after the handler is complete, because
  // the server may forward to it as soon as the context turns again.
  process->late_->target = process->handler_.get();
  process->trim_ = std::make_unique<SessionMemoryTrim>(queue);
  // The raw pointer stays valid when the unique_ptr is returned, since only ownership moves. The
  // callback uses both trim_ and model_, so the subscription must end before either of them.
  process->sessionWatch_ = process->model_->host().observe([process = process.get()] {
    process->trim_->sessionChanged(process->model_->host().connectedPeer().has_value());
  });
  return process;
}

// Each step removes a user before the thing it uses: the observer before trim_, the server before
// the handlers it calls, and the handler, which holds its own reference to the model, before
// model_. The late handler goes last, with the remaining members, because the server was started
// with a reference to it.
HostProcess::~HostProcess() {
  late_->target = nullptr;
  sessionWatch_.reset();
  trim_.reset();
  server_.reset();
  handler_.reset();
  model_.reset();
}

bool HostProcess::endSessionForQuit() {
  if (!model_) return false;
  // Read before the session is ended, because HostService clears its connected peer when it does
  // so.
  bool connected = model_->host().connectedPeer().has_value();
  model_->host().endSession(EndReason::hostQuit);
  return connected;
}

}  // namespace ombrel
