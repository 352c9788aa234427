// How a request signs in to its proxy, and what a proxy that refused the sign-in asked for.
#include "net/http/proxy_auth.h"

#include "net/http/client.h"
#include "net/proxy/proxy.h"
#include "utils/text.h"

namespace net {

namespace {

// True when the proxy's address holds a user name (and password) before its host.
bool HoldsCredentials(const std::string& proxy) {
  const size_t scheme_end = proxy.find("://");
  const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t at = proxy.find('@', start);
  return at != std::string::npos && at < proxy.find_first_of("/?#", start);
}

}  // namespace

utils::Error SetProxyAuth(CURL* curl, const std::string& proxy) {
  const std::string scheme = utils::Lower(proxy.substr(0, proxy.find("://")));
  const bool http_proxy =
      proxy.find("://") == std::string::npos || scheme == "http" || scheme == "https";
  if (proxy.empty() || !http_proxy || HoldsCredentials(proxy)) {
    // The address's own credentials, if any, go as Basic, the client's default.
    utils::Error error = SetOption(curl, CURLOPT_PROXYAUTH, "CURLOPT_PROXYAUTH",
                                   static_cast<unsigned long>(CURLAUTH_BASIC));
    return error ? error
                 : SetOption(curl, CURLOPT_PROXYUSERPWD, "CURLOPT_PROXYUSERPWD",
                             static_cast<const char*>(nullptr));
  }
  // Negotiate alone, and only once the proxy asks (CURLAUTH_ONLY keeps the client from
  // sending a ticket unasked). A client built without Kerberos refuses it as not built in,
  // and the proxy's 407 then says so.
  const CURLcode rc = curl_easy_setopt(
      curl, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NEGOTIATE | CURLAUTH_ONLY));
  if (rc == CURLE_NOT_BUILT_IN) {
    return {};
  }
  if (rc != CURLE_OK) {
    return OptionError("CURLOPT_PROXYAUTH", rc);
  }
  // An empty user name: the client then signs in as the ticket's owner.
  return SetOption(curl, CURLOPT_PROXYUSERPWD, "CURLOPT_PROXYUSERPWD", ":");
}

std::string ProxySignInCause(CURL* curl, const std::string& proxy) {
  long code = 0;
  if (proxy.empty() || curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK ||
      code != 407) {
    return "";
  }
  long offered = 0;
  curl_easy_getinfo(curl, CURLINFO_PROXYAUTH_AVAIL, &offered);
  const std::string who = "the proxy " + redactProxy(proxy);
  // The address's credentials went as Basic, whatever else the proxy offered.
  if ((offered & CURLAUTH_BASIC) != 0 && HoldsCredentials(proxy)) {
    return who + " did not accept the user name and password in its address (Basic)";
  }
  if ((offered & CURLAUTH_NEGOTIATE) != 0) {
    return who +
           " did not accept a sign-in with Negotiate (Kerberos): sign in to your company "
           "account on this Mac (a Kerberos ticket, which klist lists) and try again";
  }
  if ((offered & CURLAUTH_BASIC) != 0) {
    return who +
           " asks for a user name and password (Basic): give them in its address in "
           "https_proxy, as http://USER:PASSWORD@HOST:PORT";
  }
  const char* scheme = (offered & CURLAUTH_DIGEST) != 0   ? "Digest"
                       : (offered & CURLAUTH_NTLM) != 0   ? "NTLM"
                       : (offered & CURLAUTH_BEARER) != 0 ? "Bearer"
                                                          : nullptr;
  if (scheme == nullptr) {
    return who + " asks for a sign-in scheme that the installer does not support";
  }
  return who + " asks for a sign-in with " + scheme + ", which the installer does not support";
}

}  // namespace net
