// Stand-ins for the person's browser in the sign-in tests. `FormPostingBrowser` fetches the
// authorization page, posts its form as a browser would, follows the answer to the cloud's
// callback and hands the "ombrel-mac" URL from its 303 on. `HeadlessChromium` opens the page in a
// real browser that reaches loopback only; `CallbackRelay` stands where the callback URL would be
// caught from the browser: it receives the browser's form post, passes it to the cloud's callback
// and hands on the URL of the 303. Identity tokens go to no log.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Tovrand/SignIn/UrlOpener.h"
#include "TovrandKit/Cloud/HttpSession.h"

namespace ombrel::test {

using Deliver = std::function<void(std::string callbackURL)>;

// A blocking request on `session`.
HttpResult fetch(HttpSession& session, HttpRequest request);
[[nodiscard]] std::string headerValue(const HttpResponse& response, const std::string& name);

class FormPostingBrowser final : public UrlOpener {
 public:
  enum class Choice { signIn, cancel };

  FormPostingBrowser(std::string email, Choice choice, Deliver deliver);
  ~FormPostingBrowser() override;
  bool open(const std::string& url) override;

  // What went wrong, empty while nothing did. Safe from any thread.
  [[nodiscard]] std::string failure() const;

 private:
  void browse(const std::string& url);
  void fail(std::string what);

  std::string email_;
  Choice choice_;
  Deliver deliver_;
  std::shared_ptr<HttpSession> session_ = HttpSession::create();
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::string failure_;
};

class CallbackRelay {
 public:
  CallbackRelay(std::string cloudCallbackURL, Deliver deliver);
  ~CallbackRelay();
  CallbackRelay(const CallbackRelay&) = delete;
  CallbackRelay& operator=(const CallbackRelay&) = delete;

  // Where the browser posts: http://127.0.0.1:PORT/callback.
  [[nodiscard]] std::string url() const;
  [[nodiscard]] int posts() const { return posts_; }

 private:
  void serve();
  [[nodiscard]] std::string answer(const std::string& request);

  std::string cloudCallbackURL_;
  Deliver deliver_;
  std::shared_ptr<HttpSession> session_ = HttpSession::create();
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> posts_{0};
  std::thread thread_;
};

class HeadlessChromium final : public UrlOpener {
 public:
  static constexpr const char* kBinary = "/usr/bin/chromium";

  explicit HeadlessChromium(std::filesystem::path profileFolder)
      : profileFolder_(std::move(profileFolder)) {}
  ~HeadlessChromium() override;
  bool open(const std::string& url) override;

 private:
  std::filesystem::path profileFolder_;
  std::vector<std::unique_ptr<ChildProcess>> started_;
};

}  // namespace ombrel::test
