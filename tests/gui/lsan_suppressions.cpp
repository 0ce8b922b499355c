// Fontconfig keeps its configuration until the process ends and the toolkit never frees it:
// not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
