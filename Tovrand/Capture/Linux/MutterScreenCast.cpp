/*
 * Captures one mutter monitor by reading its PipeWire node through a GStreamer pipeline and
 * handing mapped buffers to a sink. makeStream() takes a snapshot of the monitor; start() then
 * opens the session, builds the pipeline around the session's node and launches the capture
 * thread. That thread alternates between looking for reasons to end and pulling buffers, and calls
 * the frame, changed and stopped handlers itself. The caller's thread and the capture thread share
 * the session and the pipeline without a lock, so stop() joins the thread before it takes either
 * apart.
 */
#include "Tovrand/Capture/Linux/MutterScreenCast.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Tovrand/Capture/FramePacer.h"
#include "Tovrand/Displays/Linux/DisplayServerDetection.h"
#include "Tovrand/Displays/Linux/MutterDisplayList.h"
#include "Tovrand/Displays/Linux/MutterRemoteDesktop.h"
#include "TovrandKit/Runtime/Log.h"
#include "TovrandRTC/Gst/GstRef.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// Counts from a successful start() until stop() has joined the thread, so a stream that ended by
// itself still counts until it is stopped.
std::atomic<int> running{0};

// Codes tell the failing step: 1 session, 2 building the pipeline, 3 starting it, 4 an error while
// running, 5 monitor missing, 6 session closed, 7 end of stream, 8 monitor list unreadable.
CaptureError mutterError(std::int64_t code, std::string description) {
  return CaptureError{
      .domain = "org.gnome.Mutter.ScreenCast", .code = code, .description = std::move(description)};
}

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Good for one run: stop() sets quit_ and nothing clears it, so capturing again takes a new
// stream. The handlers run on the capture thread and must not stop or destroy the stream from
// there, as the thread would then join itself.
class MutterDisplayStream final : public DisplayStream {
 public:
  MutterDisplayStream(DBusConnectionPtr bus, MutterMonitor monitor,
                      StreamConfiguration configuration, DisplayCapture::FrameSink sink,
                      DisplayCapture::ChangedHandler onChanged,
                      DisplayCapture::StoppedHandler onStopped)
      : bus_(std::move(bus)),
        monitor_(std::move(monitor)),
        configuration_(configuration),
        sink_(std::move(sink)),
        onChanged_(std::move(onChanged)),
        onStopped_(std::move(onStopped)) {}

  ~MutterDisplayStream() override { stop(); }

  std::expected<void, CaptureError> start() override {
    // The thread stays joinable after its loop has returned, so a second start() is a successful
    // no-op even on a stream that ended by itself.
    if (thread_.joinable()) return {};
    auto session = MutterRemoteDesktop::start(shareBus(bus_.get()), {monitor_.connector},
                                              configuration_.showsCursor
                                                  ? MutterRemoteDesktop::CursorMode::embedded
                                                  : MutterRemoteDesktop::CursorMode::hidden);
    if (!session) return std::unexpected(mutterError(1, session.error()));
    session_ = std::move(*session);
    const auto node = session_->streams().front().node;
    // Published before the pipeline exists; if a later step fails, the session stays current until
    // stop() or the destructor withdraws it.
    MutterRemoteDesktop::makeCurrent(
        MutterRemoteDesktop::Current{.session = session_,
                                     .x = monitor_.x,
                                     .y = monitor_.y,
                                     .width = monitor_.width,
                                     .height = monitor_.height,
                                     .pixelWidth = monitor_.pixelWidth,
                                     .pixelHeight = monitor_.pixelHeight});

    GError* raw = nullptr;
    // pipewiresrc maps mutter's shared-memory buffers; the sink reads them in place (the video
    // source converts straight from them), so no copy is made before the conversion.
    const std::string description = "pipewiresrc name=src path=" + std::to_string(node) +
                                    " do-timestamp=false ! video/x-raw,format={BGRx,BGRA} ! "
                                    "appsink name=sink max-buffers=1 drop=true sync=false "
                                    "enable-last-sample=false";
    // With max-buffers=1 and drop=true a new buffer pushes out the waiting one, sync=false skips
    // waiting for the clock, and enable-last-sample=false keeps the sink from holding on to one
    // more buffer.
    pipeline_ = gst::GstRef<GstElement>::adopt(gst_parse_launch(description.c_str(), &raw));
    gst::ErrorPtr error(raw);
    // gst_parse_launch can return a pipeline and set an error as well, so either sign counts as
    // failure.
    if (!pipeline_ || error) {
      return std::unexpected(
          mutterError(2, std::string("cannot read the screen cast: ") +
                             (error ? error->message : "no pipewiresrc (gstreamer1.0-pipewire)")));
    }
    // Held with its own reference: gst_bin_get_by_name returns one.
    appsink_ =
        gst::GstRef<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "sink"));
    // Only an immediate failure shows here; one that comes later is posted on the bus, where
    // pipelineFailure() finds it.
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
      return std::unexpected(mutterError(3, "the screen cast's pipeline did not start"));
    }
    ++running;
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  // May be called repeatedly, and after a failed start(), since each step checks what is there.
  // The wait for the thread is normally short: a pull lasts at most 50 ms and a pacing sleep 20
  // ms, plus any handler still running.
  void stop() override {
    quit_ = true;
    if (thread_.joinable()) {
      thread_.join();
      --running;
    }
    if (pipeline_) {
      gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
      appsink_.reset();
      pipeline_.reset();
    }
    if (session_) MutterRemoteDesktop::withdraw(session_.get());
    session_.reset();
  }

 private:
  void loop() {
    // Linux allows 15 characters in a thread name and pthread_setname_np refuses longer ones; this
    // has 14.
    pthread_setname_np(pthread_self(), "ombrel.capture");
    // MonitorsChanged arrives on this thread's own context, looked at between buffers.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool monitorsChanged = false;
    {
      // The list lives in an inner scope so that it is gone before its context is popped and
      // freed. Its callback sets a plain bool, which is enough because it is dispatched on this
      // same thread.
      MutterDisplayList list(shareBus(bus_.get()));
      list.watchChanges([&] { monitorsChanged = true; });
      run(list, context, monitorsChanged);
    }
    // Dispatches what is still queued after the list has gone, before the context is released.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  void run(MutterDisplayList& list, GMainContext* context, bool& monitorsChanged) {
    FramePacer pacer(configuration_.frameRate);
    auto* sink = GST_APP_SINK(appsink_.get());
    while (!quit_) {
      while (g_main_context_iteration(context, FALSE)) {
      }
      if (monitorsChanged) {
        monitorsChanged = false;
        auto now = list.monitors();
        auto same = std::ranges::find_if(
            now, [&](const MutterMonitor& m) { return m.connector == monitor_.connector; });
        if (same == now.end()) return stopWith(mutterError(5, "the display is gone"));
        // Compared with the snapshot from makeStream(), so changes to other monitors pass. Any one
        // difference ends the stream: a width going from 3840 to 1920 does so even if the pixel
        // size stays the same.
        if (same->x != monitor_.x || same->y != monitor_.y || same->width != monitor_.width ||
            same->height != monitor_.height || same->pixelWidth != monitor_.pixelWidth ||
            same->pixelHeight != monitor_.pixelHeight) {
          if (onChanged_) onChanged_();
          return;
        }
      }
      if (session_->closed()) return stopWith(mutterError(6, "mutter closed the screen cast"));
      if (auto failure = pipelineFailure()) return stopWith(*failure);

      // The timeout bounds how long a still screen delays the checks above. Null means either a
      // timeout or the end of the stream, which the next test tells apart.
      gst::SamplePtr sample(gst_app_sink_try_pull_sample(sink, 50 * GST_MSECOND));
      if (!sample) {
        if (gst_app_sink_is_eos(sink)) return stopWith(mutterError(7, "the screen cast ended"));
        continue;
      }
      // Keeps to the rate; whatever came meanwhile replaces the waiting buffer.
      while (!quit_ && std::chrono::steady_clock::now() < pacer.earliestGrab()) {
        // At 30 fps a grab at 0 ms allows the next from about 16.7 ms, so a buffer arriving at 5
        // ms waits about 11.7 ms. Sleeping in slices lets quit_ be noticed at low rates too.
        std::this_thread::sleep_for(std::min<FramePacer::Clock::duration>(
            pacer.earliestGrab() - FramePacer::Clock::now(), 20ms));
      }
      if (quit_) return;
      if (gst::SamplePtr newer{gst_app_sink_try_pull_sample(sink, 0)}) sample = std::move(newer);
      // Recorded before delivery, so the time the sink takes counts towards the interval.
      pacer.grabbed(std::chrono::steady_clock::now());
      if (!deliver(sample.get())) return;
    }
  }

  // False once the stream no longer delivers.
  bool deliver(GstSample* sample) {
    GstVideoInfo info;
    // A sample whose format cannot be read, or whose buffer cannot be mapped below, is skipped and
    // the stream goes on.
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return true;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return true;
    const auto width = GST_VIDEO_FRAME_WIDTH(&frame);
    const auto height = GST_VIDEO_FRAME_HEIGHT(&frame);
    if (width != monitor_.pixelWidth || height != monitor_.pixelHeight) {
      gst_video_frame_unmap(&frame);
      // The monitor changed before mutter told us: capture it again where it is now.
      if (onChanged_) onChanged_();
      return false;
    }
    CapturedFrame captured{
        .bgrx = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
        .stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
        .width = width,
        .height = height,
        .timestampNs = steadyNanos(),
        .changed = {}};
    // The pixels belong to the mapped buffer and are valid only during this call; a sink that
    // needs them longer must copy them, row by row using the stride.
    sink_(captured);
    gst_video_frame_unmap(&frame);
    return true;
  }

  std::optional<CaptureError> pipelineFailure() {
    gst::GstRef<GstBus> bus = gst::GstRef<GstBus>::adopt(gst_element_get_bus(pipeline_.get()));
    // Never blocks, and popping with a filter discards the other messages, so they do not pile up
    // on the bus.
    while (gst::MessagePtr message{gst_bus_pop_filtered(
        bus.get(), static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))}) {
      if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS) {
        return mutterError(7, "the screen cast ended");
      }
      GError* raw = nullptr;
      gst_message_parse_error(message.get(), &raw, nullptr);
      gst::ErrorPtr error(raw);
      return mutterError(
          4, std::string("the screen cast failed: ") + (error ? error->message : "unknown error"));
    }
    return std::nullopt;
  }

  // Callers return from run() straight afterwards, so it reports at most once; the pipeline and
  // session stay up until stop().
  void stopWith(const CaptureError& error) {
    if (onStopped_) onStopped_(error);
  }

  DBusConnectionPtr bus_;
  MutterMonitor monitor_;
  // The frame rate and the cursor setting are what the stream reads from it; frames come in the
  // monitor's own pixel size.
  StreamConfiguration configuration_;
  DisplayCapture::FrameSink sink_;
  DisplayCapture::ChangedHandler onChanged_;
  DisplayCapture::StoppedHandler onStopped_;
  std::shared_ptr<MutterRemoteDesktop> session_;
  gst::GstRef<GstElement> pipeline_;
  gst::GstRef<GstElement> appsink_;
  // Atomic because stop() sets it on the caller's thread while the capture thread polls it.
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace

MutterScreenCast::MutterScreenCast(DBusConnectionPtr bus)
    : bus_(bus ? std::move(bus) : sessionBus()) {}

bool MutterScreenCast::permissionGranted() {
  const auto& facts = DisplayServerDetection::currentFacts();
  return facts.screenCast && facts.remoteDesktop;
}

// No monitors is a successful empty list; only a failed read is an error.
std::expected<std::vector<DisplayDescription>, CaptureError> MutterScreenCast::shareableDisplays() {
  auto monitors = MutterDisplayList::read(bus_.get());
  if (!monitors) return std::unexpected(mutterError(8, monitors.error()));
  std::vector<DisplayDescription> list;
  for (const auto& m : *monitors) list.push_back(MutterDisplayList::describe(m));
  return list;
}

std::uint32_t MutterScreenCast::mainDisplayId() {
  MutterDisplayList list(shareBus(bus_.get()));
  auto main = list.mainDisplay();
  return main ? main->id : 0;
}

std::expected<std::unique_ptr<DisplayStream>, CaptureError> MutterScreenCast::makeStream(
    const DisplayDescription& display, const StreamConfiguration& configuration, FrameSink sink,
    ChangedHandler onChanged, StoppedHandler onStopped) {
  // Read anew, since the monitor may have been unplugged after the caller listed it, and its
  // present geometry becomes what the stream compares against.
  MutterDisplayList list(shareBus(bus_.get()));
  auto monitor = list.monitor(display.id);
  if (!monitor) return std::unexpected(mutterError(5, "the display is gone"));
  // Needed before start() parses the pipeline; repeated calls do nothing.
  gst_init(nullptr, nullptr);
  return std::make_unique<MutterDisplayStream>(shareBus(bus_.get()), std::move(*monitor),
                                               configuration, std::move(sink), std::move(onChanged),
                                               std::move(onStopped));
}

int MutterScreenCast::runningStreams() {
  return running;
}

}  // namespace ombrel
