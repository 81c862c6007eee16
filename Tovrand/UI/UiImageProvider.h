// Images the QML views ask for by URL: "image://ombrel/qr/<generation>" is the pairing code's QR
// image from the pairing controller, "image://ombrel/symbol/<name>/<colour>" one of our SVG
// symbols drawn in a colour, and "image://ombrel/appicon" the application's icon (the window
// icon, else the one this library carries). The QML engine owns it; it is asked on the main thread
// (the views' images load synchronously, since the QR code must be read from the model's thread).
#pragma once

#include <QQuickImageProvider>
#include <functional>
#include <optional>

#include "TovrandKit/Runtime/GreyImage.h"

namespace ombrel {

// The packaged application icon, as a resource of the views.
inline constexpr char kAppIconResource[] = ":/ombrel/icons/app/ombrel.svg";

class UiImageProvider : public QQuickImageProvider {
 public:
  using QrSource = std::function<std::optional<GreyImage>(int edge)>;

  explicit UiImageProvider(QrSource qr);
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

 private:
  QrSource qr_;
};

}  // namespace ombrel
