// Built into the GUI test programs.

// Fontconfig and D-Bus keep what the toolkit had them load until the process ends: not leaks
// of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n";
}

// The toolkit is not built for ThreadSanitizer: its locks are invisible, so the memory it
// allocates on one thread and reuses on another looks unsynchronised. Our own hand-overs
// through its queue are made visible separately.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         // Its X11 plugin frees on the GUI thread the events xcb's reader thread allocated, and
         // GLib's event loop under it hands its wake-up descriptor between threads the same
         // way; only their races are left out, their locks still count.
         "race:libQt6XcbQpa.so.6\n"
         "race:libglib-2.0.so.0\n";
}
