// The desktop front end's root: owns the QML engine, the adapters over the app model, the panel
// (a frameless popup the tray places), the settings window and the pairing question's dialog.
// Made by the application shell after the model, on the main thread that runs Qt's loop (the
// GLib dispatcher, which also runs the model's MainQueue); the model must outlive it.
#pragma once

#include <QObject>
#include <QPoint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Tovrand/SignIn/AppleWebSignInSession.h"
#include "TovrandKit/Cloud/APIClient.h"
#include "TovrandKit/Runtime/MainQueue.h"

class QQmlEngine;
class QQuickWindow;

namespace ombrel {

class AppModel;
class DialogApprovalPrompt;

// What the root takes from the application shell, or from a test.
struct UiRootOptions {
  // Where the sign-in view's web sign-in goes (the settings' endpoints, as the headless host).
  AppleWebSignIn::Endpoints signInEndpoints = AppleWebSignIn::Endpoints::builtIn();
  // Makes that web sign-in; empty: the default browser with signInEndpoints.
  std::function<std::unique_ptr<AppleWebSignInSession>()> makeSignIn;
  // Opens a URL (the desktop's settings pages); empty: the desktop's URL handler.
  std::function<bool(const std::string& url)> openUrl;
  // Lists and removes the account's devices; empty: the model's API client and
  // removeAccountDevice.
  std::function<void(APIClient::Completion<std::vector<AccountDevice>>)> loadAccountDevices;
  std::function<void(std::string id, std::function<void(std::expected<void, APIError>)>)>
      removeAccountDevice;
};

class UiRoot : public QObject {
  Q_OBJECT

 public:
  using Options = UiRootOptions;

  // `queue` is the model's; `prompt` is the one given to the model at its creation, and its
  // questions show from now on.
  UiRoot(MainQueue& queue, std::shared_ptr<AppModel> model,
         std::shared_ptr<DialogApprovalPrompt> prompt, Options options = {});
  ~UiRoot() override;
  UiRoot(const UiRoot&) = delete;
  UiRoot& operator=(const UiRoot&) = delete;

  // Shows the panel with a corner at `screenPoint` (the tray icon's), kept inside that screen.
  void showPanel(QPoint screenPoint);
  void hidePanel();
  [[nodiscard]] bool panelVisible() const;
  // Shows the settings window, raises it and asks for focus.
  void showSettings();
  // An "ombrel-mac" callback URL for the sign-in view's waiting web sign-in; whether it finished
  // one.
  bool deliverSignInCallback(std::string_view url);

  [[nodiscard]] QQmlEngine& engine();
  // For the shell's placement and for tests; null until made.
  [[nodiscard]] QQuickWindow* panelWindow() const;
  [[nodiscard]] QQuickWindow* settingsWindow() const;
  [[nodiscard]] QQuickWindow* approvalWindow() const;

 Q_SIGNALS:
  // "Quit Ombrel": the shell ends a running session and quits.
  void quitRequested();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ombrel
