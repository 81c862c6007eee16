#include "Tovrand/UI/DesktopApp.h"

#include <glib-unix.h>

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QIcon>
#include <QPalette>
#include <QQuickWindow>
#include <QStyleFactory>
#include <QTimer>
#include <QWindow>
#include <csignal>
#include <memory>
#include <optional>
#include <ostream>

#include "Tovrand/Headless/HostProcess.h"
#include "Tovrand/System/GlobalHotKey.h"
#include "Tovrand/UI/DialogApprovalPrompt.h"
#include "Tovrand/UI/TrayIcon.h"
#include "Tovrand/UI/UiImageProvider.h"
#include "Tovrand/UI/UiRoot.h"
#include "TovrandKit/Runtime/GlibMainQueue.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel {
namespace {

constexpr int kPostLaunchDelayMs = 500;
// A moment for the device's "end" message to leave before the connections close.
constexpr int kQuitGraceMs = 300;

// Dark for every window, whatever the desktop's theme: the widgets' menus take the application
// palette, and the views take it through the Basic style.
void useDarkAppearance(QApplication& app) {
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x1e, 0x1e, 0x1e));
  dark.setColor(QPalette::WindowText, QColor(0xf2, 0xf2, 0xf2));
  dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
  dark.setColor(QPalette::AlternateBase, QColor(0x32, 0x32, 0x32));
  dark.setColor(QPalette::Text, QColor(0xf2, 0xf2, 0xf2));
  dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
  dark.setColor(QPalette::ButtonText, QColor(0xf2, 0xf2, 0xf2));
  dark.setColor(QPalette::ToolTipBase, QColor(0x2a, 0x2a, 0x2a));
  dark.setColor(QPalette::ToolTipText, QColor(0xf2, 0xf2, 0xf2));
  dark.setColor(QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93));
  dark.setColor(QPalette::Highlight, QColor(0x0a, 0x84, 0xff));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Link, QColor(0x0a, 0x84, 0xff));
  dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x7c, 0x7c, 0x80));
  dark.setColor(QPalette::Disabled, QPalette::Text, QColor(0x7c, 0x7c, 0x80));
  dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x7c, 0x7c, 0x80));
  QApplication::setPalette(dark);
}

gboolean onQuitSignal(gpointer) {
  QCoreApplication::quit();
  return G_SOURCE_CONTINUE;
}

// The first ordinary top-level window titled exactly "Ombrel", brought to the front with the
// application. The panel (a popup) and the pairing question (a dialog) carry the same title.
void raiseMainWindow() {
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    if (window->type() != Qt::Window || window->title() != QStringLiteral("Ombrel")) continue;
    window->show();
    window->raise();
    window->requestActivate();
    return;
  }
}

}  // namespace

int runDesktopApp(int& argc, char** argv, std::ostream& err) {
  Logger log("app");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Ombrel"));
  QApplication::setApplicationDisplayName(QStringLiteral("Ombrel"));
  QGuiApplication::setDesktopFileName(QStringLiteral("ombrel"));
  // The installed icon, else the one the views carry (a build run from its tree).
  QGuiApplication::setWindowIcon(
      QIcon::fromTheme(QStringLiteral("ombrel"), QIcon(QString::fromUtf8(kAppIconResource))));
  // The tray keeps the application running with every window closed.
  QApplication::setQuitOnLastWindowClosed(false);
  useDarkAppearance(app);

  auto terminate = g_unix_signal_add(SIGTERM, onQuitSignal, nullptr);
  auto interrupt = g_unix_signal_add(SIGINT, onQuitSignal, nullptr);
  struct SignalSources {
    guint terminate, interrupt;
    ~SignalSources() {
      g_source_remove(terminate);
      g_source_remove(interrupt);
    }
  } signalSources{terminate, interrupt};

  GlibMainQueue queue;
  auto process = HostProcess::start(queue, {});
  if (!process) {
    err << "ombrel: " << process.error() << '\n';
    return 1;
  }
  auto& model = (*process)->model();
  auto dialog = std::make_shared<DialogApprovalPrompt>();
  (*process)->prompt().addFrontEnd(dialog);

  UiRoot::Options options;
  options.signInEndpoints = AppleWebSignIn::Endpoints::fromSettings((*process)->settings());
  auto root = std::make_unique<UiRoot>(queue, model, dialog, std::move(options));
  (*process)->control().setOtherSignIn(
      [&root](std::string_view url) { return root && root->deliverSignInCallback(url); });

  // The pause hot key, registered the first time a view of the model shows and kept after.
  std::optional<GlobalHotKey> hotKey;
  auto attach = [&] {
    if (hotKey) return;
    std::weak_ptr<AppModel> weak = model;
    hotKey.emplace(
        GlobalHotKey::kPauseKeyCode, GlobalHotKey::kPauseModifiers,
        [weak] {
          if (auto held = weak.lock()) held->setPaused(true);
        },
        queue);
  };

  bool quitting = false;
  auto quit = [&] {
    if (quitting) return;
    quitting = true;
    QCoreApplication::quit();
  };
  QObject::connect(root.get(), &UiRoot::quitRequested, &app, quit);

  std::unique_ptr<TrayIcon> tray;
  if (TrayIcon::available()) {
    tray = std::make_unique<TrayIcon>(*model, TrayIcon::Actions{
                                                  .openPanel =
                                                      [&](QPoint where) {
                                                        attach();
                                                        if (root->panelVisible()) {
                                                          root->hidePanel();
                                                        } else {
                                                          root->showPanel(where);
                                                        }
                                                      },
                                                  .openSettings =
                                                      [&] {
                                                        attach();
                                                        root->showSettings();
                                                      },
                                                  .quit = quit,
                                              });
    tray->show();
    attach();
  } else {
    // Said once, at launch: without a tray the settings window is the way in, and closing it
    // quits, or nothing would be left to reach the application by.
    log.notice("this desktop shows no tray icons; the settings window opens instead");
    QApplication::setQuitOnLastWindowClosed(true);
  }

  if (!tray || model->needsAttention()) {
    root->showSettings();
    attach();
  }

  // Ends the session as the host quitting, whichever way the quit came: the tray, a signal, or
  // the session manager at logout.
  bool sessionEnded = false;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app,
                   [&] { sessionEnded = (*process)->endSessionForQuit(); });

  QTimer::singleShot(kPostLaunchDelayMs, &app, [&] {
    if (model->needsAttention()) raiseMainWindow();
  });

  int status = QApplication::exec();

  if (sessionEnded) {
    QEventLoop grace;
    QTimer::singleShot(kQuitGraceMs, &grace, &QEventLoop::quit);
    grace.exec();
  }
  tray.reset();
  hotKey.reset();
  (*process)->control().setOtherSignIn(nullptr);
  root.reset();
  process->reset();
  // Let the closing connections' last tasks run.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return status;
}

}  // namespace ombrel
