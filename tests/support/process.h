#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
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
  // Waits for the child to end and what it wrote to be read; its exit status, or 128+signal;
  // nullopt on time-out. A process the child started may hold its standard error on (Wine's
  // desktop process, started by the first program on a display, does until the display's last
  // program ends): that is WaitForOutputClosed's.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until nothing holds the child's standard error open: the child and whatever it started
  // with it have ended. False on time-out.
  bool WaitForOutputClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Signal(int signal);

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string stderr_;
  bool ended_ = false;    // the child is reaped
  bool drained_ = false;  // the pipe was seen empty since: all the child wrote is read
  bool closed_ = false;   // nothing holds the pipe's writing end
  bool stop_ = false;     // the Process goes away
  std::thread reader_;
};

}  // namespace quillport::testing
