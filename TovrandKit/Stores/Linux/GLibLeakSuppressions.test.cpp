// The Secret Service tests talk D-Bus through GLib, which keeps one-time allocations (type
// system, the bus's worker thread and its per-thread data) for the life of the process; reports
// of those stop inside GLib, whose frames carry no frame pointers. Suppress those, nothing of ours.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT: sanitizer hook
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n";
}
