// The error of every API client operation: the server refused (with its code and status), the
// transfer failed (or the token store could not be read), the account is not signed in, or a
// sign-in's new tokens could not be stored.
#pragma once

#include <string>
#include <variant>

#include "TovrandKit/Stores/KeychainError.h"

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
  // The account let the device in, but the token store refused the tokens: signed in for this
  // run only, and signed out at the next launch, so the sign-in counts as failed.
  struct NotStored {
    KeychainError error;
    bool operator==(const NotStored&) const = default;
  };

  std::variant<Server, Transport, Unauthorized, NotStored> value;

  bool operator==(const APIError&) const = default;

  [[nodiscard]] static APIError server(std::string code, int status) {
    return {Server{std::move(code), status}};
  }
  [[nodiscard]] static APIError transport(std::string message) {
    return {Transport{std::move(message)}};
  }
  [[nodiscard]] static APIError unauthorized() { return {Unauthorized{}}; }
  [[nodiscard]] static APIError notStored(KeychainError error) { return {NotStored{error}}; }

  [[nodiscard]] bool isUnauthorized() const { return std::holds_alternative<Unauthorized>(value); }
  template <typename Case>
  [[nodiscard]] const Case* as() const {
    return std::get_if<Case>(&value);
  }
};

// For logs and test output; holds no secrets.
[[nodiscard]] std::string toString(const APIError& error);

}  // namespace ombrel
