// User data for the C callbacks of GLib and GStreamer (signal handlers, pad probes, promises, bus
// and appsink handlers, wrapped memory): a heap copy of a value handed over as the gpointer,
// freed by the matching notify when GLib or GStreamer lets go of it. The callback runs on
// whichever thread emits it, so a box holds only what may be touched there (weak owners,
// atomics, settings that never change).
#pragma once

#include <gst/gst.h>

#include <utility>

namespace ombrel::gst {

template <typename T>
struct Boxed {
  [[nodiscard]] static gpointer box(T value) { return new T(std::move(value)); }
  [[nodiscard]] static T& of(gpointer data) { return *static_cast<T*>(data); }
  // The GDestroyNotify for a box.
  static void destroy(gpointer data) { delete static_cast<T*>(data); }
  // The GClosureNotify for a box, for signal handlers.
  static void destroyClosure(gpointer data, GClosure*) { delete static_cast<T*>(data); }
};

// Calls a boxed callable with a signal's arguments, the user data left off.
template <typename Signature>
struct BoxedCall;
template <typename R, typename... Args>
struct BoxedCall<R(Args...)> {
  template <typename F>
  static R call(Args... args, gpointer data) {
    return Boxed<F>::of(data)(args...);
  }
};

// Connects `f` to `signal`; `Signature` is the handler's, without the user data.
template <typename Signature, typename F>
gulong connect(gpointer instance, const char* signal, F f) {
  return g_signal_connect_data(
      instance, signal, G_CALLBACK((&BoxedCall<Signature>::template call<F>)),
      Boxed<F>::box(std::move(f)), Boxed<F>::destroyClosure, GConnectFlags{});
}

// `f(GstPad*, GstPadProbeInfo*)` returns the probe's verdict.
template <typename F>
gulong addProbe(GstPad* pad, GstPadProbeType type, F f) {
  return gst_pad_add_probe(
      pad, type,
      [](GstPad* probed, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        return Boxed<F>::of(data)(probed, info);
      },
      Boxed<F>::box(std::move(f)), Boxed<F>::destroy);
}

// A promise whose change goes to `f(GstPromise*)`, on the thread that replies.
template <typename F>
[[nodiscard]] GstPromise* newPromise(F f) {
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) { Boxed<F>::of(data)(promise); },
      Boxed<F>::box(std::move(f)), Boxed<F>::destroy);
}

}  // namespace ombrel::gst
