// The pairing question put to every front end at once (a terminal, a dialog, `ombrel ctl
// approve|deny`): the first answer wins and withdraws the question everywhere else. It is the
// prompt the pairing controller holds; front ends join it. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tovrand/Pairing/ApprovalPrompt.h"

namespace ombrel {

class SharedApprovalPrompt final : public ApprovalPrompt,
                                   public std::enable_shared_from_this<SharedApprovalPrompt> {
 public:
  void addFrontEnd(std::shared_ptr<ApprovalPrompt> frontEnd);

  void ask(const std::string& deviceName, Answer answer) override;
  void close() override;

  // Answers the open question; false when none is open.
  bool answer(bool approved);
  // The name of the device asking, while a question is open.
  [[nodiscard]] std::optional<std::string> asking() const;

 private:
  struct Question {
    std::uint64_t id;
    std::string deviceName;
    Answer answer;
  };
  void answered(std::uint64_t id, bool approved);

  std::vector<std::shared_ptr<ApprovalPrompt>> frontEnds_;
  std::optional<Question> question_;
  std::uint64_t lastId_ = 0;
};

}  // namespace ombrel
