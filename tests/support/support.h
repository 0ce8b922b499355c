#pragma once

// Small helpers shared by the test executables.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/log.h"

namespace quillport::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Polls `condition` every `interval` until it holds; false when `timeout` passes first.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// Whether the tests run under Wine, whose sockets are the host system's: what Windows alone
// does with a socket (its ACK frequency, say) does not happen there.
bool UnderWine();

// Captures the log while alive. Messages are kept without their time stamp and line end. Every
// peer's burst of lines starts afresh, as in a new program.
class LogRecorder {
 public:
  LogRecorder();
  std::vector<std::string> Messages() const;
  // Waits until some message satisfies `match`; false on time-out.
  bool WaitFor(const std::function<bool(const std::string&)>& match,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForMessage(const std::string& message,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Every full line as written, time stamp and line end included.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  log::Capture capture_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace quillport::testing
