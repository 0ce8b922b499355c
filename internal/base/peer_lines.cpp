#include "internal/base/peer_lines.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quillport::log {

using Clock = std::chrono::steady_clock;

namespace {

// Past this many peers at once, new ones share one count: a flood from forged addresses
// costs bounded memory too.
constexpr std::size_t kMaxPeers = 1024;
constexpr std::string_view kManyPeers = "many peers";

// One peer's lines of one kind (the format's text, by address) in the current interval.
using Key = std::pair<std::string, const char*>;
struct Window {
  Clock::time_point start;
  std::size_t lines = 0;
  std::size_t left_out = 0;
};

long long seconds(Clock::duration d) {
  return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
}

}  // namespace

struct PeerLines::State {
  State(std::size_t burst, Clock::duration interval) : burst(burst), interval(interval) {}

  // Writes the summaries of the intervals over by `now` and forgets those windows. With mu.
  void sweep(Clock::time_point now) {
    for (auto it = windows.begin(); it != windows.end();) {
      if (now - it->second.start < interval) {
        ++it;
        continue;
      }
      summarise(it->first.first, it->second, interval);
      it = windows.erase(it);
    }
  }

  static void summarise(const std::string& peer, const Window& w, Clock::duration over) {
    if (w.left_out == 0) return;
    Print(fmt::format("... {} more lines like this from {} in the last {} s", w.left_out, peer,
                      seconds(over)));
  }

  // Until stopped: each interval's summary as soon as the interval is over.
  void run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      sweep(Clock::now());
      std::optional<Clock::time_point> due;
      for (const auto& [key, w] : windows) {
        if (!due || w.start + interval < *due) due = w.start + interval;
      }
      if (due) {
        changed.wait_until(lock, *due);
      } else {
        changed.wait(lock);
      }
    }
  }

  const std::size_t burst;
  const Clock::duration interval;
  std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  std::map<Key, Window> windows;
  std::thread sweeper;
};

PeerLines::PeerLines(std::size_t burst, Clock::duration interval)
    : state_(std::make_shared<State>(burst, interval)) {
  state_->sweeper = std::thread([state = state_] { state->run(); });
}

PeerLines::~PeerLines() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->sweeper.join();
  const auto now = Clock::now();
  for (const auto& [key, w] : state_->windows) State::summarise(key.first, w, now - w.start);
}

bool PeerLines::admit(std::string_view peer, fmt::string_view kind) {
  State& s = *state_;
  const auto now = Clock::now();
  std::lock_guard lock(s.mu);
  Key key(peer, kind.data());
  auto it = s.windows.find(key);
  if (it == s.windows.end()) {
    if (s.windows.size() >= kMaxPeers) key.first = kManyPeers;
    it = s.windows.try_emplace(std::move(key), Window{now}).first;
    s.changed.notify_one();  // a new interval to wait for
  }
  Window& w = it->second;
  if (now - w.start >= s.interval) {  // over, and the sweeper not yet awake
    State::summarise(it->first.first, w, s.interval);
    w = Window{now};
  }
  if (w.lines < s.burst) {
    ++w.lines;
    return true;
  }
  ++w.left_out;
  return false;
}

void PeerLines::Forget() {
  std::lock_guard lock(state_->mu);
  state_->windows.clear();
}

PeerLines& Peers() {
  // Never destroyed: its thread may write a summary while the program exits, as the log's
  // sinks allow.
  static PeerLines& peers = *new PeerLines(20, std::chrono::seconds(10));
  return peers;
}

}  // namespace quillport::log
