// The error of every API client operation: the server refused (with its code and status), the
// transfer failed (or the token store could not be read), or the account is not signed in.
#pragma once

#include <string>
#include <variant>

namespace ombrel {

struct APIError {
  struct Server {
    std::string code;
    int status = 0;
    bool operator==(const Server&) const = default;
  };
  struct Transport {
    std::string message;
    bool operator==(const Transport&) const = default;
  };
  struct Unauthorized {
    bool operator==(const Unauthorized&) const = default;
  };

  std::variant<Server, Transport, Unauthorized> value;

  bool operator==(const APIError&) const = default;

  [[nodiscard]] static APIError server(std::string code, int status) {
    return {Server{std::move(code), status}};
  }
  [[nodiscard]] static APIError transport(std::string message) {
    return {Transport{std::move(message)}};
  }
  [[nodiscard]] static APIError unauthorized() { return {Unauthorized{}}; }

  [[nodiscard]] bool isUnauthorized() const { return std::holds_alternative<Unauthorized>(value); }
  template <typename Case>
  [[nodiscard]] const Case* as() const {
    return std::get_if<Case>(&value);
  }
};

// For logs and test output; holds no secrets.
[[nodiscard]] std::string toString(const APIError& error);

}  // namespace ombrel
