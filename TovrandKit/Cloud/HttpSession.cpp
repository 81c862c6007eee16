#include "TovrandKit/Cloud/HttpSession.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "TovrandKit/Cloud/Linux/Transport.h"
#include "TovrandKit/Cloud/NetworkThread.h"

namespace ombrel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Transport::PlainStream;
using Transport::TlsStream;

template <class Stream>
class HttpOperation : public std::enable_shared_from_this<HttpOperation<Stream>> {
 public:
  HttpOperation(asio::io_context& io, std::shared_ptr<HttpSession::Tls> tls,
                Transport::Endpoint endpoint, HttpRequest request,
                std::function<void(HttpResult)> completion)
      : tls_(std::move(tls)),
        stream_(makeStream(io)),
        resolver_(io),
        timer_(io),
        endpoint_(std::move(endpoint)),
        request_(std::move(request)),
        completion_(std::move(completion)) {}

  void start() {
    auto self = this->shared_from_this();
    timer_.expires_after(request_.timeout);
    timer_.async_wait([self](beast::error_code ec) {
      if (ec || self->finished_) return;
      self->timedOut_ = true;
      self->resolver_.cancel();
      beast::get_lowest_layer(self->stream_).close();
    });
    Transport::connect(stream_, resolver_, endpoint_,
                       [self](const Transport::ConnectOutcome& connected) {
                         if (!connected) {
                           return self->fail(connected.error().stage, connected.error().error);
                         }
                         self->write();
                       });
  }

 private:
  Stream makeStream(asio::io_context& io) {
    // A compile-time choice, because only the TLS stream is constructed with a context.
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return Stream(io, tls_->context);
    } else {
      return Stream(io);
    }
  }

  void write() {
    message_.method_string(request_.method);
    message_.target(endpoint_.target);
    // Beast's number for HTTP/1.1.
    message_.version(11);
    message_.set(http::field::host, endpoint_.hostField);
    message_.set(http::field::user_agent, "Ombrel");
    message_.set(http::field::connection, "close");
    // set() replaces a field of the same name, so the request's own headers override the defaults
    // above, and of two equal names the last one wins.
    for (auto& [name, value] : request_.headers) message_.set(name, value);
    if (request_.body) {
      message_.body() = *request_.body;
      // Derives Content-Length from the body, so the body must be assigned first.
      message_.prepare_payload();
    } else if (request_.method == "POST" || request_.method == "PUT") {
      // A POST or PUT without a body states a length of zero; a GET or DELETE sends no length at
      // all.
      message_.content_length(0);
    }
    auto self = this->shared_from_this();
    http::async_write(stream_, message_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->fail("sending the request", ec);
      self->read();
    });
  }

  void read() {
    parser_.body_limit(request_.maxBodyBytes);
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, parser_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->fail("reading the response", ec);
      auto& message = self->parser_.get();
      HttpResponse response;
      response.status = static_cast<int>(message.result_int());
      for (auto& field : message) {
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      response.body = std::move(message.body());
      self->finish(std::move(response));
    });
  }

  void fail(std::string_view stage, const beast::error_code& ec) {
    if (timedOut_) return finish(std::unexpected(TransportError{"The request timed out."}));
    finish(std::unexpected(TransportError{Transport::describe(stage, ec)}));
  }

  void finish(HttpResult result) {
    // The first outcome wins, and later calls do nothing.
    if (finished_) return;
    finished_ = true;
    // Cancelling lets the timer's handler run and drop its hold on the operation, which would
    // otherwise live until the deadline.
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    // Moved out so that the operation no longer holds what the callback captured.
    auto completion = std::move(completion_);
    completion(std::move(result));
  }

  // Declared before stream_ because makeStream() reads its context during construction;
  // destruction runs in reverse, so the context also outlives the stream.
  std::shared_ptr<HttpSession::Tls> tls_;
  Stream stream_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  Transport::Endpoint endpoint_;
  HttpRequest request_;
  std::function<void(HttpResult)> completion_;
  http::request<http::string_body> message_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
  bool timedOut_ = false;
  bool finished_ = false;
};

}  // namespace

std::shared_ptr<HttpSession> HttpSession::shared() {
  static std::shared_ptr<HttpSession> session = create();
  return session;
}

std::shared_ptr<HttpSession> HttpSession::create() {
  return std::shared_ptr<HttpSession>(new HttpSession());
}

HttpSession::HttpSession() : tls_(std::make_shared<Tls>()) {}
HttpSession::~HttpSession() = default;

void HttpSession::perform(HttpRequest request, std::function<void(HttpResult)> completion) {
  auto endpoint = Transport::splitURL(request.url, false);
  auto& thread = NetworkThread::shared();
  if (!endpoint) {
    // A bad URL is reported through the network thread like any other outcome, not from inside
    // this call.
    thread.post([completion = std::move(completion), error = endpoint.error()] {
      completion(std::unexpected(error));
    });
    return;
  }
  // The operation shares the TLS state instead of pointing at the session, so it can outlive it.
  auto tls = tls_;
  thread.post([&thread, tls, endpoint = std::move(*endpoint), request = std::move(request),
               completion = std::move(completion)]() mutable {
    if (endpoint.tls) {
      std::make_shared<HttpOperation<TlsStream>>(thread.context(), tls, std::move(endpoint),
                                                 std::move(request), std::move(completion))
          ->start();
    } else {
      std::make_shared<HttpOperation<PlainStream>>(thread.context(), tls, std::move(endpoint),
                                                   std::move(request), std::move(completion))
          ->start();
    }
  });
}

// The same request with its result handed on from the network thread to the poster's queue.
void HttpSession::perform(HttpRequest request, std::shared_ptr<MainPoster> poster,
                          std::function<void(HttpResult)> completion) {
  perform(std::move(request),
          [poster = std::move(poster), completion = std::move(completion)](HttpResult result) {
            poster->post([completion, result = std::move(result)]() mutable {
              completion(std::move(result));
            });
          });
}

}  // namespace ombrel
