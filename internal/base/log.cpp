#include "internal/base/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/log_file.h"
#include "internal/base/process_hooks.h"
#include "internal/base/recent_lines.h"
#include "internal/base/stderr.h"

namespace quillport::log {
namespace {

// Lines that come while a batch is out wait this long for the next one, so a busy relay's lines
// cost a write per batch rather than two per line.
constexpr auto kBatchTime = std::chrono::milliseconds(5);
// Past this a logging thread waits for the writer, as it would for a blocked standard error.
constexpr std::size_t kMaxWaiting = 256 << 10;

struct Sinks {
  std::mutex mu;  // everything below but `file` and `out`
  std::condition_variable wake_writer;
  std::condition_variable room;
  std::function<void(std::string_view)> capture;
  RecentLines recent;
  std::string waiting;  // stamped lines not yet written, in order
  bool writer_started = false;
  bool writer_idle = false;  // waits without a deadline: the next line wakes it
  std::filesystem::path file_path;

  std::mutex write_mu;  // one batch out at a time, so batches stay in order; guards the two below
  std::unique_ptr<RotatingFile> file;
  std::string out;  // the batch being written; its room is kept for the next
  // Where `out` has still to go, for a crash in the middle of a batch.
  std::atomic<bool> out_to_stderr = false;
  std::atomic<bool> out_to_file = false;
};

// Never destroyed: any thread may log while the program exits.
Sinks& sinks() {
  static Sinks& s = *new Sinks;
  return s;
}

// The "YYYY/MM/DD HH:MM:SS " prefix of the current second; called under the sinks' mutex.
// Formatted once a second; the time zone is read once, not for every line.
std::string_view timestamp() {
  static std::time_t formatted_second = -1;
  static char text[32];
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != formatted_second) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    formatted_second = now;
  }
  return text;
}

// Reused for every line: no allocation once it has grown.
std::string& stamped(std::string_view message) {
  static std::string line;
  line.assign(timestamp());
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

// Writes what waits to standard error and the file, and returns when it is out.
void writeWaiting() {
  Sinks& s = sinks();
  std::lock_guard write_lock(s.write_mu);
  {
    std::lock_guard lock(s.mu);
    if (s.waiting.empty()) return;
    s.out.swap(s.waiting);
  }
  s.room.notify_all();
  s.out_to_file = s.file != nullptr;
  s.out_to_stderr = true;
  detail::WriteStandardError(s.out);
  s.out_to_stderr = false;
  if (s.file) {
    Error err = s.file->Append(s.out);
    s.out_to_file = false;
    if (err) {
      std::lock_guard lock(s.mu);
      const std::string& notice =
          stamped("Cannot write the log file, logging to standard error only: " + err.Message());
      s.recent.Add(notice);
      detail::WriteStandardError(notice);
    }
  }
  s.out.clear();
}

// Writes a batch as soon as lines come, then gathers the next for kBatchTime; sleeps without a
// deadline once nothing came.
void runWriter() {
  Sinks& s = sinks();
  for (;;) {
    {
      std::unique_lock lock(s.mu);
      // A Print that finds it idle clears the flag as it wakes it: set again for every wait.
      while (s.waiting.empty()) {
        s.writer_idle = true;
        s.wake_writer.wait(lock);
      }
      s.writer_idle = false;
    }
    writeWaiting();
    std::unique_lock lock(s.mu);
    s.wake_writer.wait_for(lock, kBatchTime, [&s] { return s.waiting.size() >= kMaxWaiting; });
  }
}

// For a crash: the waiting lines go out without the locks, which the crashing thread may hold.
void writeWaitingOnCrash() {
  Sinks& s = sinks();
  if (s.out_to_stderr) detail::WriteStandardError(s.out);
  detail::WriteStandardError(s.waiting);
  if (!s.file) return;
  if (s.out_to_file) s.file->AppendOnCrash(s.out);
  s.file->AppendOnCrash(s.waiting);
}

// Called with the sinks' mutex held.
void startWriter(Sinks& s) {
  s.writer_started = true;
  std::thread(runWriter).detach();
  static bool hooked = false;
  if (std::exchange(hooked, true)) return;
  // Lines of a normal exit (main's return, exit()) are out before the process ends.
  std::atexit(writeWaiting);
  // A child made by fork has no writer, and the waiting lines are its parent's to write.
  detail::AroundFork(
      [] {
        sinks().write_mu.lock();
        sinks().mu.lock();
      },
      [] {
        sinks().mu.unlock();
        sinks().write_mu.unlock();
      },
      [] {
        Sinks& c = sinks();
        c.waiting.clear();
        c.writer_started = false;
        c.writer_idle = false;
        c.mu.unlock();
        c.write_mu.unlock();
      });
}

}  // namespace

void Print(std::string_view message) {
  Sinks& s = sinks();
  std::unique_lock lock(s.mu);
  const std::string& line = stamped(message);
  s.recent.Add(line);
  if (s.capture) {
    s.capture(line);
    return;
  }
  if (!s.writer_started) startWriter(s);
  if (s.waiting.size() >= kMaxWaiting) {
    s.wake_writer.notify_one();
    // `line` is shared: another thread may stamp its own while this one waits.
    const std::string held = line;
    s.room.wait(lock, [&s] { return s.waiting.size() < kMaxWaiting; });
    s.waiting += held;
  } else {
    s.waiting += line;
  }
  if (s.writer_idle) {
    s.writer_idle = false;
    s.wake_writer.notify_one();
  }
}

void Flush() { writeWaiting(); }

void WriteWaitingLinesOnCrash() { detail::OnCrash(writeWaitingOnCrash); }

File::File(const std::filesystem::path& folder) {
  writeWaiting();  // lines from before the file go to standard error only
  Sinks& s = sinks();
  std::lock_guard write_lock(s.write_mu);
  s.file = std::make_unique<RotatingFile>(folder);
  std::lock_guard lock(s.mu);
  s.file_path = s.file->Path();
}

File::~File() {
  writeWaiting();
  Sinks& s = sinks();
  std::lock_guard write_lock(s.write_mu);
  s.file.reset();
  std::lock_guard lock(s.mu);
  s.file_path.clear();
}

std::filesystem::path FilePath() {
  std::lock_guard lock(sinks().mu);
  return sinks().file_path;
}

std::vector<std::string> Recent(std::size_t n) {
  std::lock_guard lock(sinks().mu);
  return sinks().recent.Last(n);
}

Capture::Capture(std::function<void(std::string_view)> sink) {
  writeWaiting();
  std::lock_guard lock(sinks().mu);
  sinks().capture = std::move(sink);
}

Capture::~Capture() {
  std::lock_guard lock(sinks().mu);
  sinks().capture = nullptr;
}

}  // namespace quillport::log
