// How a request signs in to its proxy, and what a proxy that refused the sign-in asked for.
#pragma once

#include <curl/curl.h>

#include <string>

#include "utils/error.h"

namespace net {

// Sets how the request signs in to proxy: with the user name and password in the proxy's
// address (Basic alone, with the first request) when it holds them, otherwise with the user's
// Kerberos ticket (Negotiate, no user name given, only once the proxy asks with a 407), on a
// client built with Kerberos. Fails, naming the option, when the client refuses one.
utils::Error SetProxyAuth(CURL* curl, const std::string& proxy);

// True when the request's proxy refused the user name and password of its address (a 407 to
// the tunnel request) and asks for a Kerberos sign-in (Negotiate) alone: the request may be
// made again with the user's ticket instead, through the address without them.
bool AsksForTicketInstead(CURL* curl, const std::string& proxy);

// When the request's proxy refused it for want of a sign-in (407 to the tunnel request), why,
// naming the proxy (without credentials), the schemes it asked for and what to do about it;
// "" otherwise. password_refused: the request went with the user's ticket after the proxy
// had refused the address's user name and password (AsksForTicketInstead). When the proxy
// asked for Negotiate, runs `klist -s` to tell a user without a ticket from one whose ticket
// is fine but who could get none for the proxy's name.
std::string ProxySignInCause(CURL* curl, const std::string& proxy, bool password_refused = false);

}  // namespace net
