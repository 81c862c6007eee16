// The offerer's incoming screen: decoded frames of the remote video, handed to whoever set a
// frame handler. The handler runs on a GStreamer streaming thread and must copy what it keeps;
// the plane pointers are valid only during the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "TovrandRTC/Video/I420View.h"

namespace ombrel {

using DecodedFrame = I420View;

class RemoteVideoTrack {
 public:
  using FrameHandler = std::function<void(const DecodedFrame&)>;

  explicit RemoteVideoTrack(std::string id) : id_(std::move(id)) {}

  [[nodiscard]] const std::string& id() const { return id_; }
  void setFrameHandler(FrameHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  [[nodiscard]] std::uint64_t framesDecoded() const { return framesDecoded_.load(); }

  // Called by the session's decoder.
  void deliver(const DecodedFrame& frame) {
    ++framesDecoded_;
    std::lock_guard lock(mutex_);
    if (handler_) handler_(frame);
  }

 private:
  std::string id_;
  std::mutex mutex_;
  FrameHandler handler_;
  std::atomic<std::uint64_t> framesDecoded_{0};
};

}  // namespace ombrel
