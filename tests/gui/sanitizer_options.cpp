// Built into the GUI test programs.

// Fontconfig and D-Bus keep what the toolkit had them load until the process ends: not leaks
// of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n";
}

// The toolkit and the GLib event loop under it are not built for ThreadSanitizer: their locks
// are invisible, so the memory (and the wake-up descriptor) they use on one thread and reuse
// on another looks unsynchronised. Our own hand-overs through its queue are made visible
// separately.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libglib-2.0.so.0\n";
}
