// Child processes: run a tool with an argument list, never through a shell.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace utils {

// A prepared command: the program's path (a bare name already looked up on the search
// path) and its arguments. A failed lookup is kept as the command's error.
struct Command {
  std::string path;
  std::vector<std::string> args;  // without the program itself
  Error error;
  // Names of variables of the installer's environment that the program does not get.
  std::vector<std::string> unset_env;
};

// Finds a bare program name in the absolute directories of PATH (the system's standard path
// when PATH is unset or empty); empty and relative entries are skipped, so the working
// directory is never searched. A name holding a "/" is used as it is.
Result<std::string> LookPath(const std::string& name);

// Prepares a command, looking a bare name up on the search path.
Command MakeCommand(const std::string& program, std::vector<std::string> args);

// Runs the command and waits for it, with standard input on the null device. The result is
// the combined standard output and standard error, in the order written.
Result<std::string> CombinedOutput(const Command& command);

// Runs the command like CombinedOutput, handing each piece of that output to on_output as
// it arrives. The child runs in a process group of its own, so that neither a Ctrl-C in the
// terminal nor a closed terminal reaches it directly; an interruption of the installer
// instead asks it to cancel and lets it end first (see WaitOnInterrupt in utils/interrupt.h,
// with limit).
Result<std::string> FollowCombinedOutput(const Command& command,
                                         const std::function<void(std::string_view)>& on_output,
                                         std::chrono::milliseconds limit);

// Runs the command and waits for it; the result is its standard error, while its standard
// output goes to the null device.
Result<std::string> StderrOutput(const Command& command);

// Starts the command with all three streams on the null device and does not wait for it.
Error Start(const Command& command);

}  // namespace utils
