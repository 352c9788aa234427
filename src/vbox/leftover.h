// The folder that an interrupted earlier import left in VirtualBox's default machine folder.
#pragma once

#include <ctime>

#include "settings.h"
#include "utils/error.h"

namespace vbox {

// Before an import: when VirtualBox's default machine folder holds a folder named VmName (an
// import that was interrupted leaves one, and every later import then fails on it), renames
// it to that name with LeftoverSuffix for the local time now added, and logs a warning
// naming both. Nothing is ever deleted. When the default machine folder cannot be read, it
// logs a warning and looks no further. A failed rename is the error.
utils::Error SetAsideLeftover(const Settings& settings, std::time_t now);

}  // namespace vbox
