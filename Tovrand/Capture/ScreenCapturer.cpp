/*
 * Runs each start as a relay between the main queue and one worker thread: the worker lists the
 * displays, the main queue picks one and makes the stream, the worker starts it, and the main
 * queue installs it as stream_. Every start first goes through stop, which raises generation_ and
 * queues the old stream's end ahead of the new work. The generation is compared after the stream
 * is made and again after it has started, and an outdated stream is dropped or stopped. Stream,
 * token and generation change on the main queue without a lock, while work_ and quit_ are shared
 * with the worker under workMutex_.
 */
#include "Tovrand/Capture/ScreenCapturer.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ombrel {

// The key can be built only inside the class, yet make_shared can call the public constructor with
// it. Every capturer is therefore owned by a shared_ptr, which weak_from_this in startOn relies
// on.
std::shared_ptr<ScreenCapturer> ScreenCapturer::create(MainQueue& queue,
                                                       std::shared_ptr<DisplayCapture> capture,
                                                       std::shared_ptr<VideoSource> videoSource) {
  return std::make_shared<ScreenCapturer>(CreateKey{}, queue, std::move(capture),
                                          std::move(videoSource));
}

ScreenCapturer::ScreenCapturer(CreateKey, MainQueue& queue, std::shared_ptr<DisplayCapture> capture,
                               std::shared_ptr<VideoSource> videoSource)
    : queue_(queue), capture_(std::move(capture)), videoSource_(std::move(videoSource)) {
  displayID_ = capture_->mainDisplayId();
  // Started last, when the members the loop uses are all constructed.
  worker_ = std::thread([this] { workerLoop(); });
}

// Work already running is finished before the join returns; work still queued is never run, and
// its closures go with work_.
ScreenCapturer::~ScreenCapturer() {
  {
    std::lock_guard lock(workMutex_);
    quit_ = true;
  }
  workReady_.notify_all();
  worker_.join();
  // Dropping the last reference to a stream stops it.
  stream_.reset();
}

void ScreenCapturer::workerLoop() {
  pthread_setname_np(pthread_self(), "ombrel.capctl");
  for (;;) {
    Work work;
    {
      std::unique_lock lock(workMutex_);
      // The predicate is checked before sleeping too, so work pushed before the worker gets here
      // is not missed.
      workReady_.wait(lock, [this] { return quit_ || !work_.empty(); });
      if (quit_) return;
      work = std::move(work_.front());
      work_.pop_front();
    }
    // Runs without the lock, so runOnWorker on the main queue does not wait for a slow stream
    // start or stop.
    work();
  }
}

void ScreenCapturer::runOnWorker(Work work) {
  {
    std::lock_guard lock(workMutex_);
    work_.push_back(std::move(work));
  }
  workReady_.notify_one();
}

// Halving before rounding and doubling after gives even sides. For 4000x3001 the scale is 0.96,
// the half height 1440.48 rounds to 1440, and the result is 3840x2880. A picture within the limit
// keeps its sides, odd ones included.
ScreenCapturer::Size ScreenCapturer::fitSize(std::int32_t width, std::int32_t height,
                                             std::int32_t limit) {
  const auto longest = std::max(width, height);
  if (longest <= limit) return {width, height};
  const double scale = static_cast<double>(limit) / longest;
  // std::round rounds halves away from zero.
  return {static_cast<std::int32_t>(2 * std::round(width * scale * 0.5)),
          static_cast<std::int32_t>(2 * std::round(scale * height * 0.5))};
}

std::optional<DisplayDescription> ScreenCapturer::chooseDisplay(
    const std::vector<DisplayDescription>& displays, std::uint32_t wanted) {
  for (const auto& d : displays) {
    if (d.id == wanted) return d;
  }
  if (displays.empty()) return std::nullopt;
  return displays.front();
}

void ScreenCapturer::stop(std::function<void()> done) {
  queue_.assertMainThread();
  ++generation_;
  // Taking the stream out at once makes running() false right away, although the stream itself
  // ends later on the worker.
  auto stream = std::exchange(stream_, nullptr);
  streamToken_.reset();
  if (!stream) {
    // Posted and not called here, so the caller never sees its completion run inside stop.
    if (done) queue_.post(std::move(done));
    return;
  }
  runOnWorker([stream = std::move(stream), queue = &queue_, done = std::move(done)]() mutable {
    stream->stop();
    // Drops the reference on the worker before done is posted, so the stream's teardown does not
    // fall to the main queue.
    stream.reset();
    if (done) queue->post(std::move(done));
  });
}

void ScreenCapturer::start(std::uint32_t displayID, std::int64_t frameRate, StartCompletion done) {
  startOn(displayID, frameRate, true, std::move(done));
}

std::int64_t ScreenCapturer::startOn(std::uint32_t displayID, std::int64_t frameRate,
                                     bool orFirstDisplay, StartCompletion done) {
  queue_.assertMainThread();
  // Lets every later path call done without checking for an empty function.
  if (!done) done = [](std::expected<void, CaptureError>) {};
  stop();
  // Taken now, not after the stop has been waited for: a start that comes in meanwhile must
  // find this one outdated, or both would install a stream and one would run on unowned.
  const auto myGeneration = generation_;
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  // The worker is serial: the displays are asked for only once the stop above has finished.
  runOnWorker([capture = capture_, queue = &queue_, weak, myGeneration, displayID, frameRate,
               orFirstDisplay, done = std::move(done)]() mutable {
    auto displays = capture->shareableDisplays();
    queue->post([weak, myGeneration, displayID, frameRate, orFirstDisplay,
                 displays = std::move(displays), done = std::move(done)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      if (!displays) {
        done(std::unexpected(displays.error()));
        return;
      }
      auto chosen = chooseDisplay(*displays, displayID);
      // chooseDisplay falls back to the first display, so a restart has to compare ids. Wanting 2
      // with only 1 listed yields 1, which is discarded here and reported as gone.
      if (chosen && !orFirstDisplay && chosen->id != displayID) chosen.reset();
      if (!chosen) {
        done(std::unexpected(orFirstDisplay ? CaptureError{"Ombrel", 1, "No display to capture"}
                                            : CaptureError{"Ombrel", 2, "The display is gone"}));
        return;
      }
      self->continueStart(myGeneration, frameRate, *chosen, std::move(done));
    });
  });
  return myGeneration;
}

void ScreenCapturer::restart() {
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  // Known only once startOn returns, and read only after that, on a later turn of the queue.
  auto generation = std::make_shared<std::int64_t>(0);
  *generation = startOn(displayID_, frameRate_, false,
                        [weak, generation](std::expected<void, CaptureError> result) {
                          auto self = weak.lock();
                          // Silent after a success, and also when a newer start or stop has raised
                          // the generation, since this failure then concerns a capture nobody is
                          // waiting for.
                          if (!self || result || self->generation_ != *generation) return;
                          if (self->onError) self->onError(result.error());
                        });
}

void ScreenCapturer::continueStart(std::int64_t myGeneration, std::int64_t frameRate,
                                   const DisplayDescription& display, StartCompletion done) {
  auto size = fitSize(display.width, display.height);
  StreamConfiguration configuration{size.width, size.height, frameRate, true};
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  // Identifies the stream in its own stop report, which may come after it was replaced.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weakToken = token;
  // The handlers hold only weak references, so a stream does not keep its capturer alive. They may
  // run on any thread and therefore just post; the frame sink owns the video source and needs no
  // capturer.
  auto made = capture_->makeStream(
      display, configuration,
      [source = videoSource_](const CapturedFrame& frame) { source->pushFrame(frame); },
      [queue = &queue_, weak, weakToken] {
        queue->post([weak, weakToken] {
          auto self = weak.lock();
          // The stream_ test is needed besides the token: after a stop both streamToken_ and the
          // expired token are null and would compare equal.
          if (!self || !self->stream_ || self->streamToken_ != weakToken.lock()) return;
          self->restart();
        });
      },
      [queue = &queue_, weak, weakToken](const CaptureError& error) {
        queue->post([weak, weakToken, error] {
          auto self = weak.lock();
          if (!self || !self->stream_ || self->streamToken_ != weakToken.lock()) return;
          if (self->onError) self->onError(error);
        });
      });
  if (!made) {
    done(std::unexpected(made.error()));
    return;
  }
  // A start or stop came in while the displays were being listed. The new stream was never started
  // and is dropped on return.
  if (generation_ != myGeneration) {
    done({});
    return;
  }
  std::shared_ptr<DisplayStream> stream = std::move(*made);
  runOnWorker([stream, queue = &queue_, weak, myGeneration, frameRate, id = display.id,
               token = std::move(token), done = std::move(done)]() mutable {
    auto started = stream->start();
    queue->post([stream = std::move(stream), started, weak, myGeneration, frameRate, id,
                 token = std::move(token), done = std::move(done)]() mutable {
      auto self = weak.lock();
      if (!self) return;  // the stream stops as its last reference goes
      if (!started) {
        done(std::unexpected(started.error()));
        return;
      }
      // Checked a second time because a start or stop may have arrived while the worker was
      // starting the stream.
      if (self->generation_ == myGeneration) {
        self->stream_ = std::move(stream);
        self->streamToken_ = std::move(token);
        // Written only once a stream runs, so after a failed start they still describe the last
        // one installed, which is what restart reads.
        self->displayID_ = id;
        self->frameRate_ = frameRate;
        done({});
        return;
      }
      // The overtaken stream is already running, so it is stopped on the worker, and done is
      // posted only after that.
      self->runOnWorker(
          [stream = std::move(stream), queue = &self->queue_, done = std::move(done)]() mutable {
            stream->stop();
            stream.reset();
            queue->post([done = std::move(done)] { done({}); });
          });
    });
  });
}

}  // namespace ombrel
