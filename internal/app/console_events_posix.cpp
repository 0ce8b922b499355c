#include "internal/app/console_events.h"

namespace quillport::app::detail {

ConsoleEvents::ConsoleEvents(std::function<void()> /*on_event*/) {}
ConsoleEvents::~ConsoleEvents() = default;

}  // namespace quillport::app::detail
