// Captures one display and feeds its complete frames into the session's video source. One per
// remote-control session, owned by the host service through a shared_ptr; start, stop and the
// reports run on the main queue. The slow steps (asking for the displays, starting and stopping
// a stream) run on the capturer's worker thread and resume on the main queue; a generation
// counter makes sure only the latest start ends up running. Frames travel on the stream's own
// capture thread straight into the video source. When the captured display moves or changes
// size, the capture starts again on its new rectangle; when it is gone, the capture ends with
// onError.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Tovrand/Capture/DisplayCapture.h"
#include "TovrandKit/Runtime/MainQueue.h"

namespace ombrel {

class ScreenCapturer : public std::enable_shared_from_this<ScreenCapturer> {
 public:
  using StartCompletion = std::function<void(std::expected<void, CaptureError>)>;

  static constexpr std::int32_t kSizeLimit = 3840;

  std::function<void(const CaptureError&)> onError;

  [[nodiscard]] static std::shared_ptr<ScreenCapturer> create(
      MainQueue& queue, std::shared_ptr<DisplayCapture> capture,
      std::shared_ptr<VideoSource> videoSource);
  ~ScreenCapturer();
  ScreenCapturer(const ScreenCapturer&) = delete;
  ScreenCapturer& operator=(const ScreenCapturer&) = delete;

  // Stops any running capture, then captures the display with this id (or the first shareable
  // display when it is gone) at `frameRate`. `done` runs on the main queue; a start overtaken
  // by a later start or stop completes without error and leaves nothing running.
  void start(std::uint32_t displayID, std::int64_t frameRate, StartCompletion done = {});
  // Ends the running capture and invalidates every start in progress. `done` runs on the main
  // queue once the stream has stopped.
  void stop(std::function<void()> done = {});

  [[nodiscard]] std::uint32_t displayID() const { return displayID_; }
  [[nodiscard]] std::int64_t frameRate() const { return frameRate_; }
  [[nodiscard]] std::int64_t generation() const { return generation_; }
  [[nodiscard]] bool running() const { return stream_ != nullptr; }
  [[nodiscard]] const std::shared_ptr<VideoSource>& videoSource() const { return videoSource_; }

  // Longest side at most `limit`; a larger picture is scaled to even sides.
  struct Size {
    std::int32_t width;
    std::int32_t height;
    bool operator==(const Size&) const = default;
  };
  [[nodiscard]] static Size fitSize(std::int32_t width, std::int32_t height,
                                    std::int32_t limit = kSizeLimit);
  // The first display with the wanted id, else the first display; nothing when there is none.
  [[nodiscard]] static std::optional<DisplayDescription> chooseDisplay(
      const std::vector<DisplayDescription>& displays, std::uint32_t wanted);

  struct CreateKey {
   private:
    CreateKey() = default;
    friend class ScreenCapturer;
  };
  ScreenCapturer(CreateKey, MainQueue& queue, std::shared_ptr<DisplayCapture> capture,
                 std::shared_ptr<VideoSource> videoSource);

 private:
  using Work = std::function<void()>;
  void runOnWorker(Work work);
  void workerLoop();
  // Returns the generation the start runs in. Without `orFirstDisplay` a gone display fails it.
  std::int64_t startOn(std::uint32_t displayID, std::int64_t frameRate, bool orFirstDisplay,
                       StartCompletion done);
  // The running stream's display moved or changed size: capture it again where it is now, so
  // that the picture covers the rectangle that input maps to. A failure is reported through
  // onError, as a stream that stopped by itself.
  void restart();
  void continueStart(std::int64_t myGeneration, std::int64_t frameRate,
                     const DisplayDescription& display, StartCompletion done);

  MainQueue& queue_;
  std::shared_ptr<DisplayCapture> capture_;
  std::shared_ptr<VideoSource> videoSource_;
  std::uint32_t displayID_ = 0;
  std::int64_t frameRate_ = 30;
  std::shared_ptr<DisplayStream> stream_;
  std::shared_ptr<int> streamToken_;
  std::int64_t generation_ = 0;

  std::mutex workMutex_;
  std::condition_variable workReady_;
  std::deque<Work> work_;
  bool quit_ = false;
  std::thread worker_;
};

}  // namespace ombrel
