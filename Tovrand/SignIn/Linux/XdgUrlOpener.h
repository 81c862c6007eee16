// Opens URLs with the desktop's opener program (xdg-open): started from PATH with the URL as its
// only argument, no shell, and left running on its own; it is reaped without this process waiting.
#pragma once

#include <string>

#include "Tovrand/SignIn/UrlOpener.h"

namespace ombrel {

class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  [[nodiscard]] bool open(const std::string& url) override;

 private:
  std::string program_;
};

}  // namespace ombrel
