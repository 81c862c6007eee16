/*
 * Plays the browser's part in a web sign-in, either with plain HTTP requests and patterns over the
 * HTML or by launching Chromium. The form-posting path loads a page, picks and fills in a form,
 * and posts from form to form until a 303 gives the URL to deliver. On the Chromium path the relay
 * takes the browser's post on loopback, forwards it to the cloud and delivers the URL from that
 * 303. `browse` and `answer` both block in `fetch` on threads of their own, so the deliver
 * callback runs on those threads and must hand its work over to the one that needs it.
 */
#include "SignInBrowsers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <regex>
#include <stdexcept>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace ombrel::test {
namespace {

struct Form {
  std::string action;
  std::vector<std::pair<std::string, std::string>> fields;

  [[nodiscard]] bool has(const std::string& name) const {
    for (const auto& field : fields) {
      if (field.first == name) return true;
    }
    return false;
  }
};

// "&amp;" comes last in the table so that text is decoded once: "&amp;lt;" becomes "&lt;" and
// stays so, where decoding "&amp;" first would go on to make it "<".
std::string unescape(std::string text) {
  static const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    // The search resumes one past the replaced character, so a "&" just produced is not read again
    // as the start of an entity.
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::string_view(entity).size(), plain);
    }
  }
  return text;
}

// Reads only double-quoted values. The pattern's two groups are name and raw value, names keep
// their case, and `emplace` keeps the first of two attributes with the same name.
std::map<std::string, std::string> attributes(const std::string& tag) {
  static const std::regex attribute(R"re(([A-Za-z_-]+)="([^"]*)")re");
  std::map<std::string, std::string> out;
  for (std::sregex_iterator it(tag.begin(), tag.end(), attribute), end; it != end; ++it) {
    out.emplace((*it)[1].str(), unescape((*it)[2].str()));
  }
  return out;
}

// Every form of a page with its named inputs, in document order.
std::vector<Form> forms(const std::string& html) {
  static const std::regex formTag("<form[^>]*>");
  static const std::regex inputTag("<input[^>]*>");
  std::vector<Form> out;
  for (std::sregex_iterator it(html.begin(), html.end(), formTag), end; it != end; ++it) {
    Form form;
    // A form without an action gets an empty string, since `operator[]` adds the missing key.
    form.action = attributes(it->str())["action"];
    auto start = static_cast<std::size_t>(it->position() + it->length());
    auto close = html.find("</form>", start);
    // Without a closing tag `close` is npos, the count is still huge, and `substr` stops at the
    // end of the page.
    std::string inside = html.substr(start, close - start);
    for (std::sregex_iterator in(inside.begin(), inside.end(), inputTag); in != end; ++in) {
      auto attrs = attributes(in->str());
      // Inputs without a name are left out, as a browser does not post them; a missing value is
      // posted as empty.
      if (attrs.contains("name")) form.fields.emplace_back(attrs["name"], attrs["value"]);
    }
    out.push_back(std::move(form));
  }
  return out;
}

// Names and values are percent-encoded apart from letters, digits and "-._~", so a "&" or "="
// inside a value cannot split the body. The field email with web@test becomes "email=web%40test",
// and a literal "+" becomes "%2B", distinct from a space.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  // As a browser posts a form: "+" for a space.
  auto encode = [](const std::string& text) {
    boost::urls::encoding_opts form;
    form.space_as_plus = true;
    return boost::urls::encode(text, boost::urls::unreserved_chars, form);
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += encode(name) + "=" + encode(value);
  }
  return body;
}

std::string resolve(const std::string& base, const std::string& action) {
  if (action.starts_with("http://") || action.starts_with("https://")) return action;
  auto hostStart = base.find("://");
  auto pathStart = base.find('/', hostStart == std::string::npos ? 0 : hostStart + 3);
  return base.substr(0, pathStart) + action;
}

HttpResult postForm(HttpSession& session, const std::string& url, const Form& form) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = formEncode(form.fields);
  return fetch(session, std::move(request));
}

// `send` may take only part of the text, so the loop goes on from `done`. MSG_NOSIGNAL turns a
// connection closed by the browser into an error return instead of a SIGPIPE that would end the
// test process.
void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The length of a complete request in `buffer` (head and body), or zero while it is partial.
std::size_t completeRequest(const std::string& buffer) {
  auto headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string::npos) return 0;
  static const std::regex length("\r\ncontent-length:[ \t]*([0-9]+)", std::regex::icase);
  std::smatch match;
  // Keeps the line break after the last header but not the body, so a "content-length:" in the
  // body is not matched.
  std::string head = buffer.substr(0, headEnd + 2);
  std::size_t bodyLength = std::regex_search(head, match, length) ? std::stoul(match[1].str()) : 0;
  // With the head's end found at 42 and a content length of 5, the request is complete at 42 + 4 +
  // 5 = 51 bytes. Without the header the body counts as empty.
  std::size_t total = headEnd + 4 + bodyLength;
  return buffer.size() >= total ? total : 0;
}

}  // namespace

// The promise lives on this stack frame and the callback refers to it, so the function has to wait
// for the result. It must not be called on a thread that the session needs for running the
// callback, or the wait never ends.
HttpResult fetch(HttpSession& session, HttpRequest request) {
  std::promise<HttpResult> promise;
  auto future = promise.get_future();
  session.perform(std::move(request),
                  [&promise](HttpResult result) { promise.set_value(std::move(result)); });
  return future.get();
}

// Header names compare without regard to case and the first match wins. An absent header and an
// empty one both give an empty string.
std::string headerValue(const HttpResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

FormPostingBrowser::FormPostingBrowser(std::string email, Choice choice, Deliver deliver)
    : email_(std::move(email)), choice_(choice), deliver_(std::move(deliver)) {}

// The threads use this object's members, so they are joined before any member goes; destruction
// therefore waits for a request still under way.
FormPostingBrowser::~FormPostingBrowser() {
  for (auto& thread : threads_) thread.join();
}

// True means only that the visit has begun; what goes wrong later shows in `failure()`. The URL is
// copied because the thread may outlive the caller's string.
bool FormPostingBrowser::open(const std::string& url) {
  threads_.emplace_back([this, url] { browse(url); });
  return true;
}

std::string FormPostingBrowser::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void FormPostingBrowser::fail(std::string what) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(what);
}

void FormPostingBrowser::browse(const std::string& url) {
  HttpRequest get;
  get.url = url;
  auto page = fetch(*session_, std::move(get));
  if (!page || page->status != 200) return fail("the authorization page did not load");
  auto found = forms(page->body);
  // Points into `found`, which stays unchanged until the form is copied below. When several forms
  // match, the last one is taken.
  const Form* chosen = nullptr;
  for (const auto& form : found) {
    // The forms are told apart by their inputs: the one that signs in has an "email" field, the
    // one that cancels an "error" field.
    bool wanted = choice_ == Choice::signIn ? form.has("email") : form.has("error");
    if (wanted) chosen = &form;
  }
  if (!chosen) return fail("the authorization page has no such form");
  Form form = *chosen;
  for (auto& [name, value] : form.fields) {
    if (name == "email") value = email_;
  }
  std::string pageURL = url;
  // The page's form, then the provider's self-submitting answer, then the callback's 303.
  for (int step = 0; step < 3; ++step) {
    auto target = resolve(pageURL, form.action);
    auto reply = postForm(*session_, target, form);
    if (!reply) return fail("a form post failed: " + reply.error().message);
    if (reply->status == 303) {
      auto location = headerValue(*reply, "Location");
      // The application's own scheme is no HTTP address, so the redirect is handed over rather
      // than followed.
      if (!location.starts_with("ombrel-mac:")) return fail("the 303 leads elsewhere");
      deliver_(location);
      return;
    }
    auto next = forms(reply->body);
    if (reply->status != 200 || next.empty()) {
      return fail("a form post was answered " + std::to_string(reply->status));
    }
    form = next.front();
    // The next form's action is relative to the page that contained it, which is the answer from
    // `target`.
    pageURL = target;
  }
  fail("no 303 after three form posts");
}

CallbackRelay::CallbackRelay(std::string cloudCallbackURL, Deliver deliver)
    : cloudCallbackURL_(std::move(cloudCallbackURL)), deliver_(std::move(deliver)) {
  // The port in the zeroed address is 0, so the system picks a free one at `bind`, and
  // `getsockname` reads it back for `url()`.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("the relay cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because `serve` uses the listener at once.
  thread_ = std::thread([this] { serve(); });
}

// The order matters: the flag ends the loop, `join` waits until the thread has left it, and only
// then is the listener it polls closed. An idle loop notices the flag within about 100 ms.
CallbackRelay::~CallbackRelay() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string CallbackRelay::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/callback";
}

void CallbackRelay::serve() {
  // Browsers open spare connections that may never carry a request: serve them side by side.
  std::map<int, std::string> connections;
  while (!stopping_) {
    // Rebuilt each round with the listener at index 0. A connection accepted in this round is not
    // in the list yet and is first read in the next.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const auto& [fd, buffer] : connections) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections.emplace(fd, std::string());
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      char chunk[4096];
      auto n = ::recv(fd, chunk, sizeof chunk, 0);
      auto& buffer = connections[fd];
      if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
      // A request may arrive in several pieces; until it is complete the length is zero and the
      // connection stays open with its buffer.
      std::size_t length = n > 0 ? completeRequest(buffer) : 0;
      if (length > 0) writeAll(fd, answer(buffer.substr(0, length)));
      // One answer per connection, as "Connection: close" promises. The buffer must go with the
      // descriptor: the system reuses the number, and `emplace` would keep the old bytes for the
      // new connection.
      if (n <= 0 || length > 0) {
        ::close(fd);
        connections.erase(fd);
      }
    }
  }
  for (const auto& [fd, buffer] : connections) ::close(fd);
}

std::string CallbackRelay::answer(const std::string& request) {
  auto respond = [](int status, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  // The space after the path makes the match exact, so "/callback?x" gets a 404 too. Such requests
  // are not counted in `posts_`.
  if (!request.starts_with("POST /callback ")) return respond(404, "Not Found", "");
  ++posts_;
  HttpRequest forward;
  forward.method = "POST";
  forward.url = cloudCallbackURL_;
  forward.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The body is already form-encoded and goes on unchanged. The blank line is there, since
  // `completeRequest` found it before this call.
  forward.body = request.substr(request.find("\r\n\r\n") + 4);
  auto reply = fetch(*session_, std::move(forward));
  // The post was counted above, so `posts()` also includes those the cloud did not answer with a
  // 303.
  if (!reply || reply->status != 303) return respond(502, "Bad Gateway", "");
  deliver_(headerValue(*reply, "Location"));
  return respond(200, "OK", "<!DOCTYPE html><p>Signed in. You may close this window.</p>");
}

HeadlessChromium::~HeadlessChromium() = default;

// True means that the process was started, not that the page loaded; the outcome arrives through
// the relay.
bool HeadlessChromium::open(const std::string& url) {
  std::vector<std::string> args{
      kBinary, "--headless", "--no-sandbox", "--no-first-run", "--no-default-browser-check",
      "--disable-background-networking", "--disable-component-update", "--disable-default-apps",
      "--disable-extensions", "--disable-sync", "--disable-gpu",
      "--user-data-dir=" + profileFolder_.string(),
      // Loopback bypasses the proxy; everything else meets a closed port and resolves nowhere.
      "--proxy-server=http://127.0.0.1:9",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", url};
  try {
    started_.push_back(std::make_unique<ChildProcess>(ChildProcess::Options{
        .program = args.front(),
        .arguments = {args.begin() + 1, args.end()},
        .errorLog = "/dev/null",
        .input = ChildProcess::Input::none,
        .output = ChildProcess::Output::none,
        // The browser and its helpers share the group, and all go at once when it ends.
        .ownProcessGroup = true,
        .stopSignal = SIGKILL,
        .stopGrace = std::chrono::seconds(0),
    }));
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

}  // namespace ombrel::test
