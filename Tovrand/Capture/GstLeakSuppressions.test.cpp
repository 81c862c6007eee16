// What LeakSanitizer may overlook in the application's tests, by allocation path, not by library:
// a pipeline, element, buffer or GObject leaked from our code through GLib or GStreamer is still
// reported. What is left out is kept for the life of the process: what the constructors of
// shared libraries allocate as they are loaded (GLib's quark table; our own code is linked in and
// initialised outside _dl_init), and GStreamer's plugin registry with the strings it interns. The
// host service's tests run peer sessions too, whose webrtcbin data-channel elements can leave an
// error message behind on shutdown (posted from their streaming threads, so matched by how the
// message is made). System libraries carry no frame pointers, so full stacks need the slow
// unwinder, and GObject instances are only visible to the leak check when GLib's slice allocator
// is off (G_SLICE=always-malloc, set for these tests under the sanitizers).
extern "C" const char* __lsan_default_suppressions() {  // NOLINT: sanitizer hook
  return "leak:_dl_init\n"
         "leak:gst_update_registry\n"
         "leak:gst_message_new_error_with_details\n"
         "leak:gst_make_element_message_details\n"
         // The SCTP stack inside the data-channel plugin frees a closed association on its own
         // timer thread some time after the pipeline has gone; a process that exits sooner still
         // holds it. Only that stack allocates from the plugin: an element we leaked is still
         // reported by its GObject allocation.
         "leak:libgstsctp.so\n";
}

extern "C" const char* __asan_default_options() {  // NOLINT: sanitizer hook
  return "fast_unwind_on_malloc=0";
}
