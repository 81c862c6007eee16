// Shows a web page in the user's default browser, for the web sign-in. The session that owns it
// calls it on the main thread; it must not wait for the browser.
#pragma once

#include <memory>
#include <string>

namespace ombrel {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // False when the browser could not be started. Whether the page then loads is not known here.
  [[nodiscard]] virtual bool open(const std::string& url) = 0;
};

// The desktop's default browser, through xdg-open.
[[nodiscard]] std::unique_ptr<UrlOpener> makeSystemUrlOpener();

}  // namespace ombrel
