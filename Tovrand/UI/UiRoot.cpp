/*
 * Builds the desktop views and wires them to the app model. The constructor makes the adapters
 * first, then the QML engine with its context properties, then the signal handlers, and last the
 * three windows, whose QML can use those properties while it loads. Requests from the adapters and
 * the prompt come back as Qt signals that show, hide or raise windows. A window whose view failed
 * to load stays null, and showing or hiding it then does nothing.
 */
#include "Tovrand/UI/UiRoot.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QUrl>
#include <algorithm>

#include "Tovrand/App/AppModel.h"
#include "Tovrand/SignIn/UrlOpener.h"
#include "Tovrand/UI/AccountDevicesAdapter.h"
#include "Tovrand/UI/AppAdapter.h"
#include "Tovrand/UI/DialogApprovalPrompt.h"
#include "Tovrand/UI/UiImageProvider.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel {

struct UiRoot::State {
  std::shared_ptr<AppModel> model;
  std::shared_ptr<DialogApprovalPrompt> prompt;
  Logger log{"ui"};
  // Declared before the windows: they are destroyed first.
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<AppAdapter> app;
  std::unique_ptr<AccountDevicesAdapter> accountDevices;
  std::unique_ptr<QQuickWindow> panel;
  std::unique_ptr<QQuickWindow> settings;
  std::unique_ptr<QQuickWindow> approval;

  // Creates a window from the QML resources. A file that fails to load is logged and gives null;
  // one whose root object is not a window gives null too, and the unique_ptr deletes the object.
  std::unique_ptr<QQuickWindow> load(const char* file) {
    QQmlComponent component(engine.get(), QUrl(QStringLiteral("qrc:/ombrel/qml/") + file));
    std::unique_ptr<QObject> object(component.create());
    if (!object) {
      log.error(std::string("the view ") + file +
                " did not load: " + component.errorString().toStdString());
      return nullptr;
    }
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    if (!window) return nullptr;
    // Ownership passes to the window pointer returned below; without the release both pointers
    // would delete the same object.
    object.release();
    return std::unique_ptr<QQuickWindow>(window);
  }
};

UiRoot::UiRoot(MainQueue& queue, std::shared_ptr<AppModel> model,
               std::shared_ptr<DialogApprovalPrompt> prompt, Options options)
    : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.model = std::move(model);
  s.prompt = std::move(prompt);
  // Our own look, the same on every desktop; the views set its dark palette. The style can be
  // chosen only before the first view loads, so a second root keeps it.
  if (QQuickStyle::name().isEmpty()) QQuickStyle::setStyle(QStringLiteral("Basic"));

  // The lambdas below hold the model weakly, so they add no ownership and do not touch it once it
  // is gone.
  auto weakModel = std::weak_ptr<AppModel>(s.model);
  AppAdapter::Environment environment{
      .makeSignIn = options.makeSignIn,
      .openUrl = options.openUrl,
      .now = [&queue] { return queue.wallNow(); },
  };
  // The default factory keeps a reference to the queue but a copy of the endpoints, so the queue
  // must outlive this root while the options need not.
  if (!environment.makeSignIn) {
    environment.makeSignIn = [&queue, endpoints = options.signInEndpoints] {
      return std::make_unique<AppleWebSignInSession>(queue, makeSystemUrlOpener(), endpoints);
    };
  }
  if (!environment.openUrl) {
    environment.openUrl = [](const std::string& url) {
      return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    };
  }
  s.app = std::make_unique<AppAdapter>(s.model, std::move(environment));

  auto load = options.loadAccountDevices;
  if (!load) {
    load = [weakModel](APIClient::Completion<std::vector<AccountDevice>> done) {
      if (auto model = weakModel.lock()) model->api()->devices(std::move(done));
    };
  }
  auto remove = options.removeAccountDevice;
  if (!remove) {
    remove = [weakModel](std::string id, std::function<void(std::expected<void, APIError>)> done) {
      if (auto model = weakModel.lock()) model->removeAccountDevice(std::move(id), std::move(done));
    };
  }
  s.accountDevices = std::make_unique<AccountDevicesAdapter>(s.model->identity().id(),
                                                             std::move(load), std::move(remove),
                                                             [&queue] { return queue.wallNow(); });

  s.engine = std::make_unique<QQmlEngine>();
  // The engine takes ownership of the provider, hence the bare new.
  s.engine->addImageProvider(QStringLiteral("ombrel"), new UiImageProvider([weakModel](int edge) {
                               auto model = weakModel.lock();
                               return model ? model->pairing().qrImage(edge) : std::nullopt;
                             }));
  auto* context = s.engine->rootContext();
  context->setContextProperty(QStringLiteral("app"), s.app.get());
  context->setContextProperty(QStringLiteral("accountDevices"), s.accountDevices.get());
  context->setContextProperty(QStringLiteral("approval"), s.prompt.get());

  connect(s.app.get(), &AppAdapter::openSettingsRequested, this, [this] {
    hidePanel();
    showSettings();
  });
  connect(s.app.get(), &AppAdapter::quitRequested, this, &UiRoot::quitRequested);
  connect(s.prompt.get(), &DialogApprovalPrompt::asked, this, [this] {
    // The question comes to the front with the application behind it.
    showSettings();
    // Raised after the settings window, so that the dialog ends up on top of it.
    if (auto* window = state_->approval.get()) {
      window->show();
      window->raise();
      window->requestActivate();
    }
  });
  // This signal also comes when a question opens; only the closed state is handled here, since
  // showing the dialog belongs to the handler above.
  connect(s.prompt.get(), &DialogApprovalPrompt::changed, this, [this] {
    if (state_->approval && !state_->prompt->open()) state_->approval->hide();
  });

  s.panel = s.load("Panel.qml");
  s.settings = s.load("Settings.qml");
  s.approval = s.load("Approval.qml");
  if (s.approval && s.settings) s.approval->setTransientParent(s.settings.get());
  // A question asked before this root existed sent its signal with no handler connected, so it is
  // repeated now that there is a window to show.
  if (s.prompt->open()) Q_EMIT s.prompt->asked();
}

// The dialog goes before the settings window it is transient for, and the windows go before the
// engine that runs their QML. The adapters are still alive at that point, so the views do not lose
// their context objects while they are being torn down.
UiRoot::~UiRoot() {
  auto& s = *state_;
  s.approval.reset();
  s.settings.reset();
  s.panel.reset();
  s.engine.reset();
}

// Puts a corner of the panel at the point and flips the panel to the other side of it where it
// would cross the right or bottom edge. With an area from 0 to 1919 and a panel 360 wide, x = 1900
// would reach 2260, so it becomes 1540; the clamp allows up to 1559 and leaves that as it is.
void UiRoot::showPanel(QPoint screenPoint) {
  auto* panel = state_->panel.get();
  if (!panel) return;
  QScreen* screen = QGuiApplication::screenAt(screenPoint);
  if (!screen) screen = QGuiApplication::primaryScreen();
  // Without a screen, a rectangle of the panel's own size at the point stands in, and the clamps
  // below then bring the panel back to the point itself.
  QRect area = screen ? screen->availableGeometry() : QRect(screenPoint, panel->size());
  QPoint origin = screenPoint;
  // Opens away from the edge the icon sits on.
  if (origin.x() + panel->width() > area.right()) origin.rx() -= panel->width();
  if (origin.y() + panel->height() > area.bottom()) origin.ry() -= panel->height();
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
  // not allow; a panel wider than the area is aligned to its left edge.
  origin.setX(
      std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() - panel->width())));
  origin.setY(
      std::clamp(origin.y(), area.top(), std::max(area.top(), area.bottom() - panel->height())));
  panel->setPosition(origin);
  panel->show();
  panel->raise();
  panel->requestActivate();
}

void UiRoot::hidePanel() {
  if (state_->panel) state_->panel->hide();
}

bool UiRoot::panelVisible() const {
  return state_->panel && state_->panel->isVisible();
}

void UiRoot::showSettings() {
  auto* window = state_->settings.get();
  if (!window) return;
  window->show();
  window->raise();
  window->requestActivate();
}

bool UiRoot::deliverSignInCallback(std::string_view url) {
  return state_->app->deliverSignInCallback(url);
}

QQmlEngine& UiRoot::engine() {
  return *state_->engine;
}
QQuickWindow* UiRoot::panelWindow() const {
  return state_->panel.get();
}
QQuickWindow* UiRoot::settingsWindow() const {
  return state_->settings.get();
}
QQuickWindow* UiRoot::approvalWindow() const {
  return state_->approval.get();
}

}  // namespace ombrel
