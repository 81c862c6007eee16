#include "Tovrand/Headless/HostProcess.h"

#include "Tovrand/App/Linux/XdgAutostartLoginItem.h"
#include "TovrandKit/Stores/Linux/FileSecretStore.h"

namespace ombrel {

// Requests that come in before the model exists are turned away.
class HostProcess::LateHandler final : public ControlHandler {
 public:
  void handle(const ControlRequest& request, Reply reply) override {
    if (target) return target->handle(request, std::move(reply));
    reply(ControlAnswer::failure(ControlErrorCode::refused, "The host is starting."));
  }
  ControlHandler* target = nullptr;
};

HostProcess::HostProcess() : late_(std::make_unique<LateHandler>()) {}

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
  AppModel::Dependencies dependencies;
  dependencies.queue = &queue;
  dependencies.settings = process->settings_;
  if (process->settings_->boolean(UserSettings::kFileKeychain).value_or(false)) {
    dependencies.secrets = std::make_shared<FileSecretStore>(FileSecretStore::defaultFolder());
  }
  if (!options.loginCommand.empty()) {
    dependencies.loginItem = std::make_shared<XdgAutostartLoginItem>(
        XdgAutostartLoginItem::defaultConfigHome(), std::move(options.loginCommand));
  }
  dependencies.approvalPrompt = process->prompt_;
  process->model_ = AppModel::create(std::move(dependencies));
  process->handler_ = std::make_unique<AppControlHandler>(AppControlHandler::Parts{
      .queue = &queue,
      .model = process->model_,
      .prompt = process->prompt_,
      .browser = makeSystemUrlOpener(),
      .endpoints = AppleWebSignIn::Endpoints::fromSettings(*process->settings_),
      .http = nullptr,
  });
  process->late_->target = process->handler_.get();
  process->trim_ = std::make_unique<SessionMemoryTrim>(queue);
  process->sessionWatch_ = process->model_->host().observe([process = process.get()] {
    process->trim_->sessionChanged(process->model_->host().connectedPeer().has_value());
  });
  return process;
}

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
  bool connected = model_->host().connectedPeer().has_value();
  model_->host().endSession(EndReason::hostQuit);
  return connected;
}

}  // namespace ombrel
