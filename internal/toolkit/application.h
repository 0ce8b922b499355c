#pragma once

#include <memory>

class QApplication;

namespace quillport::toolkit {

// The process's toolkit application for as long as this lives: the one already there, or else
// one of its own, made here and deleted with this.
class ApplicationScope {
 public:
  ApplicationScope();
  ~ApplicationScope();
  ApplicationScope(const ApplicationScope&) = delete;
  ApplicationScope& operator=(const ApplicationScope&) = delete;

 private:
  std::unique_ptr<QApplication> own_;
};

}  // namespace quillport::toolkit
