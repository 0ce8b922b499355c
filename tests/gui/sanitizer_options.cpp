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
         "called_from_lib:libQt6Widgets.so.6\n";
}
