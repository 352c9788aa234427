// Client library options by number, for those that some supported headers lack or deprecate.
#pragma once

#include <curl/curl.h>

namespace net::compat {

// libcurl's option numbers never change, so these are right on every version that has them.

// The allowed protocols as a list of names; libcurl 7.85.0 and later.
inline constexpr CURLoption kProtocolsStr = static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 318);
// The allowed protocols as a bit mask; the only form before 7.85.0, deprecated since.
inline constexpr CURLoption kProtocols = static_cast<CURLoption>(CURLOPTTYPE_LONG + 181);

// The first version that knows kProtocolsStr, as curl_version_info's version_num has it.
inline constexpr unsigned kProtocolsStrSince = 0x075500;

}  // namespace net::compat
