/*
 * Helpers to isolate a test, wait for what it causes and read the result. Destructors undo
 * temporary folders and environment changes. Log lines arrive through a capture callback that
 * stores them under a mutex and wakes a waiting test.
 */
#include "tests/support/support.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "internal/base/peer_lines.h"
#include "tests/support/env.h"

namespace quillport::testing {
namespace {

// Drops "YYYY/MM/DD HH:MM:SS " (20 characters) and the line end.
std::string messageOf(const std::string& line) {
  // Needs a line of at least 20 characters; substr throws std::out_of_range on a shorter one.
  std::string message = line.substr(20);
  if (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = std::filesystem::temp_directory_path() / ("quillport-test-" + std::to_string(rd()));
    // False means the name is taken, so another number is drawn; other failures throw.
    if (std::filesystem::create_directory(path_)) return;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can go. Never through
  // a link: a test's link to a system file must not change that file.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(
        it->path(), std::filesystem::perms::owner_all,
        std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so a zero timeout still gets one try and the last sleep is
    // followed by a final check.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied before SetEnv, which may invalidate getenv's pointer; a variable that was unset leaves
  // old_ empty and is unset again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  detail::SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { detail::SetEnv(name_, old_); }

// capture_ is declared last, so it is built after the mutex and list its callback uses, and
// destroyed before them.
LogRecorder::LogRecorder()
    : capture_([this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
        changed_.notify_all();
      }) {
  log::Peers().Forget();
}

std::vector<std::string> LogRecorder::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogRecorder::Messages() const {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) out.push_back(messageOf(line));
  return out;
}

bool LogRecorder::WaitFor(const std::function<bool(const std::string&)>& match,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Lines recorded before the call count too. match runs with mu_ held, so it must not call Lines
  // or Messages.
  return changed_.wait_for(lock, timeout, [&] {
    for (const std::string& line : lines_) {
      if (match(messageOf(line))) return true;
    }
    return false;
  });
}

bool LogRecorder::WaitForMessage(const std::string& message,
                                 std::chrono::milliseconds timeout) const {
  return WaitFor([&](const std::string& m) { return m == message; }, timeout);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A missing file and an empty one both give an empty string.
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace quillport::testing
