#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillport::app {

struct Options {
  bool Show = false;  // show the settings window on launch
};

// The outcome of reading the command line: the options, or a status to end the process with
// and the text to print to standard error first.
struct CommandLine {
  Options options;
  std::optional<int> exit_status;
  std::string message;
};

// Reads the arguments after the program name. Options may be written with one or two dashes;
// a boolean takes an explicit value as -show=true; the first argument that is not an option,
// or "--", ends the options and the rest are ignored.
CommandLine ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace quillport::app
