#include "internal/singleton/singleton.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "internal/base/file.h"

namespace quillport::singleton {

const Error ErrAlreadyRunning = Error::New("another instance is already running");

Error EnsureSingle() {
  if (const auto taken = holdInstanceLock()) return *taken ? Error{} : ErrAlreadyRunning;
  auto path = executablePath();
  if (!path.ok()) return path.error();
  const std::string name = file::ToUTF8(file::FromUTF8(path.value()).filename());
  const std::int64_t self = currentPID();
  auto pids = findByName(name);
  if (!pids.ok()) return pids.error();
  for (std::int64_t pid : pids.value()) {
    if (pid != self) return ErrAlreadyRunning;
  }
  return {};
}

std::string imageName(std::string name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.ends_with(".exe")) name += ".exe";
  return name;
}

Result<std::vector<std::int64_t>> parseProcessList(std::string_view output) {
  if (output.starts_with("INFO:")) return std::vector<std::int64_t>{};
  auto records = parseCSV(output);
  if (!records.ok()) return records.error();
  std::vector<std::int64_t> pids;
  for (const auto& record : records.value()) {
    if (record.size() < 2) continue;
    std::string_view field = record[1];
    if (field.starts_with('+')) field.remove_prefix(1);
    std::int64_t pid = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), pid);
    if (ec == std::errc() && end == field.data() + field.size() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

Result<std::vector<std::vector<std::string>>> parseCSV(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::size_t pos = 0;
  int line = 1;
  auto parseError = [&](const std::string& what) {
    return Error::New(fmt::format("parse error on line {}: {}", line, what));
  };
  while (pos < text.size()) {
    // Empty lines are skipped.
    if (text[pos] == '\n') {
      ++pos;
      ++line;
      continue;
    }
    if (text.substr(pos, 2) == "\r\n") {
      pos += 2;
      ++line;
      continue;
    }
    const int record_line = line;
    std::vector<std::string> record;
    for (bool more = true; more;) {
      std::string field;
      if (pos < text.size() && text[pos] == '"') {
        ++pos;
        for (;;) {
          if (pos >= text.size()) return parseError("extraneous or missing \" in quoted-field");
          const char c = text[pos];
          if (c != '"') {
            if (c == '\n') ++line;
            // A line end inside quotes belongs to the field, as a line feed.
            if (!(c == '\r' && text.substr(pos, 2) == "\r\n")) field += c;
            ++pos;
            continue;
          }
          if (pos + 1 < text.size() && text[pos + 1] == '"') {
            field += '"';
            pos += 2;
            continue;
          }
          ++pos;  // closing quote: a comma, a line end or the end must follow
          break;
        }
        if (pos < text.size() && text[pos] != ',' && text[pos] != '\n' &&
            text.substr(pos, 2) != "\r\n") {
          return parseError("extraneous or missing \" in quoted-field");
        }
      } else {
        while (pos < text.size() && text[pos] != ',' && text[pos] != '\n' &&
               text.substr(pos, 2) != "\r\n") {
          if (text[pos] == '"') return parseError("bare \" in non-quoted-field");
          field += text[pos++];
        }
      }
      record.push_back(std::move(field));
      if (pos < text.size() && text[pos] == ',') {
        ++pos;
      } else {
        more = false;
        if (pos < text.size()) {
          pos += text[pos] == '\r' ? 2 : 1;
          ++line;
        }
      }
    }
    if (!records.empty() && record.size() != records.front().size()) {
      return Error::New(fmt::format("record on line {}: wrong number of fields", record_line));
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace quillport::singleton
