#include "tests/support/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/support.h"

extern char** environ;

namespace quillport::testing {

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : merged) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argvp;
  for (auto& s : args) argvp.push_back(s.data());
  argvp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  const int rc = ::posix_spawnp(&pid_, argvp[0], &actions, nullptr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("spawn " + argv[0]);
  }
  stderr_fd_ = pipe_fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      bool draining = false;  // the child has ended, and the pipe was not seen empty since
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
        draining = ended_ && !drained_;
      }
      pollfd ready{stderr_fd_, POLLIN, 0};
      const int n_ready = ::poll(&ready, 1, draining ? 0 : 100);
      if (n_ready < 0 && errno == EINTR) continue;
      if (n_ready == 0) {
        // Empty after the child had ended (known before the poll): all it wrote is read.
        if (draining) {
          std::lock_guard lock(mu_);
          drained_ = true;
          changed_.notify_all();
        }
        continue;
      }
      const ssize_t n = n_ready < 0 ? -1 : ::read(stderr_fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      stderr_.append(buf, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(mu_);
    drained_ = closed_ = true;
    changed_.notify_all();
  });
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (reader_.joinable()) reader_.join();
  ::close(stderr_fd_);
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  WaitUntil(
      [&] {
        if (Stderr().find(text) != std::string::npos) return true;
        siginfo_t info{};
        // Ended without writing it: no need to wait on.
        return status_ ||
               (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_);
      },
      timeout);
  return Stderr().find(text) != std::string::npos;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool ended = WaitUntil(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  if (!ended) return std::nullopt;
  std::unique_lock lock(mu_);
  ended_ = true;
  changed_.wait_until(lock, deadline, [this] { return drained_; });
  return status_;
}

bool Process::WaitForOutputClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [this] { return closed_; });
}

void Process::Signal(int signal) { ::kill(pid_, signal); }

}  // namespace quillport::testing
