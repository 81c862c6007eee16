/*
 * Keeps one pending question: a stored answer callback means the dialog is open, and clearing it,
 * by an answer or a withdrawal, closes it.
 */
#include "Tovrand/UI/DialogApprovalPrompt.h"

#include <utility>

namespace ombrel {

namespace {
QString fromView(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
}  // namespace

void DialogApprovalPrompt::ask(const std::string& deviceName, Answer answer) {
  message_ = QString::fromStdString(ApprovalPrompt::messageText(deviceName));
  answer_ = std::move(answer);
  Q_EMIT changed();
  Q_EMIT asked();
}

void DialogApprovalPrompt::close() {
  if (!answer_) return;
  answer_ = nullptr;
  Q_EMIT changed();
}

QString DialogApprovalPrompt::informativeText() {
  return fromView(kInformativeText);
}
QString DialogApprovalPrompt::allowText() {
  return fromView(kAllowButton);
}
QString DialogApprovalPrompt::denyText() {
  return fromView(kDenyButton);
}

void DialogApprovalPrompt::answer(bool approved) {
  // The callback is taken out before it runs, so a second press finds nothing and the callback may
  // itself ask a new question without losing it.
  auto answer = std::exchange(answer_, nullptr);
  if (!answer) return;
  Q_EMIT changed();
  answer(approved);
}

}  // namespace ombrel
