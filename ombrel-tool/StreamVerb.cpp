// stream: an answering peer session that streams one display, with its signaling as JSON lines:
// {"sdpOffer":{"sdp":…}} and {"iceCandidate":{"candidate":{…}}} on standard input,
// {"sdpAnswer":{"sdp":…}} and {"iceCandidate":{"candidate":{…}}} on standard output;
// {"stageTimes":{}} asks for the per-stage frame timing so far, answered as {"stageTimes":{…}}.
// State changes and channel input go to standard error; with --inject the input is also posted to
// the X display. Ends at the end of input or on a signal.
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "Tovrand/Capture/Linux/X11DisplayCapture.h"
#include "Tovrand/Capture/ScreenCapturer.h"
#include "Tovrand/Input/InputInjector.h"
#include "TovrandKit/Protocol/ChannelCoding.h"
#include "TovrandKit/Protocol/IceCandidateInfo.h"
#include "TovrandKit/Runtime/GlibMainQueue.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandRTC/Peer/PeerSession.h"
#include "TovrandRTC/Video/FrameTiming.h"
#include "ombrel-tool/Verb.h"

namespace ombrel::tool {
namespace {

// Runs one answering session on a GLib main loop. A separate thread reads standard input and posts
// each line to the loop, where offers and candidates go to the session; its answer and its own
// candidates are written back as JSON lines. Input from the control and pointer channels either
// changes the frame rate or the display, which starts capture again, or goes to the injector.
// Streamer holds the state these paths share. A capture error, a failed or closed session, a
// signal or the end of input quits the loop, and runStream then tears everything down in order.
void writeLine(const Json& json) {
  std::string line = JsonCoding::dump(json);
  std::fprintf(stdout, "%s\n", line.c_str());
  // Standard output is fully buffered when it is a pipe; unflushed, an answer could sit here while
  // the other side waits for it.
  std::fflush(stdout);
}

void note(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Lives on runStream's stack while callbacks and the reader thread hold references to it, so
// runStream must not return once they are set up; it ends the process instead.
struct Streamer {
  GlibMainQueue queue;
  GMainLoop* loop = nullptr;
  std::shared_ptr<ScreenCapturer> capturer;
  std::shared_ptr<PeerSession> rtc;
  // The rate in force: --fps at first, then whatever the remote side last set. Switching displays
  // keeps it.
  std::int64_t frameRate = 30;
  // Null unless --inject was given, so each use tests it first.
  std::unique_ptr<InputInjector> injector;

  // Serves the first start and each later change of display or rate. The result arrives in the
  // callback: a failure ends the verb, and success reports the display and rate the capturer
  // itself gives.
  void startCapture(std::uint32_t display) {
    capturer->start(display, frameRate, [this](std::expected<void, CaptureError> result) {
      if (!result) {
        note("capture failed: " + result.error().description);
        g_main_loop_quit(loop);
        return;
      }
      note("capturing display " + std::to_string(capturer->displayID()) + " at " +
           std::to_string(capturer->frameRate()) + " fps");
    });
  }

  void handleLine(const std::string& line) {
    auto json = JsonCoding::parse(line);
    if (!json || !json->is_object()) {
      note("ignored a line that is not a JSON object");
      return;
    }
    // The first member found decides: a line with both sdpOffer and iceCandidate is handled as an
    // offer only.
    if (const auto* offer = JsonCoding::optionalMember(*json, "sdpOffer")) {
      // A value that is not an object becomes a decode error, so it ends in the same note as an
      // object without sdp.
      auto sdp = offer->is_object()
                     ? JsonCoding::string(*offer, "sdp")
                     : Decoded<std::string>(std::unexpected(DecodeError{"sdpOffer"}));
      if (!sdp) {
        note("ignored an offer without sdp");
        return;
      }
      rtc->handleRemoteSDP(*sdp);
    } else if (const auto* ice = JsonCoding::optionalMember(*json, "iceCandidate")) {
      const Json* candidate =
          ice->is_object() ? JsonCoding::optionalMember(*ice, "candidate") : nullptr;
      auto info = candidate ? IceCandidateInfo::fromJson(*candidate)
                            : Decoded<IceCandidateInfo>(std::unexpected(DecodeError{"candidate"}));
      if (!info) {
        note("ignored a candidate that does not decode");
        return;
      }
      rtc->addCandidate(*info);
    } else if (JsonCoding::optionalMember(*json, "stageTimes")) {
      // The member's presence is the request; its contents are not read.
      writeLine({{"stageTimes", FrameTiming::toJson(FrameTiming::process().snapshot())}});
    } else {
      note("ignored a line that is neither an offer nor a candidate");
    }
  }

  void handleInput(std::span<const std::uint8_t> bytes) {
    auto input = ChannelCoding::decodeRemoteInput(bytes);
    // Bytes that do not decode are dropped without a note.
    if (!input) return;
    note("input " + JsonCoding::dump(input->toJson()));
    if (const auto* rate = input->as<RemoteInput::SetFrameRate>()) {
      // The snapped rate is stored before capture starts again, because startCapture reads it from
      // the field; session and capturer thus get the same number.
      frameRate = ChannelCoding::snapFrameRate(rate->rate);
      rtc->setFrameRate(frameRate);
      startCapture(capturer->displayID());
    } else if (const auto* select = input->as<RemoteInput::SelectDisplay>()) {
      startCapture(select->displayId);
    } else if (injector) {
      // Positions refer to the display being captured now, so the id is asked for at each input
      // and follows a selectDisplay.
      injector->handle(*input, capturer->displayID());
    }
  }
};

int runStream(Args args) {
  auto factory = PeerSession::sharedFactory();
  if (!factory->usable()) return fail("GStreamer elements are missing");
  auto capture = std::make_shared<X11DisplayCapture>();
  if (!X11DisplayCapture::permissionGranted()) {
    return fail("cannot capture: no X display with shared-memory grabs");
  }

  Streamer streamer;
  streamer.loop = g_main_loop_new(nullptr, FALSE);
  if (const auto* fps = option(args, "--fps")) {
    try {
      streamer.frameRate = std::stoll(*fps);
    } catch (...) {
      return fail("--fps takes a number");
    }
    if (streamer.frameRate <= 0 || streamer.frameRate > 240) return fail("--fps takes 1 to 240");
  }
  std::uint32_t display = capture->mainDisplayId();
  if (const auto* id = option(args, "--display")) {
    try {
      // Base 0 accepts hexadecimal as well: 0x2a and 42 name the same display.
      display = static_cast<std::uint32_t>(std::stoul(*id, nullptr, 0));
    } catch (...) {
      return fail("--display takes a display id");
    }
  }
  PeerOptions options{.loopbackOnly = hasFlag(args, "--loopback")};

  auto source = factory->makeScreenVideoSource();
  streamer.capturer = ScreenCapturer::create(streamer.queue, capture, source);
  const bool inject = hasFlag(args, "--inject");
  // Runs once the loop starts. It is posted before the reader thread exists, so it is queued ahead
  // of any input line, and handleLine needs rtc to be set.
  streamer.queue.post([&] {
    if (inject) {
      streamer.injector = InputInjector::create(streamer.queue);
      if (!streamer.injector->canPost()) note("cannot inject: no X display with XTEST");
    }
    streamer.rtc = PeerSession::create(streamer.queue, PeerRole::answerer, {}, factory, options);
    auto& rtc = *streamer.rtc;
    rtc.attachVideo(source, streamer.frameRate);
    rtc.onLocalSDP = [](const std::string& sdp) { writeLine({{"sdpAnswer", {{"sdp", sdp}}}}); };
    rtc.onLocalCandidate = [](const IceCandidateInfo& c) {
      writeLine({{"iceCandidate", {{"candidate", c.toJson()}}}});
    };
    rtc.onState = [&](PeerState state) {
      note(std::string("state ") + toString(state));
      if (state == PeerState::failed || state == PeerState::closed) g_main_loop_quit(streamer.loop);
    };
    rtc.onControlState = [&](bool open) {
      note(open ? "control open" : "control closed");
      // With the channel gone no release can arrive, so a key or button held at that moment would
      // stay down.
      if (!open && streamer.injector) streamer.injector->releaseAll();
    };
    rtc.onControl = [&](std::span<const std::uint8_t> b) { streamer.handleInput(b); };
    rtc.onPointer = [&](std::span<const std::uint8_t> b) { streamer.handleInput(b); };
    streamer.capturer->onError = [&](const CaptureError& e) {
      note("capture stopped: " + e.description);
      g_main_loop_quit(streamer.loop);
    };
    streamer.startCapture(display);
  });

  // Standard input is read on a thread of its own; each line is handled on the main loop.
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // The line is copied into the task, since getline overwrites the variable before the loop
      // may get to it.
      streamer.queue.post([&streamer, line] { streamer.handleLine(line); });
    }
    // Queued behind the lines already read, so those are handed over first.
    streamer.queue.post([&streamer] { g_main_loop_quit(streamer.loop); });
  });
  reader.detach();
  auto quit = [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    // Keeps the handler installed, so a repeated signal during teardown does not end the process
    // halfway.
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, quit, streamer.loop);
  g_unix_signal_add(SIGTERM, quit, streamer.loop);

  g_main_loop_run(streamer.loop);

  // Tear down inside the loop's context, where the session's thread checks expect it.
  auto* context = g_main_context_default();
  g_main_context_acquire(context);
  if (streamer.injector) streamer.injector->releaseAll();
  streamer.injector.reset();
  // Cleared before close(), so that a state change caused by closing neither prints a note nor
  // quits the finished loop. rtc is null if a signal came before the posted setup ran.
  if (streamer.rtc) streamer.rtc->onState = nullptr;
  if (streamer.rtc) streamer.rtc->close();
  bool stopped = false;
  // Stopping finishes in a callback that may need the loop's context, so the context is iterated
  // until the flag is set; only then is the capturer let go.
  streamer.capturer->stop([&] { stopped = true; });
  while (!stopped) g_main_context_iteration(context, TRUE);
  streamer.rtc.reset();
  streamer.capturer.reset();
  g_main_context_release(context);
  g_main_loop_unref(streamer.loop);
  // The reader thread may still block on standard input; leave without waiting for it.
  std::fflush(stdout);
  // _Exit runs no destructors and need not flush stdio, hence the explicit resets and the flush
  // before it.
  std::_Exit(0);
}

}  // namespace

OMBREL_VERB("stream", "stream [--display ID] [--fps N] [--loopback] [--inject]", runStream);

}  // namespace ombrel::tool
