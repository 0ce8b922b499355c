#pragma once

#include <string>
#include <vector>

namespace quillport::entry {

// Makes standard error reach the user where the system does not by itself (a Windows GUI
// program started from a console), and sends the toolkit's own notices to the log.
void PrepareLogging();

// The program's arguments, program name first, in UTF-8 whatever the system's code page.
std::vector<std::string> Arguments(int argc, char** argv);

// Keeps the TLS library from reading a configuration file. Windows: OpenSSL is the program's
// own, and some of its lookups load one even when built not to, from a folder a user other
// than the administrator might write; on Linux the system's OpenSSL keeps the system's
// configuration, which only root writes. First thing, before anything uses OpenSSL.
void ConfineTlsLibrary();

// Without a display: the toolkit draws off screen.
void DrawOffScreen();

}  // namespace quillport::entry
