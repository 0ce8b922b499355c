#include "internal/app/app.h"

namespace quillport::app {

std::unique_ptr<App> App::New() {
  std::unique_ptr<App> app(new App);
  app->config_ = config::Load();
  return app;
}

void App::Start() {}

void App::Quit() {}

}  // namespace quillport::app
