// On a Mac, Secure Transport: it trusts the keychain's roots, those the user or a company added
// too.
#include <curl/curl.h>

#include "net/http/system_tls.h"

namespace net {

bool SelectSystemTls() {
  return curl_global_sslset(CURLSSLBACKEND_SECURETRANSPORT, nullptr, nullptr) == CURLSSLSET_OK;
}

}  // namespace net
