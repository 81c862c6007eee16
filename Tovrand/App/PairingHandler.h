// What the app model needs from the pairing controller: the frames of "pair_request" handed in,
// raw frames and newly paired devices handed out, the offered code withdrawn on pause, and its
// changes re-announced to the model's observers. Lives on the main thread.
#pragma once

#include <functional>
#include <string>

#include "TovrandKit/Runtime/Base64.h"
#include "TovrandKit/Runtime/Published.h"
#include "TovrandKit/Stores/PairedPeer.h"

namespace ombrel {

class PairingHandler {
 public:
  using RawSender =
      std::function<void(const std::string& to, const std::string& type, const Bytes& payload)>;
  using PairedHandler = std::function<void(const PairedPeer& peer)>;

  virtual ~PairingHandler() = default;

  virtual void setSendRaw(RawSender send) = 0;
  virtual void setOnPaired(PairedHandler onPaired) = 0;
  virtual void handle(const std::string& from, const Bytes& payload) = 0;
  virtual void cancel() = 0;
  // Called after every change of the controller's published state.
  [[nodiscard]] virtual Subscription observe(std::function<void()> changed) = 0;
};

}  // namespace ombrel
