// Refusing a run under sudo, which would work for root instead of the user at the Mac.
#include "utils/sudo.h"

#include <unistd.h>

#include <cstdlib>

namespace utils {

bool IsUnderSudo(uid_t euid, const char* sudo_user) {
  return euid == 0 && sudo_user != nullptr && sudo_user[0] != '\0';
}

Error CheckNotUnderSudo(const Settings& settings) {
  const bool under_sudo = settings.UnderSudo.has_value()
                              ? *settings.UnderSudo
                              : IsUnderSudo(::geteuid(), std::getenv("SUDO_USER"));
  if (!under_sudo) return {};
  return Error(
      "run the installer without sudo: it asks for your password when it needs it, and under "
      "sudo the appliance would be registered for the root user instead of you");
}

}  // namespace utils
