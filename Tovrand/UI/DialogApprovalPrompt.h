// The pairing question as a modal dialog: the ApprovalPrompt the desktop application gives the
// app model. Made before the model (which needs it) and shown by the UiRoot once that exists;
// lives on the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <optional>
#include <string>

#include "Tovrand/Pairing/ApprovalPrompt.h"

namespace ombrel {

class DialogApprovalPrompt : public QObject, public ApprovalPrompt {
  Q_OBJECT
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QString informativeText READ informativeText CONSTANT)
  Q_PROPERTY(QString allowText READ allowText CONSTANT)
  Q_PROPERTY(QString denyText READ denyText CONSTANT)

 public:
  DialogApprovalPrompt() = default;

  void ask(const std::string& deviceName, Answer answer) override;
  void close() override;

  [[nodiscard]] bool open() const { return answer_ != nullptr; }
  [[nodiscard]] QString message() const { return message_; }
  [[nodiscard]] static QString informativeText();
  [[nodiscard]] static QString allowText();
  [[nodiscard]] static QString denyText();

  // The dialog's buttons; closing the dialog any other way answers false.
  Q_INVOKABLE void answer(bool approved);

 Q_SIGNALS:
  void changed();
  // A new question: the root raises the application before the dialog shows.
  void asked();

 private:
  QString message_;
  Answer answer_;
};

}  // namespace ombrel
