#include "internal/toolkit/application.h"

#include <QApplication>

namespace quillport::toolkit {

ApplicationScope::ApplicationScope() {
  if (QApplication::instance() != nullptr) return;
  // The application keeps these for its whole life.
  static int argc = 1;
  static char arg0[] = "quillport";
  static char* argv[] = {arg0, nullptr};
  own_ = std::make_unique<QApplication>(argc, argv);
}

ApplicationScope::~ApplicationScope() = default;

}  // namespace quillport::toolkit
