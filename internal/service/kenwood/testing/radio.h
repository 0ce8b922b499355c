#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillport::kenwood::testing {

// A Kenwood TS-2000 as far as rigctl asks: answers queries, takes a new VFO A frequency, and
// answers a set command with nothing, as the radio does. Safe from any thread.
class Radio {
 public:
  // The answer to one command, without its ';'.
  std::string Answer(const std::string& cmd);
  // What `bytes` (the next part of a command stream) completes, answered in order: commands
  // are cut at ';', and a command cut short waits for the rest.
  std::string Take(std::string_view bytes);

  long long Frequency() const;
  std::vector<std::string> Commands() const;

 private:
  mutable std::mutex mu_;
  long long freq_ = 14074000;
  std::vector<std::string> commands_;
  std::string pending_;
};

}  // namespace quillport::kenwood::testing
