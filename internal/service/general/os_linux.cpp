/*
 * Keeps the run-at-login setting as a desktop entry file: a regular file at the path means on, and
 * switching off removes it. Reading and writing both resolve the path anew on every call, so they
 * follow changes to the environment, and a step that fails ends the operation quietly.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "internal/base/file.h"
#include "internal/service/general/desktop_entry.h"
#include "internal/service/general/os.h"

namespace quillport::general {
namespace {

namespace fs = std::filesystem;

// Quillport.desktop in the XDG autostart folder; empty when there is no config home.
fs::path entryPath() {
  fs::path home;
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    home = xdg;
  } else if (const char* user = std::getenv("HOME"); user != nullptr && *user != '\0') {
    home = fs::path(user) / ".config";
  } else {
    return {};
  }
  return home / "autostart" / "Quillport.desktop";
}

}  // namespace

bool osEnabled() {
  const fs::path path = entryPath();
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

void osSet(bool enabled) {
  const fs::path path = entryPath();
  if (path.empty()) return;
  std::error_code ec;
  if (!enabled) {
    // fs::remove would delete an empty directory, so a directory in the entry's place is left
    // alone. symlink_status looks at a link itself, so a link to a directory is still removed.
    if (!fs::is_directory(fs::symlink_status(path, ec))) fs::remove(path, ec);
    return;
  }
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const auto entry = desktopEntry(exe.string());
  if (!entry) return;
  if (file::CreateFolders(path.parent_path(), fs::perms::owner_all)) return;
  file::Replace(path, *entry, fs::perms(0644));
}

}  // namespace quillport::general
