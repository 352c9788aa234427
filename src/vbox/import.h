// The appliance import stage, and the start-up lines naming the architecture and VM.
#pragma once

#include <string>
#include <vector>

#include "settings.h"
#include "utils/error.h"

namespace vbox {

// Logs the architecture the installer is built for and the VM name it will import.
void logArchitectureAndVmName();

// Makes sure the appliance's VM is registered in VirtualBox, fetching the appliance image
// when it is not, checking it against its manifest (a damaged one is removed) and importing
// it, and that its host-only adapters reach ip (see AttachHostOnlyNetwork); no error when the
// VM was already registered or is now.
utils::Error ImportVBoxOva(const Settings& settings, const std::string& ip);

// Whether VirtualBox lists a VM whose name contains VmName (case matters).
utils::Result<bool> IfVBoxOvaImported(const Settings& settings);

// The local appliance file, fetching it first when it is not there yet.
utils::Result<std::string> downloadOvaFile(const Settings& settings);

// The absolute path VBoxManage is run by.
std::string getVBoxManagePath(const Settings& settings);

// Runs VBoxManage with args and UntranslatedEnv in its environment, so that the texts it
// prints are the untranslated ones that the installer reads; the result is the combined
// output. The arguments must be ASCII (names, UUIDs, addresses): the import, whose path may
// hold other letters, runs without it.
utils::Result<std::string> RunVBoxManageUntranslated(const Settings& settings,
                                                     std::vector<std::string> args);

// A failed VBoxManage call in this stage: the context, then the process error, then the
// combined output.
utils::Error VBoxManageError(const char* context, const utils::Result<std::string>& run);

}  // namespace vbox
