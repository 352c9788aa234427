// Downloads over HTTPS into the download directory, with a live progress line.
//
// The rooms of src/net/, each including only its own files and the rooms below it:
//   net/        the download: its attempts (download, attempt), the connections of one download
//               and their parts (segments), the decisions on an answer (decide), the failure
//               classes (failure), the body written to the partial file (body_writer), each
//               request's way through a proxy (proxy_route.cpp), the PAC file's fetch (pac_fetch)
//   net/http/   one request on one connection and what comes back (client, transfer.h)
//   net/proxy/  which proxy a request goes through (proxy_choice)
//   net/parts/  how a file is shared among connections, and the record beside it (range_plan,
//               part_record)
#pragma once

#include <string>

#include "settings.h"
#include "utils/error.h"

namespace net {

// Fetches url into path, replacing any file there, with a progress line on standard
// output. Certificates are checked against settings.CaFile when it is set, otherwise the
// system's roots. The body goes to "<path>.part" first and is renamed onto path only once
// it is complete, so a failed download leaves nothing under path. A body cut off or stalled,
// a connection set-up or a wait for the answer that timed out, and a server busy for the
// moment are tried again, from the bytes held, within the attempts that download.cpp
// allows; after such an interruption, so are a name that does not resolve and a connection
// refused. The error is that of the last attempt.
utils::Error extractDownloadFile(const std::string& url, const std::string& path,
                                 const Settings& settings);

// The directory downloads are kept in: the executable's directory unless settings name
// another.
std::string DownloadDir(const Settings& settings);

// Where a download from url is kept: the download directory joined with the address's last
// path element.
std::string DownloadPath(const Settings& settings, const std::string& url);

}  // namespace net
