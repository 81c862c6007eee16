// GLib and GStreamer keep one-time allocations (type system, registry, thread pools) for the
// life of the process, which LeakSanitizer reports at exit. Their frames carry no frame
// pointers, so the reports stop inside these libraries: suppress those, nothing of ours. The host
// service's tests run peer sessions too: webrtcbin's data-channel elements can leave an error
// message behind on shutdown, and the DTLS elements leave OpenSSL's per-thread error state.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT: sanitizer hook
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libgstwebrtc.so\n"
         "leak:libcrypto.so\n";
}
