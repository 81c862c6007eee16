/*
 * Puts one pairing question to several front ends and passes on the first answer. The open
 * question lives in question_, and its id travels in each callback, so answered can drop a reply
 * to a question that has ended. Callbacks hold the object weakly, so it must be owned by a
 * shared_ptr or their answers are lost.
 */
#include "Tovrand/Pairing/SharedApprovalPrompt.h"

#include <utility>

namespace ombrel {

void SharedApprovalPrompt::addFrontEnd(std::shared_ptr<ApprovalPrompt> frontEnd) {
  if (question_) {
    std::weak_ptr<SharedApprovalPrompt> weak = weak_from_this();
    frontEnd->ask(question_->deviceName, [weak, id = question_->id](bool approved) {
      if (auto self = weak.lock()) self->answered(id, approved);
    });
  }
  frontEnds_.push_back(std::move(frontEnd));
}

void SharedApprovalPrompt::ask(const std::string& deviceName, Answer answer) {
  // Ends an earlier question without calling its Answer.
  close();
  question_ = Question{++lastId_, deviceName, std::move(answer)};
  std::weak_ptr<SharedApprovalPrompt> weak = weak_from_this();
  auto id = question_->id;
  // A front end may answer from inside ask(); the others are then closed before they are asked.
  auto frontEnds = frontEnds_;
  for (auto& frontEnd : frontEnds) {
    if (!question_ || question_->id != id) break;
    frontEnd->ask(deviceName, [weak, id](bool approved) {
      if (auto self = weak.lock()) self->answered(id, approved);
    });
  }
}

void SharedApprovalPrompt::close() {
  if (!question_) return;
  question_.reset();
  // Iterates over a copy, so a front end that joins during close cannot invalidate the loop.
  auto frontEnds = frontEnds_;
  for (auto& frontEnd : frontEnds) frontEnd->close();
}

bool SharedApprovalPrompt::answer(bool approved) {
  if (!question_) return false;
  answered(question_->id, approved);
  return true;
}

std::optional<std::string> SharedApprovalPrompt::asking() const {
  if (!question_) return std::nullopt;
  return question_->deviceName;
}

void SharedApprovalPrompt::answered(std::uint64_t id, bool approved) {
  if (!question_ || question_->id != id) return;
  // Moved out first because close destroys question_; called last, so the receiver may ask again
  // at once.
  auto reply = std::move(question_->answer);
  close();
  if (reply) reply(approved);
}

}  // namespace ombrel
