// How the pairing controller asks the user whether a device may control this computer: a modal
// dialog, a terminal question or the control socket's approve and deny. The controller owns the
// prompt, asks one question at a time on the main thread and owns the time limit; closing the
// question when that limit passes is the prompt's only other duty.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ombrel {

class ApprovalPrompt {
 public:
  // Called on the main thread with true for "Allow" and false for any other ending. Later calls,
  // and calls after close(), are ignored.
  using Answer = std::function<void(bool approved)>;

  static constexpr std::string_view kInformativeText =
      "It will be able to see your screen and use your mouse and keyboard whenever Ombrel is "
      "online. You can remove it later in Ombrel.";
  static constexpr std::string_view kAllowButton = "Allow";
  static constexpr std::string_view kDenyButton = "Don\u2019t Allow";

  // "Allow “<name>” to control this Mac?"
  [[nodiscard]] static std::string messageText(std::string_view deviceName) {
    std::string text = "Allow \u201c";
    text += deviceName;
    text += "\u201d to control this Mac?";
    return text;
  }

  virtual ~ApprovalPrompt() = default;

  // Brings the application to the front and shows the question with the texts above, "Allow"
  // first. Must not block: the answer arrives later through `answer`.
  virtual void ask(const std::string& deviceName, Answer answer) = 0;
  // Withdraws the question on display, as if neither button had been pressed.
  virtual void close() = 0;
};

}  // namespace ombrel
