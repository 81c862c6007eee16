// The app model as the QML views see it: its published fields, and the texts and conditions the
// panel and the settings window derive from them, as properties with one change signal, and its
// operations as invokable methods. Owned by the UiRoot on the main thread; holds the model
// strongly and re-reads it on every change the model announces.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <functional>
#include <memory>
#include <string>

#include "TovrandKit/Runtime/Clock.h"
#include "TovrandKit/Runtime/Published.h"

namespace ombrel {

class AppModel;
class AppleWebSignInSession;

class AppAdapter : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(bool paused READ paused NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool stayAwake READ stayAwake NOTIFY changed)
  Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY changed)
  Q_PROPERTY(bool screenRecordingGranted READ screenRecordingGranted NOTIFY changed)
  Q_PROPERTY(bool accessibilityGranted READ accessibilityGranted NOTIFY changed)
  Q_PROPERTY(QString signalingState READ signalingState NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY changed)
  Q_PROPERTY(QString panelStatus READ panelStatus NOTIFY changed)
  Q_PROPERTY(QString presence READ presence NOTIFY changed)
  Q_PROPERTY(QString onlineHelp READ onlineHelp NOTIFY changed)
  Q_PROPERTY(QString macName READ macName CONSTANT)
  Q_PROPERTY(QString thisDeviceId READ thisDeviceId CONSTANT)
  Q_PROPERTY(bool hasConnectedPeer READ hasConnectedPeer NOTIFY changed)
  Q_PROPERTY(QString connectedName READ connectedName NOTIFY changed)
  Q_PROPERTY(QString connectedSymbol READ connectedSymbol NOTIFY changed)
  Q_PROPERTY(QString connectedDetail READ connectedDetail NOTIFY changed)
  Q_PROPERTY(QVariantList pairedDevices READ pairedDevices NOTIFY changed)
  Q_PROPERTY(bool permissionsMissing READ permissionsMissing NOTIFY changed)
  Q_PROPERTY(QString permissionWarning READ permissionWarning NOTIFY changed)
  Q_PROPERTY(QString permissionHelp READ permissionHelp NOTIFY permissionHelpChanged)
  Q_PROPERTY(bool pairEnabled READ pairEnabled NOTIFY changed)
  Q_PROPERTY(QString goOfflineText READ goOfflineText NOTIFY changed)
  Q_PROPERTY(bool codeShown READ codeShown NOTIFY changed)
  Q_PROPERTY(bool codeExpired READ codeExpired NOTIFY changed)
  Q_PROPERTY(QString codeHint READ codeHint NOTIFY changed)
  Q_PROPERTY(QString lastPairedText READ lastPairedText NOTIFY changed)
  Q_PROPERTY(QString linkUrl READ linkUrl NOTIFY changed)
  Q_PROPERTY(QString qrSource READ qrSource NOTIFY changed)
  // "Works once. Expires in 4:59", and the live figure alone, which the view lays out in
  // equal-width digits.
  Q_PROPERTY(QString countdownText READ countdownText NOTIFY countdownChanged)
  Q_PROPERTY(QString countdown READ countdown NOTIFY countdownChanged)

 public:
  struct Environment {
    std::function<std::unique_ptr<AppleWebSignInSession>()> makeSignIn;
    std::function<bool(const std::string& url)> openUrl;
    std::function<WallClock::time_point()> now;
  };

  AppAdapter(std::shared_ptr<AppModel> model, Environment environment, QObject* parent = nullptr);
  ~AppAdapter() override;

  [[nodiscard]] AppModel& model() { return *model_; }

  [[nodiscard]] bool signedIn() const;
  [[nodiscard]] bool paused() const;
  [[nodiscard]] bool busy() const;
  [[nodiscard]] bool stayAwake() const;
  [[nodiscard]] bool launchAtLogin() const;
  [[nodiscard]] bool screenRecordingGranted() const;
  [[nodiscard]] bool accessibilityGranted() const;
  [[nodiscard]] QString signalingState() const;
  [[nodiscard]] QString errorMessage() const;
  [[nodiscard]] QString statusTitle() const;
  [[nodiscard]] QString panelStatus() const;
  [[nodiscard]] QString presence() const;
  [[nodiscard]] QString onlineHelp() const;
  [[nodiscard]] QString macName() const;
  [[nodiscard]] QString thisDeviceId() const;
  [[nodiscard]] bool hasConnectedPeer() const;
  [[nodiscard]] QString connectedName() const;
  [[nodiscard]] QString connectedSymbol() const;
  [[nodiscard]] QString connectedDetail() const;
  // One map per paired device, in list order: deviceId, name, symbol, active (connected or
  // online), panelStatus and settingsStatus.
  [[nodiscard]] QVariantList pairedDevices() const;
  [[nodiscard]] bool permissionsMissing() const;
  [[nodiscard]] QString permissionWarning() const;
  [[nodiscard]] QString permissionHelp() const { return permissionHelp_; }
  [[nodiscard]] bool pairEnabled() const;
  [[nodiscard]] QString goOfflineText() const;
  [[nodiscard]] bool codeShown() const;
  [[nodiscard]] bool codeExpired() const;
  [[nodiscard]] QString codeHint() const;
  [[nodiscard]] QString lastPairedText() const;
  [[nodiscard]] QString linkUrl() const;
  [[nodiscard]] QString qrSource() const;
  [[nodiscard]] QString countdownText() const;
  [[nodiscard]] QString countdown() const;

  Q_INVOKABLE void setOnline(bool online);
  Q_INVOKABLE void setStayAwake(bool flag);
  Q_INVOKABLE void setLaunchAtLogin(bool flag);
  Q_INVOKABLE void signIn();
  Q_INVOKABLE void signOut();
  Q_INVOKABLE void disconnect();
  // The panel's "Pair a Device…": a fresh code, then the settings window that shows it.
  Q_INVOKABLE void pairDevice();
  Q_INVOKABLE void showCode();
  Q_INVOKABLE void cancelCode();
  Q_INVOKABLE void copyLink();
  Q_INVOKABLE void removePairedPeer(const QString& deviceId);
  Q_INVOKABLE void allowScreenRecording();
  Q_INVOKABLE void allowAccessibility();
  Q_INVOKABLE void dismissPermissionHelp();
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void quit();

  // The sign-in view's web sign-in, for the scheme handler's callback URL.
  bool deliverSignInCallback(std::string_view url);

 Q_SIGNALS:
  void changed();
  void countdownChanged();
  void permissionHelpChanged();
  void openSettingsRequested();
  void quitRequested();

 private:
  void modelChanged();

  std::shared_ptr<AppModel> model_;
  Environment environment_;
  std::unique_ptr<AppleWebSignInSession> signIn_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Subscription changes_;
  QTimer countdown_;
  QString permissionHelp_;
  quint64 qrGeneration_ = 0;
  std::string qrLink_;
};

}  // namespace ombrel
