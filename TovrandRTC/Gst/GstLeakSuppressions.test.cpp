// The leak check's suppressions and unwinder for this test program: see GstLeakSuppressions.h.
#include "TovrandRTC/Gst/GstLeakSuppressions.h"

extern "C" const char* __lsan_default_suppressions() {  // NOLINT: sanitizer hook
  return ombrel::gst::kLeakSuppressions;
}

extern "C" const char* __asan_default_options() {  // NOLINT: sanitizer hook
  return ombrel::gst::kAsanOptions;
}
