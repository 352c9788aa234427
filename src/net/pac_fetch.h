// The proxy auto-configuration file that the Mac's settings name by its address, fetched for
// the proxy choice.
#pragma once

#include <string>

#include "settings.h"
#include "utils/error.h"

namespace net {

// The text of the proxy auto-configuration file at url, or why it cannot be had. An http or
// https address is fetched with the installer's own client, always directly (never through a
// proxy, which the file itself may be what chooses), following redirects to other http or
// https addresses, within settings.PacFetchTimeout from the connection to the last byte; only
// a 200 of at most PacFileMaxBytes is taken. A file:// address is read from disk, with the same
// bound.
utils::Result<std::string> FetchPacFile(const std::string& url, const Settings& settings);

}  // namespace net
