// Ending the run on SIGINT, SIGTERM or SIGHUP without leaving files or a half-drawn line.
#include "utils/interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "utils/log.h"

namespace utils {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler may only read memory that exists before it runs: a few slots of fixed size.
// A slot's path is written while it is not in use, and only then marked as in use.
struct Slot {
  std::atomic<bool> used{false};
  char path[PATH_MAX]{};
};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the flag");

constexpr int kSlots = 4;
Slot slots[kSlots];

// The child to let end, and how long to wait for it (0: none).
std::atomic<pid_t> child{0};
std::atomic<long> child_limit_ms{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the handler reads the child");
static_assert(std::atomic<long>::is_always_lock_free, "the handler reads the limit");

// While held, the first interruption is only noted here, for the caller to end the run.
std::atomic<bool> holding{false};
std::atomic<int> pending{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler writes the signal");

// Asks the child to cancel with one SIGINT, whichever signal ended the run (the child has a
// process group of its own, so no signal of the terminal's reached it), and waits for it to
// exit, for at most limit_ms. Only async-signal-safe calls: kill, waitpid and poll as the
// clock.
void LetChildEnd(pid_t pid, long limit_ms) {
  ::kill(pid, SIGINT);
  constexpr int kStepMs = 50;
  for (long waited = 0;; waited += kStepMs) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) return;
    if (waited >= limit_ms) return;
    ::poll(nullptr, 0, kStepMs);
  }
}

// Removes the registered files, erases the progress line, lets a registered child end, and
// ends the process by the signal. Only async-signal-safe calls.
void EndRun(int signal_number) {
  for (Slot& slot : slots) {
    if (slot.used.load()) ::unlink(slot.path);
  }
  // Nothing is left to do if the terminal is gone.
  [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, EraseLine, sizeof EraseLine - 1);
  if (const pid_t pid = child.load(); pid > 0) {
    LetChildEnd(pid, child_limit_ms.load());
  }
  // The signal is blocked while this runs; it is delivered again, to the default action,
  // as soon as the handler returns.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

extern "C" void OnInterrupt(int signal_number) {
  int none = 0;
  if (holding.load() && pending.compare_exchange_strong(none, signal_number)) {
    return;
  }
  EndRun(signal_number);
}

sigset_t InterruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

}  // namespace

void HandleInterruptions() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  // One interruption at a time: a second signal waits until the first has ended the run.
  action.sa_mask = InterruptSignals();
  for (int s : kSignals) ::sigaction(s, &action, nullptr);
}

int RemoveOnInterrupt(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].used.load()) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].used.store(true);
    return i;
  }
  return -1;
}

void ForgetOnInterrupt(int slot) {
  if (slot >= 0 && slot < kSlots) slots[slot].used.store(false);
}

void WaitOnInterrupt(pid_t pid, std::chrono::milliseconds limit) {
  child_limit_ms.store(static_cast<long>(limit.count()));
  child.store(pid);
}

void ForgetChildOnInterrupt() { child.store(0); }

void HoldInterruptions(bool hold) {
  holding.store(hold);
  if (!hold) {
    if (const int signal_number = pending.exchange(0); signal_number != 0) {
      EndByInterruption(signal_number);
    }
  }
}

int PendingInterruption() { return pending.load(); }

void EndByInterruption(int signal_number) {
  EndRun(signal_number);
  // Not reached: the signal's default action ends the process.
  ::_exit(128 + signal_number);
}

InterruptsDeferred::InterruptsDeferred() {
  const sigset_t set = InterruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

InterruptsDeferred::~InterruptsDeferred() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace utils
