// Refusing a run under sudo, which would work for root instead of the user at the Mac.
#pragma once

#include <sys/types.h>

#include "settings.h"
#include "utils/error.h"

namespace utils {

// Whether a process with this effective user and this SUDO_USER value (nullptr when unset)
// was started through sudo: root with SUDO_USER naming someone. Root without it, as a fleet
// tool may start the program, is not.
bool IsUnderSudo(uid_t euid, const char* sudo_user);

// The start-up check, before any stage: an error under sudo. The settings may state the
// answer; otherwise the process is asked.
Error CheckNotUnderSudo(const Settings& settings);

}  // namespace utils
