// The application's icon in the desktop's tray (StatusNotifierItem on D-Bus, or the XEmbed tray):
// the template image alone, or with the radio-waves symbol beside it while a device is
// connected; its tooltip, which tray hosts also read aloud, is "Ombrel: " and the model's status
// title. Activating it asks for the panel at the place it was clicked. Main thread only.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <vector>

#include "TovrandKit/Runtime/Published.h"

class QMenu;

namespace ombrel {

class AppModel;

class TrayIcon final : public QObject {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void(QPoint where)> openPanel;
    std::function<void()> openSettings;
    std::function<void()> quit;
  };

  TrayIcon(AppModel& model, Actions actions);
  ~TrayIcon() override;

  // Whether the desktop shows tray icons at all.
  [[nodiscard]] static bool available();
  // The icon for each state: the connected one is the template image with the symbol beside it.
  [[nodiscard]] static QIcon image(bool connected);
  [[nodiscard]] static QString toolTip(const QString& statusTitle);

  void show();
  [[nodiscard]] bool connectedLook() const { return connected_; }
  [[nodiscard]] QString toolTip() const { return icon_.toolTip(); }

 private:
  void refresh();
  void activated(QSystemTrayIcon::ActivationReason reason);

  AppModel& model_;
  Actions actions_;
  QSystemTrayIcon icon_;
  std::unique_ptr<QMenu> menu_;
  bool connected_ = false;
  bool drawn_ = false;
  std::vector<Subscription> bag_;
  Subscription hostWatch_;
};

}  // namespace ombrel
