// The process root that every front end shares, and the one place where the host's parts are
// chosen and wired: the control socket, started before the model so that a second instance stops
// before it touches the keychain or the cloud; the app model on the system's services (settings,
// keychain, or the file keychain when asked for, D-Bus, the window system's layers), built once
// the keychain has been read on a thread of its own; and the control verbs on that model, so
// `ombrel ctl` and the scheme handler reach whichever front end runs. Main thread only.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tovrand/App/AppModel.h"
#include "Tovrand/Control/ControlServer.h"
#include "Tovrand/Headless/AppControlHandler.h"
#include "Tovrand/Host/SessionMemoryTrim.h"
#include "Tovrand/Pairing/SharedApprovalPrompt.h"

namespace ombrel {

class HostProcess {
 public:
  struct Options {
    // What the launch-at-login entry runs; empty: `ombrel`.
    std::vector<std::string> loginCommand;
  };

  // Turns the main context while the keychain is read, so the socket answers meanwhile; a quit
  // signal then ends the start with an error. The error is a sentence for the person who
  // started the program.
  [[nodiscard]] static std::expected<std::unique_ptr<HostProcess>, std::string> start(
      MainQueue& queue, Options options);
  // Stops answering the socket first, then lets the model go.
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  [[nodiscard]] const std::shared_ptr<AppModel>& model() const { return model_; }
  // The pairing question's shared prompt: front ends add their own ways to answer.
  [[nodiscard]] SharedApprovalPrompt& prompt() { return *prompt_; }
  [[nodiscard]] AppControlHandler& control() { return *handler_; }
  [[nodiscard]] const ControlServer& server() const { return *server_; }
  [[nodiscard]] const UserSettings& settings() const { return *settings_; }

  // The session host the model runs on the system: the host service on the window system's
  // capture and input layers, asking `permissions` for every message. Public for tests that
  // run the model with the real host service.
  [[nodiscard]] static AppModel::HostFactory hostServiceFactory(
      MainQueue& queue, std::shared_ptr<PermissionSource> permissions);

  // Quitting: a running session ends with "hostQuit" so the device hears why. Returns whether
  // one was running (the caller then gives the message a moment to leave).
  bool endSessionForQuit();

 private:
  class LateHandler;
  HostProcess();

  std::unique_ptr<LateHandler> late_;
  std::unique_ptr<ControlServer> server_;
  std::shared_ptr<UserSettings> settings_;
  std::shared_ptr<SharedApprovalPrompt> prompt_;
  std::shared_ptr<AppModel> model_;
  std::unique_ptr<AppControlHandler> handler_;
  std::unique_ptr<SessionMemoryTrim> trim_;
  Subscription sessionWatch_;
};

}  // namespace ombrel
