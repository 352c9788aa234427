// The VirtualBox installation stage: fetch, verify, attach and install the disk image.
#pragma once

#include <string>

#include "settings.h"
#include "utils/error.h"

namespace vbox {

// Makes sure VirtualBox is installed; no error when it was already there or is now.
utils::Error InstallVirtualBox(const Settings& settings);

// False only when the application bundle does not exist; any other outcome of looking at
// it, a failure for lack of permission included, counts as installed.
bool IfInstalled(const Settings& settings);

// Fetches and verifies the installer image, attaches it on a private directory of its own,
// installs its package through the administrator prompt, and detaches it again and removes
// the directory, also when the installation failed.
utils::Error installVirtualBoxMac(const Settings& settings);

// The local installer image path, fetching the image first when it is not there yet.
utils::Result<std::string> Download(const Settings& settings);

// The installer image address for this platform.
std::string extractDownloadUrl(const Settings& settings);

}  // namespace vbox
