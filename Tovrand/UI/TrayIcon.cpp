#include "Tovrand/UI/TrayIcon.h"

#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "Tovrand/App/AppModel.h"

namespace ombrel {
namespace {

// Tray icons are drawn light: trays on this desktop are dark panels, and nothing recolours a
// template image here as the menu bar of the original platform does.
const QColor kInk(0xf2, 0xf2, 0xf2);

// A screen with a phone in front of it, in a square of `edge` pixels.
void drawTemplate(QPainter& painter, qreal edge) {
  qreal unit = edge / 22.0;
  QPen pen(kInk, 1.8 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(2 * unit, 4 * unit, 14 * unit, 10 * unit), 1.5 * unit, 1.5 * unit);
  painter.drawLine(QPointF(6 * unit, 17.5 * unit), QPointF(12 * unit, 17.5 * unit));
  // The phone covers the screen's corner.
  QRectF phone(13.5 * unit, 8.5 * unit, 6.5 * unit, 11 * unit);
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  painter.setBrush(Qt::black);
  painter.drawRoundedRect(phone.adjusted(-unit, -unit, unit, unit), 2 * unit, 2 * unit);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(kInk, 1.6 * unit));
  painter.drawRoundedRect(phone, 1.5 * unit, 1.5 * unit);
}

// A dot with two arcs on either side, in the square `box`.
void drawRadioWaves(QPainter& painter, const QRectF& box) {
  qreal unit = box.width() / 22.0;
  QPointF centre = box.center();
  painter.setPen(Qt::NoPen);
  painter.setBrush(kInk);
  painter.drawEllipse(centre, 2.4 * unit, 2.4 * unit);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(kInk, 2.2 * unit, Qt::SolidLine, Qt::RoundCap));
  for (qreal radius : {5.5 * unit, 9.5 * unit}) {
    QRectF arc(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    painter.drawArc(arc, -45 * 16, 90 * 16);
    painter.drawArc(arc, 135 * 16, 90 * 16);
  }
}

// Tray hosts show square icons (Qt letterboxes anything wider), so "beside" is drawn inside the
// square: the template image on the left, the symbol on the right, both made smaller.
QPixmap render(bool connected, int edge) {
  QPixmap pixmap(edge, edge);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!connected) {
    drawTemplate(painter, edge);
    return pixmap;
  }
  qreal small = edge * 0.62;
  painter.save();
  painter.translate(0, (edge - small) / 2);
  drawTemplate(painter, small);
  painter.restore();
  // 3 points of space at 22 between the two.
  qreal left = small + edge * 3.0 / 22.0 * 0.62;
  qreal symbol = edge - left;
  drawRadioWaves(painter, QRectF(left, (edge - symbol) / 2, symbol, symbol));
  return pixmap;
}

}  // namespace

TrayIcon::TrayIcon(AppModel& model, Actions actions)
    : model_(model), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
  // The context menu holds what a person needs when the panel cannot open.
  menu_->addAction(QStringLiteral("Ombrel Settings…"), [this] {
    if (actions_.openSettings) actions_.openSettings();
  });
  menu_->addSeparator();
  menu_->addAction(QStringLiteral("Quit Ombrel"), [this] {
    if (actions_.quit) actions_.quit();
  });
  icon_.setContextMenu(menu_.get());
  connect(&icon_, &QSystemTrayIcon::activated, this, &TrayIcon::activated);
  bag_.push_back(model_.changes().subscribe([this](const std::uint64_t&) { refresh(); }));
  hostWatch_ = model_.host().observe([this] { refresh(); });
  refresh();
}

TrayIcon::~TrayIcon() {
  icon_.setContextMenu(nullptr);
}

bool TrayIcon::available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

QIcon TrayIcon::image(bool connected) {
  QIcon icon;
  for (int edge : {16, 22, 24, 32, 44, 48, 64}) icon.addPixmap(render(connected, edge));
  return icon;
}

QString TrayIcon::toolTip(const QString& statusTitle) {
  return QStringLiteral("Ombrel: ") + statusTitle;
}

void TrayIcon::show() {
  icon_.show();
}

void TrayIcon::refresh() {
  bool connected = model_.host().connectedPeer().has_value();
  if (!drawn_ || connected != connected_) {
    connected_ = connected;
    drawn_ = true;
    icon_.setIcon(image(connected));
  }
  auto tip = toolTip(QString::fromStdString(model_.statusTitle()));
  if (tip != icon_.toolTip()) icon_.setToolTip(tip);
}

void TrayIcon::activated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
  if (!actions_.openPanel) return;
  // A StatusNotifierItem host tells where it was clicked only through the pointer; the XEmbed
  // tray knows its icon's place.
  auto geometry = icon_.geometry();
  actions_.openPanel(geometry.isValid() ? geometry.bottomLeft() : QCursor::pos());
}

}  // namespace ombrel
