// What LeakSanitizer may overlook in a test program that runs GStreamer pipelines, by allocation
// path, not by library: a pipeline, element, buffer or GObject leaked from our code through GLib
// or GStreamer is still reported. Shared by the peer tests and the application's tests, each of
// which returns it from its own sanitizer hooks.
#pragma once

namespace ombrel::gst {

// What is left out is kept for the life of the process: what the constructors of shared libraries
// allocate as they are loaded (GLib's quark table; our own code is linked in and initialised
// outside _dl_init), and GStreamer's plugin registry with the strings it interns. webrtcbin's
// data-channel elements can leave an error message behind on shutdown (posted from their streaming
// threads, so matched by how the message is made). The SCTP stack inside the data-channel plugin
// frees a closed association on its own timer thread some time after the pipeline has gone, so a
// process that exits sooner still holds it; only that stack allocates from the plugin, and an
// element we leaked is still reported by its GObject allocation.
inline constexpr const char* kLeakSuppressions =
    "leak:_dl_init\n"
    "leak:gst_update_registry\n"
    "leak:gst_message_new_error_with_details\n"
    "leak:gst_make_element_message_details\n"
    "leak:libgstsctp.so\n";

// System libraries carry no frame pointers, so full stacks need the slow unwinder. GObject
// instances are only visible to the leak check when GLib's slice allocator is off
// (G_SLICE=always-malloc, set for these tests under the sanitizers).
inline constexpr const char* kAsanOptions = "fast_unwind_on_malloc=0";

}  // namespace ombrel::gst
