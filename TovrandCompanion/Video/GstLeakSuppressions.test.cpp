// The frame tests start GStreamer (its registry and a conversion pipeline), so under the
// sanitizers they need the peer tests' list of GLib and GStreamer one-time allocations; it is
// taken from there so the two lists cannot drift apart.
#include "TovrandRTC/Gst/GstLeakSuppressions.test.cpp"  // NOLINT: one list for both test programs
