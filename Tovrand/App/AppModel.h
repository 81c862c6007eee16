// The application's one observable object: on the platform and collaborators it is given, it
// creates and owns the long-lived services (identity, token store, API client, sealer, the host
// service through the factory it is given, pairing controller, lock monitor, keep-awake and,
// while signed in and not paused, the signaling connection), routes every signaling frame, seals
// and sends what the host service and the pairing controller send, and publishes the state the
// views show. Created once at launch and kept for the process's life; everything here lives on
// the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tovrand/App/AppStatus.h"
#include "Tovrand/App/KeychainStartup.h"
#include "Tovrand/App/LoginItem.h"
#include "Tovrand/App/PermissionSource.h"
#include "Tovrand/App/SessionHost.h"
#include "Tovrand/Pairing/ApprovalPrompt.h"
#include "Tovrand/Pairing/PairingController.h"
#include "Tovrand/System/KeepAwake.h"
#include "Tovrand/System/LockMonitor.h"
#include "TovrandKit/Cloud/APIClient.h"
#include "TovrandKit/Cloud/HttpSession.h"
#include "TovrandKit/Cloud/ServerConfig.h"
#include "TovrandKit/CloudSignaling/CloudSignaling.h"
#include "TovrandKit/Identity/DeviceIdentity.h"
#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Runtime/MainQueue.h"
#include "TovrandKit/Runtime/Published.h"
#include "TovrandKit/Sealing/MessageSealer.h"
#include "TovrandKit/Settings/UserSettings.h"
#include "TovrandKit/SignIn/AppleWebSignIn.h"
#include "TovrandKit/Stores/PairedPeers.h"
#include "TovrandKit/Stores/SecretStore.h"
#include "TovrandKit/Stores/TokenStoring.h"

namespace ombrel {

class AppModel : public std::enable_shared_from_this<AppModel> {
 public:
  using Phase = AppPhase;

  static constexpr std::string_view kIdentityService = "com.ombrel.identity";
  static constexpr std::string_view kTokenService = "com.ombrel.tokens";
  static constexpr std::string_view kDataFolderName = "Ombrel";
  static constexpr auto kPermissionPollInterval = std::chrono::seconds(2);

  struct HostOptions {
    // Peer sessions gather on loopback alone (the developer setting of the same name).
    bool iceLoopbackOnly = false;
  };
  using HostFactory = std::function<std::shared_ptr<SessionHost>(
      std::shared_ptr<APIClient> api, LockMonitor& lock, HostOptions options)>;

  // The platform and the collaborators, each chosen once by the process root (HostProcess) or by
  // a test. None may be null or empty unless it says so.
  struct Dependencies {
    MainQueue* queue = nullptr;
    std::shared_ptr<UserSettings> settings;
    std::shared_ptr<HttpSession> http;
    // Keychain service of the tokens (tests give each run its own); the store is the one that
    // KeychainStartup chose.
    std::string tokenService{kTokenService};
    std::shared_ptr<PairedPeers> pairedPeers;
    // Read once; an empty name shows as "Mac".
    std::function<std::string()> macName;
    std::function<std::unique_ptr<LockSignals>()> lockSignals;
    std::unique_ptr<DisplaySleepBlocker> sleepBlocker;
    std::shared_ptr<LoginItem> loginItem;
    std::shared_ptr<PermissionSource> permissions;
    HostFactory makeHost;
    // Where the pairing controller asks the user: a front end's.
    std::shared_ptr<ApprovalPrompt> approvalPrompt;
    // Empty: the signaling connection's own jitter.
    CloudSignaling::JitterSource jitter;
  };

  // Runs the start-up (see the constructor) on what was read from the keychain (off the main
  // thread, in the application) and, when signed in and not paused, connects.
  static std::shared_ptr<AppModel> create(Dependencies dependencies, KeychainStartup keychain);
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // Views' operations.
  void signInWithApple(AppleCredential credential);
  void signOut();
  void setPaused(bool flag);
  void setStayAwake(bool flag);
  void setLaunchAtLogin(bool flag);
  // The message the views show; they set it for failures of their own (the web sign-in), which
  // the model's next sign-in clears like any other.
  void setErrorMessage(std::optional<std::string> message);
  // Removes a device from the account, then from this host; a failure changes nothing here.
  void removeAccountDevice(std::string id, std::function<void(std::expected<void, APIError>)> done);
  // Removes a paired device here at once, then from the account in the background.
  void removePairedPeer(const PairedPeer& peer);

  [[nodiscard]] std::string statusTitle() const;
  [[nodiscard]] bool needsAttention() const;
  [[nodiscard]] static std::string errorText(const APIError& error) {
    return AppStatus::errorText(error);
  }

  // Internal steps, public for the front ends' tests and the lifecycle.
  void startSignaling();
  void stopSignaling();
  void updateKeepAwake();
  void refreshPermissions();
  void handleFrame(const std::string& from, const std::string& type, const Bytes& payload);

  // Published state: views read and subscribe; only the model sets.
  [[nodiscard]] Published<Phase>& phase() { return phase_; }
  [[nodiscard]] Published<SignalingState>& signalingState() { return signalingState_; }
  [[nodiscard]] Published<std::set<std::string>>& onlineDevices() { return onlineDevices_; }
  [[nodiscard]] Published<bool>& paused() { return paused_; }
  [[nodiscard]] Published<std::vector<PairedPeer>>& pairedPeers() { return pairedPeers_; }
  [[nodiscard]] Published<std::optional<std::string>>& errorMessage() { return errorMessage_; }
  [[nodiscard]] Published<bool>& busy() { return busy_; }
  [[nodiscard]] Published<bool>& stayAwake() { return stayAwake_; }
  [[nodiscard]] Published<bool>& launchAtLogin() { return launchAtLogin_; }
  [[nodiscard]] Published<bool>& screenRecordingGranted() { return screenRecordingGranted_; }
  [[nodiscard]] Published<bool>& accessibilityGranted() { return accessibilityGranted_; }
  // Set after every change of any published field, and of the host service or pairing
  // controller: views that observe only the model refresh on those too.
  [[nodiscard]] Published<std::uint64_t>& changes() { return changes_; }

  // The services, for the views and the lifecycle.
  [[nodiscard]] const DeviceIdentity& identity() const { return *identity_; }
  [[nodiscard]] const std::string& macName() const { return macName_; }
  [[nodiscard]] const ServerConfig& config() const { return config_; }
  [[nodiscard]] SessionHost& host() { return *host_; }
  [[nodiscard]] PairingController& pairing() { return *pairing_; }
  [[nodiscard]] LockMonitor& lock() { return *lock_; }
  [[nodiscard]] const KeepAwake& keepAwake() const { return *keepAwake_; }
  [[nodiscard]] const std::shared_ptr<APIClient>& api() const { return api_; }
  [[nodiscard]] PairedPeers& peers() { return *peers_; }
  [[nodiscard]] const MessageSealer& sealer() const { return *sealer_; }
  [[nodiscard]] const std::shared_ptr<CloudSignaling>& signaling() const { return signaling_; }

 private:
  AppModel(Dependencies dependencies, KeychainStartup keychain);
  void wire();

  template <typename T>
  void assign(Published<T>& field, T value) {
    field.set(std::move(value));
    announce();
  }
  void announce() { changes_.set(changes_.value() + 1); }

  void sendPeerMessage(const std::string& to, const PeerMessage& message);
  bool sendRaw(const std::string& to, const std::string& type, const Bytes& payload);
  void storePaired(const PairedPeer& peer);
  void signalingStateChanged(SignalingState state);
  void schedulePermissionPoll();
  [[nodiscard]] bool sessionIsWith(std::string_view deviceId) const;

  Dependencies deps_;
  MainQueue& queue_;
  Logger log_{"app"};

  Published<Phase> phase_{Phase::signedOut};
  Published<SignalingState> signalingState_{SignalingState::offline};
  Published<std::set<std::string>> onlineDevices_;
  Published<bool> paused_{false};
  Published<std::vector<PairedPeer>> pairedPeers_;
  Published<std::optional<std::string>> errorMessage_;
  Published<bool> busy_{false};
  Published<bool> stayAwake_{true};
  Published<bool> launchAtLogin_{false};
  Published<bool> screenRecordingGranted_{false};
  Published<bool> accessibilityGranted_{false};
  Published<std::uint64_t> changes_{0};

  std::optional<DeviceIdentity> identity_;
  std::string macName_;
  ServerConfig config_;
  std::unique_ptr<LockMonitor> lock_;
  std::shared_ptr<TokenStoring> tokens_;
  std::shared_ptr<PairedPeers> peers_;
  std::unique_ptr<KeepAwake> keepAwake_;
  std::shared_ptr<APIClient> api_;
  std::optional<MessageSealer> sealer_;
  std::shared_ptr<SessionHost> host_;
  std::shared_ptr<PairingController> pairing_;
  std::shared_ptr<CloudSignaling> signaling_;
  std::vector<Subscription> bag_;
  std::vector<Subscription> signalingBag_;
  TimerHandle permissionTimer_;
  std::optional<std::string> startupMessage_;
};

}  // namespace ombrel
