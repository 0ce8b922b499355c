#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/base/log.h"

namespace quillport::log {

// Log lines that peers cause (a malformed datagram, a refused connection, a message from a
// client with no relay yet), kept to a burst per peer and kind of line in each interval: past
// the burst, such lines are counted, and when the interval is over one line says how many were
// left out: "... N more lines like this from PEER in the last M s". A peer sending as fast as it
// can then writes a bounded number of lines. Lines about the program's own state never go
// through here. Safe from any thread.
class PeerLines {
 public:
  PeerLines(std::size_t burst, std::chrono::steady_clock::duration interval);
  ~PeerLines();  // writes the summaries still due
  PeerLines(const PeerLines&) = delete;
  PeerLines& operator=(const PeerLines&) = delete;

  // Logs the line unless `peer` has had its burst of lines from this format in the interval.
  // Nothing is formatted for a line left out.
  template <typename... Args>
  void Printf(std::string_view peer, fmt::format_string<Args...> format, Args&&... args) {
    if (admit(peer, static_cast<fmt::string_view>(format)))
      Print(fmt::format(format, std::forward<Args>(args)...));
  }

  // Forgets every peer's count and what was left out, writing nothing: a test's log starts
  // as a new program's would.
  void Forget();

  struct State;  // internal

 private:
  bool admit(std::string_view peer, fmt::string_view kind);

  std::shared_ptr<State> state_;
};

// The program's own: 20 lines per peer and kind in 10 s.
PeerLines& Peers();

}  // namespace quillport::log
