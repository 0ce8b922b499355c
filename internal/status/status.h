#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillport::status {

// The services whose state the operator sees, in the order their lines are shown.
enum class Topic { Server, Certificate, Session, Kenwood, WSJTListener, WSJTFeed };
inline constexpr std::size_t kTopics = 6;

// One service's state as the operator reads it.
struct Line {
  std::string text;   // the whole line for the settings window
  std::string fault;  // empty while the service does its job; else what is wrong, in a few
                      // words, for the tray ("Port 40001 in use")

  bool operator==(const Line&) const = default;
};

// Where every service reports its state and where the tray and the settings window read it.
// Until a service reports, its line says so: nothing reads as running by default. Safe from
// any thread.
class Board {
 public:
  Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Replaces the topic's line; the watcher hears of it when it changed.
  void Set(Topic topic, Line line);
  Line Get(Topic topic) const;
  // Every line, in topic order.
  std::vector<Line> Lines() const;

  // `fn` runs after each change, on the thread that made it, without the board's lock held:
  // it must return quickly (the session's reports come with the hub mutex held). Replaces an
  // earlier watcher; an empty one stops the reports.
  void Watch(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  std::array<Line, kTopics> lines_;
  std::shared_ptr<std::function<void()>> watcher_;
};

// A TCP or UDP service's line: "NAME: listening on port N", "NAME: off" or "NAME: failed: WHY".
Line Listening(const std::string& name, std::int64_t port);
Line Off(const std::string& name);
Line Failed(const std::string& name, const std::string& why, std::string fault);

}  // namespace quillport::status
