#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillport::log {

// Logs one line "YYYY/MM/DD HH:MM:SS message" (local time) to standard error, and to the log
// file while a File is alive, adding a line end unless the message ends with one. Safe from any
// thread. The line is queued in order and returns at once; a thread of the log writes it, at
// once when the log was quiet and otherwise with the lines of the next 5 ms, in one write per
// output. Lines still queued are written when the program exits normally or crashes (after
// WriteWaitingLinesOnCrash), by Flush, and before a File opens or closes.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the lines still queued; returns once they are out.
void Flush();

// From now on a crash (a fatal signal, abort(), an exception no one catches) first writes the
// lines still queued. For the program, not for tests that install handlers of their own.
void WriteWaitingLinesOnCrash();

// While alive, every line also goes to quillport.log in `folder` (made when missing), each line
// written whole and in order. At 16 MiB the file becomes quillport.1.log,
// the older ones move up and quillport.3.log is dropped. When the file cannot be written, lines
// go to standard error only, with one line saying why; the file is tried again a minute later.
// One at a time.
class File {
 public:
  explicit File(const std::filesystem::path& folder);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

// The path of quillport.log while a File is alive, else empty.
std::filesystem::path FilePath();

// The last `n` lines logged (at most 50, captured ones included), oldest first, each with its
// time stamp and without its line end.
std::vector<std::string> Recent(std::size_t n);

// While alive, every line (with its time stamp and line end) goes to `sink` instead of
// standard error and the log file. Used by tests; one capture at a time.
class Capture {
 public:
  explicit Capture(std::function<void(std::string_view line)> sink);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
};

}  // namespace quillport::log
