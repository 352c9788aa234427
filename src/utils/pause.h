// The failure pause: report a stage's error, wait for Enter, end the run.
#pragma once

#include "utils/error.h"

namespace utils {

// Reads from fd up to and including the first newline, discarding it. End of input or a
// read error also ends the wait.
void WaitForEnter(int fd);

// Logs the error (if any), prompts "Press Enter to exit ...", waits for Enter on standard
// input, then ends the process: status 1 when there was an error, 0 otherwise.
[[noreturn]] void HoldOn(const Error& error);

}  // namespace utils
