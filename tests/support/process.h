#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillport::testing {

// A child process started by a test, with its standard error collected. Killed (by its own
// id) if still running when destroyed.
class Process {
 public:
  // Runs `argv[0]` (looked up on PATH unless it names a path) with `argv`, in the test's
  // environment plus `env` (an empty value unsets). Throws when it cannot be started.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Everything the child wrote to standard error so far.
  std::string Stderr() const;
  // Waits until standard error contains `text`; false on time-out or when the child ended first.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the child to end; its exit status, or 128+signal; nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int signal);

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::string stderr_;
  std::thread reader_;
};

}  // namespace quillport::testing
