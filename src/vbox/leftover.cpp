// The folder that an interrupted earlier import left in VirtualBox's default machine folder.
#include "vbox/leftover.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "utils/log.h"
#include "vbox/import.h"
#include "vbox/vboxmanage_output.h"

namespace vbox {

utils::Error SetAsideLeftover(const Settings& settings, std::time_t now) {
  const utils::Result<std::string> properties =
      RunVBoxManageUntranslated(settings, {"list", "systemproperties"});
  const std::optional<std::string> folder =
      properties.error ? std::nullopt : DefaultMachineFolder(properties.value);
  if (!folder) {
    const std::string why =
        properties.error ? properties.error.text() : "it printed no 'Default machine folder:' line";
    utils::Logf(
        "[WARN] Could not read VirtualBox's default machine folder (%s), so a folder left "
        "there by an interrupted import is not looked for.",
        why.c_str());
    return {};
  }

  const std::string leftover = *folder + "/" + VmName;
  struct stat st {};
  if (::lstat(leftover.c_str(), &st) != 0) return {};
  std::tm local{};
  char stamp[64] = "";
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, LeftoverSuffix, &local);
  const std::string renamed = leftover + stamp;
  if (::rename(leftover.c_str(), renamed.c_str()) != 0) {
    return utils::Error::Format("cannot rename '%s', left by an interrupted import, to '%s': %s",
                                leftover.c_str(), renamed.c_str(), std::strerror(errno));
  }
  utils::Logf(
      "[WARN] An interrupted import left the folder '%s', on which every import would fail; "
      "renamed it to '%s'. Nothing in it was removed: delete it once you are sure you need "
      "nothing from it.",
      leftover.c_str(), renamed.c_str());
  return {};
}

}  // namespace vbox
