#include "TestIssuer.h"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace ombrel::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Answer {
  int status = 404;
  std::string body = R"({"error":"not_found"})";
};

}  // namespace

struct TestIssuer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::map<std::string, int> counts;
  std::map<std::string, std::vector<std::function<void()>>> held;
  std::string path;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      answer(std::make_shared<beast::tcp_stream>(std::move(socket)));
      accept();
    });
  }

  void answer(const std::shared_ptr<beast::tcp_stream>& stream) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto request = std::make_shared<http::request<http::string_body>>();
    http::async_read(*stream, *buffer, *request,
                     [this, stream, buffer, request](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       std::string target(request->target());
                       auto reply = [this, stream, request, target] { write(stream, *request); };
                       std::lock_guard lock(mutex);
                       ++counts[target];
                       if (auto it = held.find(target); it != held.end()) {
                         it->second.push_back(std::move(reply));
                         return;
                       }
                       asio::post(io, std::move(reply));
                     });
  }

  void write(const std::shared_ptr<beast::tcp_stream>& stream,
             const http::request<http::string_body>& request) {
    Answer found;
    {
      std::lock_guard lock(mutex);
      if (auto it = answers.find(std::string(request.target())); it != answers.end()) {
        found = it->second;
      }
    }
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(found.status), request.version());
    response->set(http::field::content_type, "application/json");
    response->body() = found.body;
    response->keep_alive(false);
    response->prepare_payload();
    http::async_write(*stream, *response, [stream, response](beast::error_code, std::size_t) {
      beast::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }
};

TestIssuer::TestIssuer(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  url_ = "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + path;
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestIssuer::~TestIssuer() {
  impl_->io.stop();
  impl_->thread.join();
}

void TestIssuer::serveDiscovery(const std::string& issuer) {
  serve(impl_->path + "/.well-known/openid-configuration", 200,
        Json{{"issuer", issuer.empty() ? url_ : issuer},
             {"authorization_endpoint", url_ + "/authorize"},
             {"jwks_uri", url_ + "/jwks"},
             {"response_types_supported", Json::array({"id_token"})},
             {"subject_types_supported", Json::array({"public"})},
             {"id_token_signing_alg_values_supported", Json::array({"RS256", "ES256"})}}
            .dump());
}

void TestIssuer::serveKeys(const std::vector<const cloud::DevIssuer*>& issuers) {
  Json keys = Json::array();
  for (const auto* issuer : issuers) {
    auto published = issuer->publicJwks();
    for (const auto& key : published["keys"]) keys.push_back(key);
  }
  serve(impl_->path + "/jwks", 200, Json{{"keys", keys}}.dump());
}

void TestIssuer::serve(const std::string& path, int status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers[path] = Answer{status, std::move(body)};
}

void TestIssuer::hold(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->held[path];
}

void TestIssuer::release(const std::string& path) {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->held.find(path);
    if (it == impl_->held.end()) return;
    waiting = std::move(it->second);
    impl_->held.erase(it);
  }
  for (auto& reply : waiting) asio::post(impl_->io, std::move(reply));
}

int TestIssuer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

}  // namespace ombrel::test
