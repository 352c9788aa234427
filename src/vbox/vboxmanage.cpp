// Running VBoxManage: the command, the environment it runs in, and its failures.
#include "vbox/vboxmanage.h"

#include "vbox/import.h"

namespace vbox {

utils::Command VBoxManageCommand(const Settings& settings, std::vector<std::string> args) {
  utils::Command command = utils::MakeCommand(getVBoxManagePath(settings), std::move(args));
  command.unset_env.assign(std::begin(LocaleVariables), std::end(LocaleVariables));
  return command;
}

utils::Result<std::string> RunVBoxManage(const Settings& settings, std::vector<std::string> args) {
  return utils::CombinedOutput(VBoxManageCommand(settings, std::move(args)));
}

utils::Error VBoxManageError(const char* context, const utils::Result<std::string>& run) {
  return utils::Error::Format("%s:\nError: %s\nOutput: %s", context, run.error.text().c_str(),
                              run.value.c_str());
}

}  // namespace vbox
