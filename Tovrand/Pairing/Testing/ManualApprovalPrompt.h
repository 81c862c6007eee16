// An approval prompt that tests answer by hand: it records each question and close, and the test
// calls allow() or deny() as the user would, as often as it likes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Tovrand/Pairing/ApprovalPrompt.h"

namespace ombrel {

class ManualApprovalPrompt : public ApprovalPrompt {
 public:
  void ask(const std::string& deviceName, Answer answer) override {
    questions.push_back(deviceName);
    answer_ = std::move(answer);
    open = true;
  }
  void close() override {
    ++closes;
    open = false;
  }

  void allow() { reply(true); }
  void deny() { reply(false); }

  std::vector<std::string> questions;
  int closes = 0;
  bool open = false;

 private:
  void reply(bool approved) {
    open = false;
    // Kept, not cleared: a second click must reach the controller, which decides to ignore it.
    if (answer_) answer_(approved);
  }

  Answer answer_;
};

}  // namespace ombrel
