// Appending lines to the hosts file with administrator rights, through osascript.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "settings.h"
#include "utils/error.h"

namespace host {

// Gives the next candidate path for the temporary script.
using ScriptPathSource = std::function<std::string()>;

// The entries joined with "\n", with a "\n" in front when the hosts file's last line has
// none of its own.
std::string EntryText(const std::vector<std::string>& entries, bool after_unterminated_line);

// The temporary script: a comment line, then the command that appends entry_text and one
// newline to the hosts file with tee.
std::string HostsAppendScript(const std::string& hosts_path, const std::string& entry_text);

// A fresh, unpredictable script path in dir, from the system's random source.
std::string RandomScriptPath(const std::string& dir);

// Appends the entries (at least one) to the hosts file: writes the script to a new file in
// settings.TempDir and has osascript run it with administrator privileges, which shows the
// password prompt. The script is removed before this returns.
utils::Error writeEntriesToHostsFileWithPrivileges(const std::string& hosts_path,
                                                   const std::vector<std::string>& entries,
                                                   bool after_unterminated_line,
                                                   const Settings& settings);

// The same, taking candidate script paths from next_path until one can be created new.
utils::Error writeEntriesToHostsFileWithPrivileges(const std::string& hosts_path,
                                                   const std::vector<std::string>& entries,
                                                   bool after_unterminated_line,
                                                   const ScriptPathSource& next_path);

}  // namespace host
