#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quillport::singleton {

// Another copy of this program runs.
extern const Error ErrAlreadyRunning;

// No error when no other copy of this program runs; ErrAlreadyRunning when one does; any other
// error when the check itself fails. Where the system gives a lock per user session (Windows),
// the first copy to take it runs, so that copies started at the same moment agree on one, and a
// copy that only shows the "already running" alert holds nothing; elsewhere, and where the lock
// cannot be made, another process running from an executable with this program's file name
// counts.
Error EnsureSingle();

// Takes this user session's instance lock for the rest of the process's life: true when taken,
// false when another copy holds it, nullopt where the system gives none (the process list then
// decides).
std::optional<bool> holdInstanceLock();

// The ids of every process whose image name is `name`.
Result<std::vector<std::int64_t>> findByName(const std::string& name);

// The pieces of the Windows process lister's handling, kept here so every system tests them.

// `name` with ".exe" appended unless it already ends so (in any letter case).
std::string imageName(std::string name);
// The lister's CSV output read into PIDs: its "INFO:" notice means none; records whose second
// field is not a positive decimal number are skipped.
Result<std::vector<std::int64_t>> parseProcessList(std::string_view output);
// Comma-separated records, fields optionally in double quotes; every record has as many fields
// as the first; empty lines skipped.
Result<std::vector<std::vector<std::string>>> parseCSV(std::string_view text);

// The platform's view of the running program.
Result<std::string> executablePath();
std::uint32_t currentPID();

}  // namespace quillport::singleton
