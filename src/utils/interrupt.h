// Ending the run on SIGINT, SIGTERM or SIGHUP without leaving files or a half-drawn line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <string>

namespace utils {

// Installs the handler for SIGINT, SIGTERM and SIGHUP. On one of them it removes every
// path registered below, erases the progress line ("\r\033[K" on standard output), lets a
// child registered with WaitOnInterrupt end, and ends the process by the same signal with
// its default action, so the parent sees the conventional status.
void HandleInterruptions();

// Registers path for removal on an interruption. Returns a slot for ForgetOnInterrupt, or
// -1 when the path does not fit the handler's fixed storage (it is then not removed).
int RemoveOnInterrupt(const std::string& path);

// Unregisters a slot from RemoveOnInterrupt; -1 is ignored.
void ForgetOnInterrupt(int slot);

// Registers the one child that an interruption lets end first, such as a tool that cancels
// and rolls back its work on SIGINT. On SIGINT, SIGTERM or SIGHUP the handler sends the
// child SIGINT once (the child runs in a process group of its own, which the terminal's
// signals do not reach), then waits for it to exit, for at most limit.
void WaitOnInterrupt(pid_t child, std::chrono::milliseconds limit);

// Unregisters the child of WaitOnInterrupt.
void ForgetChildOnInterrupt();

// While held, the first SIGINT, SIGTERM or SIGHUP is only noted, for a caller that saves
// its state before the run ends: it polls PendingInterruption and ends the run with
// EndByInterruption. A second signal ends the run at once, and so does releasing the hold
// with one noted.
void HoldInterruptions(bool hold);

// The signal noted while held, or 0.
int PendingInterruption();

// Does what the handler does for signal_number and ends the process by it.
[[noreturn]] void EndByInterruption(int signal_number);

// Holds back SIGINT, SIGTERM and SIGHUP for its lifetime: one that arrives meanwhile is
// handled when the guard ends. Lets a caller create a file and register it as one step.
class InterruptsDeferred {
 public:
  InterruptsDeferred();
  ~InterruptsDeferred();
  InterruptsDeferred(const InterruptsDeferred&) = delete;
  InterruptsDeferred& operator=(const InterruptsDeferred&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace utils
