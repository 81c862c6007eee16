/*
 * Presents the model to the views: getters read its published values on demand, and operations
 * pass straight on to it or to its pairing and host. Little is kept here: the last link seen with
 * its generation number, the permission help text, the web sign-in session and a one-second timer.
 * A model change runs modelChanged(), which brings the link and timer up to date before it signals
 * the views. The timer runs only while an unexpired code exists, and it is also what notices the
 * expiry.
 */
#include "Tovrand/UI/AppAdapter.h"

#include <QClipboard>
#include <QGuiApplication>
#include <algorithm>

#include "Tovrand/App/AppModel.h"
#include "Tovrand/SignIn/AppleWebSignInSession.h"
#include "Tovrand/UI/ViewText.h"

namespace ombrel {

namespace {

// Converts by length, so the view needs no terminating null.
QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// No page of the desktop's settings grants these on X11: the server has the extension or not.
constexpr std::string_view kScreenRecordingHelp =
    "This X server doesn\u2019t offer shared-memory screen grabs (the MIT-SHM extension), so "
    "Ombrel can\u2019t show the screen. No setting of the desktop changes that: start the X "
    "server with MIT-SHM enabled (it is on by default), then come back.";
constexpr std::string_view kAccessibilityHelp =
    "This X server doesn\u2019t offer the XTEST extension, so Ombrel can\u2019t use the mouse "
    "and keyboard. No setting of the desktop changes that: start the X server with XTEST "
    "enabled (it is on by default), then come back.";

}  // namespace

AppAdapter::AppAdapter(std::shared_ptr<AppModel> model, Environment environment, QObject* parent)
    : QObject(parent), model_(std::move(model)), environment_(std::move(environment)) {
  changes_ = model_->changes().subscribe([this](const std::uint64_t&) { modelChanged(); });
  countdown_.setInterval(1000);
  connect(&countdown_, &QTimer::timeout, this, [this] {
    // On the tick after expiry codeShown() turns false, and modelChanged() then stops this timer
    // and makes the views read every property again.
    Q_EMIT countdownChanged();
    // Nothing in the model changes when a code expires; the next tick shows it.
    if (!codeShown()) modelChanged();
  });
  // Picks up a link that the model already holds, for which no change would be announced.
  modelChanged();
}

// alive_ is declared after signIn_ and so is destroyed before it: a sign-in completion that runs
// while the session is being torn down finds its weak pointer expired.
AppAdapter::~AppAdapter() {
  *alive_ = false;
}

void AppAdapter::modelChanged() {
  const auto& link = model_->pairing().link().value();
  std::string url = link ? link->url() : std::string();
  // The generation rises only when the link differs. From 0, a first link gives 1, unrelated model
  // changes leave it at 1, cancelling gives 2 with an empty link, and the next code gives 3. Each
  // code thus gets its own image address, which matters because Qt Quick caches images by their
  // source.
  if (url != qrLink_) {
    qrLink_ = std::move(url);
    ++qrGeneration_;
  }
  if (codeShown()) {
    // Starting an active QTimer restarts its interval, so frequent model changes would keep
    // putting off the tick without this test.
    if (!countdown_.isActive()) countdown_.start();
  } else {
    countdown_.stop();
  }
  Q_EMIT changed();
  Q_EMIT countdownChanged();
}

// Any phase other than ready counts as not signed in.
bool AppAdapter::signedIn() const {
  return model_->phase().value() == AppPhase::ready;
}
bool AppAdapter::paused() const {
  return model_->paused().value();
}
bool AppAdapter::busy() const {
  return model_->busy().value();
}
bool AppAdapter::stayAwake() const {
  return model_->stayAwake().value();
}
bool AppAdapter::launchAtLogin() const {
  return model_->launchAtLogin().value();
}
bool AppAdapter::screenRecordingGranted() const {
  return model_->screenRecordingGranted().value();
}
bool AppAdapter::accessibilityGranted() const {
  return model_->accessibilityGranted().value();
}

QString AppAdapter::signalingState() const {
  return q(toString(model_->signalingState().value()));
}

QString AppAdapter::errorMessage() const {
  const auto& message = model_->errorMessage().value();
  return message ? QString::fromStdString(*message) : QString();
}

QString AppAdapter::statusTitle() const {
  return QString::fromStdString(model_->statusTitle());
}

QString AppAdapter::panelStatus() const {
  return QString::fromStdString(
      ViewText::panelStatus(model_->phase().value(), paused(), model_->signalingState().value()));
}

QString AppAdapter::presence() const {
  return q(ViewText::presence(hasConnectedPeer(), paused(), model_->signalingState().value()));
}

QString AppAdapter::onlineHelp() const {
  return paused() ? QStringLiteral("Go online so your devices can reach this Mac")
                  : QStringLiteral("Go offline: nobody can connect");
}

QString AppAdapter::macName() const {
  return QString::fromStdString(model_->macName());
}
QString AppAdapter::thisDeviceId() const {
  return QString::fromStdString(model_->identity().id());
}

bool AppAdapter::hasConnectedPeer() const {
  return model_->host().connectedPeer().has_value();
}

QString AppAdapter::connectedName() const {
  auto peer = model_->host().connectedPeer();
  return peer ? QString::fromStdString(peer->name) : QString();
}

QString AppAdapter::connectedSymbol() const {
  auto peer = model_->host().connectedPeer();
  return peer ? q(ViewText::deviceSymbol(peer->kind)) : QString();
}

QString AppAdapter::connectedDetail() const {
  if (!hasConnectedPeer()) return {};
  return QString::fromStdString(ViewText::connectedDetail(model_->host().peerState()));
}

QVariantList AppAdapter::pairedDevices() const {
  // Read once before the loop, so that all rows agree on which peer is connected.
  auto connected = model_->host().connectedPeer();
  const auto& online = model_->onlineDevices().value();
  QVariantList rows;
  for (const auto& peer : model_->pairedPeers().value()) {
    // Matched by device id, independently of the online set: a connected peer missing from that
    // set is still active.
    bool isConnected = connected && connected->deviceId == peer.deviceId;
    bool isOnline = online.contains(peer.deviceId);
    rows.append(QVariantMap{
        {"deviceId", QString::fromStdString(peer.deviceId)},
        {"name", QString::fromStdString(peer.name)},
        {"symbol", q(ViewText::deviceSymbol(peer.kind))},
        {"active", isConnected || isOnline},
        {"panelStatus", QString::fromStdString(ViewText::panelDeviceStatus(isConnected, isOnline))},
        {"settingsStatus", QString::fromStdString(ViewText::settingsDeviceStatus(
                               isConnected, isOnline, peer.pairedAt))},
        {"removeTitle", QString::fromStdString("Remove \u201c" + peer.name + "\u201d?")},
    });
  }
  return rows;
}

bool AppAdapter::permissionsMissing() const {
  return !screenRecordingGranted() || !accessibilityGranted();
}

QString AppAdapter::permissionWarning() const {
  return QString::fromStdString(
      ViewText::permissionWarning(screenRecordingGranted(), accessibilityGranted()));
}

bool AppAdapter::pairEnabled() const {
  return ViewText::pairEnabled(paused(), model_->signalingState().value());
}

QString AppAdapter::goOfflineText() const {
  return QString::fromStdString(ViewText::goOfflineText(hasConnectedPeer()));
}

// An expired code may still have its link. This then returns false, while linkUrl() and qrSource()
// go on following the link.
bool AppAdapter::codeShown() const {
  return model_->pairing().link().value().has_value() && !model_->pairing().isExpired();
}

bool AppAdapter::codeExpired() const {
  return model_->pairing().isExpired();
}

QString AppAdapter::codeHint() const {
  return codeExpired() ? QStringLiteral("That code expired. Show a new one.")
                       : QStringLiteral("Show a one-time code to scan with Ombrel.");
}

QString AppAdapter::lastPairedText() const {
  const auto& name = model_->pairing().lastPaired().value();
  return name ? QString::fromStdString(*name + " can now reach this Mac.") : QString();
}

QString AppAdapter::linkUrl() const {
  return QString::fromStdString(qrLink_);
}

QString AppAdapter::qrSource() const {
  // An empty source means there is no link, whatever the generation number has reached.
  if (qrLink_.empty()) return {};
  return QStringLiteral("image://ombrel/qr/%1").arg(qrGeneration_);
}

// Follows countdown(), so the sentence is empty exactly when the figure is.
QString AppAdapter::countdownText() const {
  auto figure = countdown();
  return figure.isEmpty() ? QString() : QStringLiteral("Works once. Expires in ") + figure;
}

// The time left is worked out afresh on each read, not counted down, so late or missed ticks add
// no error. With expiry at 12:05:00 and the clock at 12:00:01, the difference handed on is 4
// minutes 59 seconds. Without an expiry time the text is empty.
QString AppAdapter::countdown() const {
  const auto& expiresAt = model_->pairing().expiresAt().value();
  if (!expiresAt) return {};
  return QString::fromStdString(ViewText::countdown(*expiresAt - environment_.now()));
}

// The views speak of online and the model of paused, hence the negation.
void AppAdapter::setOnline(bool online) {
  model_->setPaused(!online);
}
void AppAdapter::setStayAwake(bool flag) {
  model_->setStayAwake(flag);
}
void AppAdapter::setLaunchAtLogin(bool flag) {
  model_->setLaunchAtLogin(flag);
}

void AppAdapter::signIn() {
  // The message is the model's, so a sign-in that succeeds another way (`ombrel ctl`) clears a
  // failure shown here as well.
  model_->setErrorMessage(std::nullopt);
  // The session is made on the first attempt and kept for later ones, which also lets
  // deliverSignInCallback() reach it. With no factory, or one that returns null, the attempt ends
  // here and the next call tries again.
  if (!signIn_) {
    signIn_ = environment_.makeSignIn ? environment_.makeSignIn() : nullptr;
    if (!signIn_) return;
  }
  std::weak_ptr<bool> alive = alive_;
  signIn_->run([this, alive](AppleWebSignInSession::Result result) {
    // Tested before anything else, because model_ is reached through this object.
    if (alive.expired()) return;
    if (result) {
      model_->signInWithApple(std::move(*result));
      return;
    }
    // Cancelling is the user's own choice, so it leaves no error message.
    if (result.error().as<AppleWebSignIn::Failure::Cancelled>()) return;
    model_->setErrorMessage("Sign in with Apple didn\u2019t finish. Try again.");
  });
}

// Returns false when no sign-in has been started, otherwise the session's own answer.
bool AppAdapter::deliverSignInCallback(std::string_view url) {
  return signIn_ && signIn_->deliverCallback(url);
}

void AppAdapter::signOut() {
  model_->signOut();
}
void AppAdapter::disconnect() {
  model_->host().endSession(EndReason::userEnded);
}

void AppAdapter::pairDevice() {
  model_->pairing().makeCode();
  Q_EMIT openSettingsRequested();
}

void AppAdapter::showCode() {
  model_->pairing().makeCode();
}
void AppAdapter::cancelCode() {
  model_->pairing().cancel();
}

void AppAdapter::copyLink() {
  // With no link, whatever the user has on the clipboard stays there.
  if (qrLink_.empty()) return;
  auto* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(qrLink_));
}

void AppAdapter::removePairedPeer(const QString& deviceId) {
  auto id = deviceId.toStdString();
  const auto& peers = model_->pairedPeers().value();
  auto found = std::ranges::find(peers, id, &PairedPeer::deviceId);
  // An id no longer in the list is ignored, as when the peer went away while the view was still
  // showing its row.
  if (found == peers.end()) return;
  // The model replaces the list it is given a member of.
  PairedPeer peer = *found;
  model_->removePairedPeer(peer);
}

void AppAdapter::allowScreenRecording() {
  // Permissions are refreshed first, so the help appears only if the extension is still missing
  // now, not on the strength of an older reading.
  model_->refreshPermissions();
  if (screenRecordingGranted()) return;
  permissionHelp_ = q(kScreenRecordingHelp);
  Q_EMIT permissionHelpChanged();
}

void AppAdapter::allowAccessibility() {
  model_->refreshPermissions();
  if (accessibilityGranted()) return;
  // Both permissions share this one text, so the latest request replaces the help shown for the
  // other.
  permissionHelp_ = q(kAccessibilityHelp);
  Q_EMIT permissionHelpChanged();
}

void AppAdapter::dismissPermissionHelp() {
  // An empty text is the state with no help to show.
  permissionHelp_.clear();
  Q_EMIT permissionHelpChanged();
}

void AppAdapter::openSettings() {
  Q_EMIT openSettingsRequested();
}
void AppAdapter::quit() {
  Q_EMIT quitRequested();
}

}  // namespace ombrel
