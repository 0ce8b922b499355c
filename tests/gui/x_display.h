#pragma once

#include <QImage>
#include <QPoint>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace quillport::testing {

// A virtual X display (Xvfb) with a system tray host (trayer) docked at its top right, for
// tests of the real window and tray icon. Both are ended by their own ids.
class XDisplay {
 public:
  // Empty, with the reason in `why_not`, when the programs are missing or will not start.
  static std::unique_ptr<XDisplay> Start(std::string* why_not);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  const std::string& Name() const { return name_; }  // ":N"
  // The whole screen, also saved to `save_as` when given.
  QImage Screenshot(const std::string& save_as = {}) const;
  // Runs xdotool with `args` on this display; true when it succeeded.
  bool Xdotool(const std::vector<std::string>& args) const;

 private:
  XDisplay() = default;
  bool run(const std::vector<std::string>& argv) const;

  std::string name_;
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> trayer_;
};

}  // namespace quillport::testing
