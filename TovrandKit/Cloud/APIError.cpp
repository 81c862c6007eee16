#include "TovrandKit/Cloud/APIError.h"

namespace ombrel {

std::string toString(const APIError& error) {
  if (auto* s = error.as<APIError::Server>()) {
    return "server(" + s->code + ", " + std::to_string(s->status) + ")";
  }
  if (auto* t = error.as<APIError::Transport>()) return "transport(" + t->message + ")";
  if (auto* n = error.as<APIError::NotStored>()) return "notStored(" + n->error.text() + ")";
  return "unauthorized";
}

}  // namespace ombrel
