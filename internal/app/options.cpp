#include "internal/app/options.h"

#include <fmt/format.h>

#include <string_view>

namespace quillport::app {
namespace {

std::string usage(const std::string& program) {
  return fmt::format("Usage of {}:\n  -show\n    \tshow the settings window on launch\n", program);
}

std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

CommandLine failure(const std::string& program, const std::string& reason) {
  return {{}, 2, reason + "\n" + usage(program)};
}

}  // namespace

CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  CommandLine result;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    std::string_view name = std::string_view(arg).substr(1);
    if (name.starts_with('-')) {
      name.remove_prefix(1);
      if (name.empty()) break;  // "--"
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program, "bad flag syntax: " + arg);
    }
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return {{}, 0, usage(program)};
    if (name != "show") {
      return failure(program, fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      result.options.Show = true;
      continue;
    }
    const auto parsed = parseBool(*value);
    if (!parsed) {
      return failure(program,
                     fmt::format("invalid boolean value \"{}\" for -show: parse error", *value));
    }
    result.options.Show = *parsed;
  }
  return result;
}

}  // namespace quillport::app
