// How a request signs in to its proxy, and what a proxy that refused the sign-in asked for.
#pragma once

#include <curl/curl.h>

#include <string>

#include "utils/error.h"

namespace net {

// Sets how the request signs in to proxy when the proxy asks (a 407): with the user name and
// password in the proxy's address (Basic) when it holds them, otherwise with the user's
// Kerberos ticket (Negotiate, no user name given), on a client built with Kerberos. Nothing
// is sent before the proxy asks. Fails, naming the option, when the client refuses one.
utils::Error SetProxyAuth(CURL* curl, const std::string& proxy);

// When the request's proxy refused it for want of a sign-in (407 to the tunnel request), why,
// naming the proxy (without credentials) and the scheme it asked for; "" otherwise.
std::string ProxySignInCause(CURL* curl, const std::string& proxy);

}  // namespace net
