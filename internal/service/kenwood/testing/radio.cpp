/*
 * Plays the radio's end of a CAT stream: Take cuts the bytes into commands, and Answer records
 * each one and replies from the stored frequency.
 */
#include "internal/service/kenwood/testing/radio.h"

#include <cstdio>

namespace quillport::kenwood::testing {

std::string Radio::Answer(const std::string& cmd) {
  std::lock_guard lock(mu_);
  commands_.push_back(cmd);
  char freq[12];
  // Eleven digits with leading zeros: 14074000 becomes 00014074000, which fills `freq` exactly
  // with its NUL.
  std::snprintf(freq, sizeof freq, "%011lld", freq_);
  if (cmd == "ID") return "ID019;";
  if (cmd == "PS") return "PS1;";
  if (cmd == "IF") return "IF" + std::string(freq) + "0000+0000000000020000000;";
  if (cmd == "AI") return "AI0;";
  if (cmd == "FA" || cmd == "FB") return cmd + freq + ";";
  if (cmd == "MD") return "MD2;";
  if (cmd.size() > 2 && cmd.starts_with("FA")) freq_ = std::stoll(cmd.substr(2));
  if (cmd.size() == 2) return "?;";
  return {};  // a set command: no answer
}

std::string Radio::Take(std::string_view bytes) {
  std::string answers;
  std::string pending;
  {
    std::lock_guard lock(mu_);
    pending_ += bytes;
    // Moved out so the lock can be dropped: Answer takes the same mutex.
    pending.swap(pending_);
  }
  std::size_t start = 0;
  for (std::size_t end; (end = pending.find(';', start)) != std::string::npos; start = end + 1) {
    answers += Answer(pending.substr(start, end - start));
  }
  std::lock_guard lock(mu_);
  // After "FA;I" the "I" is kept, ahead of bytes another call added meanwhile.
  pending_ = pending.substr(start) + pending_;
  return answers;
}

long long Radio::Frequency() const {
  std::lock_guard lock(mu_);
  return freq_;
}

std::vector<std::string> Radio::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

}  // namespace quillport::kenwood::testing
