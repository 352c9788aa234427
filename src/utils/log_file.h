// A copy of the log in a file beside the program, for a user who closed the terminal.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// From now on, also appends every log line to the file at path, made when missing. When it
// holds more than bound bytes, it is first cut to its last whole lines within keep bytes,
// so that it keeps the last runs. Then header (a whole line, see RunHeader), which only the
// file gets, starts this run's part of it. A file that cannot be opened or cut is no error:
// the log goes on as before, to standard error alone, or to the file uncut.
void OpenLogFile(const std::string& path, std::uint64_t bound, std::uint64_t keep,
                 std::string_view header);

// The line that starts a run's part of the file, stamped like a log line:
//   YYYY/MM/DD HH:MM:SS ==== nebrix-installer VERSION, SYSTEM, arguments: ARGS
// with "no arguments" in place of the last field for a run without any. Each argument is
// shown as it is when it holds only letters, digits and -_.,:/=@%+; otherwise in double
// quotes, a double quote or backslash in it after a backslash and a control character as
// \n, \r, \t or \xHH, so that spaces and empty arguments show and the header stays one line.
std::string FormatRunHeader(const std::tm& local_time, std::string_view system,
                            const std::vector<std::string_view>& args);

// This run's header: now, this system (OsVersion) and the arguments after the program's
// name.
std::string RunHeader(int argc, const char* const* argv);

// Stops copying the log to a file, and closes it.
void CloseLogFile();

// nebrix-installer.log in the executable's directory; "" when that directory cannot be
// found (a stage then ends the run, as ever).
std::string LogFilePath();

}  // namespace utils
