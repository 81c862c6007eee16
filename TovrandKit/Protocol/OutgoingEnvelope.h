// The one frame this host writes on the signaling socket: a message for one device, its payload
// carried as nested JSON (not as a string).
#pragma once

#include <string>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

struct OutgoingEnvelope {
  std::string to;
  std::string type;
  // The message's own JSON text; a bare value (string, number, ...) is allowed.
  Bytes payload;

  bool operator==(const OutgoingEnvelope&) const = default;

  // Fails when the payload is not one JSON value.
  [[nodiscard]] Decoded<Bytes> encode() const;
};

}  // namespace ombrel
