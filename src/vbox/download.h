// Downloads over HTTPS with a live progress line, and the installer image's address.
#pragma once

#include <string>

#include "settings.h"
#include "utils/error.h"

namespace vbox {

// Fetches url into path, replacing any file there, with a progress line on standard
// output. Certificates are checked against settings.CaFile when it is set, otherwise the
// system's roots.
utils::Error extractDownloadFile(const std::string& url, const std::string& path,
                                 const Settings& settings);

}  // namespace vbox
