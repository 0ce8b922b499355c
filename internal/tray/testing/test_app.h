#pragma once

#include <QApplication>

namespace quillport::tray {

// The one toolkit application of a test process.
inline QApplication& TestApp() {
  static int argc = 1;
  static char arg0[] = "tray_test";
  static char* argv[] = {arg0, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace quillport::tray
