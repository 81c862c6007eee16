/*
 * Turns an image id into pixels: the text before the first slash picks the kind of picture, and
 * later parts are its arguments. The QR picture comes from the callback given at construction; the
 * others are painted from an icon or an SVG at the requested size. An unknown id, or a callback
 * with nothing to show, gives a null image.
 */
#include "Tovrand/UI/UiImageProvider.h"

#include <QColor>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QSvgRenderer>

namespace ombrel {

UiImageProvider::UiImageProvider(QrSource qr)
    : QQuickImageProvider(QQuickImageProvider::Image), qr_(std::move(qr)) {}

QImage UiImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  auto parts = id.split(u'/');
  QImage image;
  if (parts.value(0) == u"qr") {
    if (auto grey = qr_(320); grey && !grey->empty()) {
      image = QImage(grey->width, grey->height, QImage::Format_Grayscale8);
      for (int y = 0; y < grey->height; ++y) {
        auto* line = image.scanLine(y);
        for (int x = 0; x < grey->width; ++x) line[x] = grey->at(x, y);
      }
    }
  } else if (parts.value(0) == u"appicon") {
    QSize edge =
        requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(128, 128);
    if (QIcon icon = QGuiApplication::windowIcon(); !icon.isNull()) {
      // QIcon may return a pixmap smaller than asked, so the scaling brings it to exactly the
      // requested size.
      image = icon.pixmap(edge).toImage().scaled(edge);
    } else {
      image = QImage(edge, QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      QPainter painter(&image);
      QSvgRenderer(QString::fromUtf8(kAppIconResource)).render(&painter);
    }
  } else if (parts.value(0) == u"symbol" && parts.size() >= 3) {
    QSvgRenderer renderer(QStringLiteral(":/ombrel/icons/%1.svg").arg(parts[1]));
    QSize edge =
        requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(64, 64);
    image = QImage(edge, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (renderer.isValid()) {
      QPainter painter(&image);
      renderer.render(&painter);
      // SourceIn keeps the drawn shape's alpha and replaces its colour, so "symbol/ipad/ff0000"
      // gives a red ipad on a transparent ground.
      painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
      painter.fillRect(image.rect(), QColor(u'#' + parts[2]));
    }
  }
  if (size) *size = image.size();
  return image;
}

}  // namespace ombrel
