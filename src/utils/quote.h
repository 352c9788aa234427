// Quoting text for the shell and for AppleScript, for commands run through osascript.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// Encloses text in single quotes for the shell; a single quote inside becomes '\''.
std::string ShellQuote(std::string_view text);

// The AppleScript that runs command with /bin/sh as root after the system's password
// prompt: command goes into an AppleScript string, its backslashes and double quotes
// escaped.
std::string AdministratorScript(std::string_view command);

}  // namespace utils
