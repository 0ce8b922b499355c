#include "internal/status/status.h"

#include <fmt/format.h>

#include <utility>

namespace quillport::status {

Board::Board() {
  lines_[static_cast<std::size_t>(Topic::Server)] = {"Local server: starting", "Starting"};
  lines_[static_cast<std::size_t>(Topic::Certificate)] = {"Certificate: not loaded yet", ""};
  lines_[static_cast<std::size_t>(Topic::Session)] = {"Console session: none", ""};
  lines_[static_cast<std::size_t>(Topic::Kenwood)] = Off("Kenwood CAT bridge");
  lines_[static_cast<std::size_t>(Topic::WSJTListener)] = Off("WSJT-X listener");
  lines_[static_cast<std::size_t>(Topic::WSJTFeed)] = Off("WSJT-X feed");
}

void Board::Set(Topic topic, Line line) {
  std::shared_ptr<std::function<void()>> watcher;
  {
    std::lock_guard lock(mu_);
    Line& current = lines_[static_cast<std::size_t>(topic)];
    if (current == line) return;
    current = std::move(line);
    watcher = watcher_;
  }
  if (watcher && *watcher) (*watcher)();
}

Line Board::Get(Topic topic) const {
  std::lock_guard lock(mu_);
  return lines_[static_cast<std::size_t>(topic)];
}

std::vector<Line> Board::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

void Board::Watch(std::function<void()> fn) {
  auto watcher = std::make_shared<std::function<void()>>(std::move(fn));
  std::lock_guard lock(mu_);
  watcher_ = std::move(watcher);
}

Line Listening(const std::string& name, std::int64_t port) {
  return {fmt::format("{}: listening on port {}", name, port), ""};
}

Line Off(const std::string& name) { return {name + ": off", ""}; }

Line Failed(const std::string& name, const std::string& why, std::string fault) {
  return {fmt::format("{}: failed: {}", name, why), std::move(fault)};
}

}  // namespace quillport::status
