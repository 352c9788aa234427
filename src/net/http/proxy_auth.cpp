// How a request signs in to its proxy, and what a proxy that refused the sign-in asked for.
#include "net/http/proxy_auth.h"

#include "net/http/client.h"
#include "net/proxy/proxy.h"
#include "utils/process.h"
#include "utils/text.h"

namespace net {

namespace {

// The remedies a refusal names.
constexpr const char* kSignInOnThisMac =
    "sign in to your company account on this Mac (a Kerberos ticket, which klist lists)";
constexpr const char* kGiveThemInTheAddress =
    "in its address in https_proxy, as http://USER:PASSWORD@HOST:PORT";

// True when the proxy's address holds a user name (and password) before its host.
bool HoldsCredentials(const std::string& proxy) {
  const size_t scheme_end = proxy.find("://");
  const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t at = proxy.find('@', start);
  return at != std::string::npos && at < proxy.find_first_of("/?#", start);
}

// True when the user holds a Kerberos ticket that has not expired. `klist -s` prints nothing
// and says so by its exit status alone: MIT's exits 1 when the cache cannot be read or its
// tickets have expired, 0 otherwise
// (https://web.mit.edu/kerberos/krb5-latest/doc/user/user_commands/klist.html); the Mac's
// Heimdal klist takes -s as it takes -t and --test (its klist(1): "Test for there being an
// active and valid TGT for the local realm of the user"), and exits 0 only with such a ticket
// that has not expired (heimdal/heimdal, kuser/klist.c, check_for_tgt). A klist that cannot be
// run counts as no ticket.
bool HoldsTicket() { return !utils::CombinedOutput(utils::MakeCommand("klist", {"-s"})).error; }

// The refusal of a proxy that offers Negotiate, to a request that sent no user name and
// password of the address's own. With a ticket held, none could be had for the proxy's own
// service, which the client names HTTP/<the proxy's host> as the address gives it: the
// company's directory knows the proxy by its full host name alone, not by an address or a
// short name.
std::string NegotiateRefusal(const std::string& who, const std::string& proxy, bool basic_too,
                             bool password_refused) {
  const bool held = HoldsTicket();
  const std::string remedy =
      held ? "no ticket could be had for its service HTTP/" + SplitAddress(proxy).host +
                 ", though your own Kerberos ticket is fine; name the proxy as your company "
                 "names it, by its full host name, not by an address or a short name"
           : kSignInOnThisMac;
  if (password_refused) {
    return who +
           " does not take a user name and password (it asks for a Kerberos sign-in, "
           "Negotiate), and it did not accept your Kerberos ticket either: " +
           (held ? remedy : std::string(kSignInOnThisMac) + " and try again") +
           "; the user name and password can be taken out of its address in https_proxy";
  }
  if (basic_too) {
    return who +
           " asks for a sign-in with Negotiate (Kerberos) or with a user name and password "
           "(Basic): " +
           remedy + ", or give a user name and password " + kGiveThemInTheAddress;
  }
  return who + " did not accept a sign-in with Negotiate (Kerberos): " + remedy +
         (held ? "" : " and try again");
}

}  // namespace

utils::Error SetProxyAuth(CURL* curl, const std::string& proxy) {
  const std::string scheme = utils::Lower(proxy.substr(0, proxy.find("://")));
  const bool http_proxy =
      proxy.find("://") == std::string::npos || scheme == "http" || scheme == "https";
  if (proxy.empty() || !http_proxy || HoldsCredentials(proxy)) {
    // The address's own credentials, if any, go as Basic alone, sent unasked. Allowing
    // Negotiate too would not do: offered both, the client picks Negotiate (pickoneauth in
    // libcurl's lib/http.c, 7.77.0 as later), and when no ticket can be had for the proxy it
    // goes on without a sign-in (Curl_output_negotiate) and never falls back to Basic, so a
    // proxy that takes either would turn away a user name and password it accepts.
    utils::Error error = SetOption(curl, CURLOPT_PROXYAUTH, "CURLOPT_PROXYAUTH",
                                   static_cast<unsigned long>(CURLAUTH_BASIC));
    return error ? error
                 : SetOption(curl, CURLOPT_PROXYUSERPWD, "CURLOPT_PROXYUSERPWD",
                             static_cast<const char*>(nullptr));
  }
  // Negotiate alone, and only once the proxy asks (CURLAUTH_ONLY keeps the client from
  // sending a ticket unasked). A client built without SPNEGO (no CURL_VERSION_SPNEGO in
  // curl_version_info) refuses it as not built in and then signs in with nothing; it does not
  // read a proxy's Negotiate offer either (Curl_http_input_auth in lib/http.c), so the 407
  // names only the other schemes the proxy offered.
  const CURLcode rc = curl_easy_setopt(
      curl, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NEGOTIATE | CURLAUTH_ONLY));
  if (rc == CURLE_NOT_BUILT_IN) {
    return {};
  }
  if (rc != CURLE_OK) {
    return OptionError("CURLOPT_PROXYAUTH", rc);
  }
  // An empty user name: with GSS-API the client takes the ticket of the user's default
  // credentials cache whatever the name (lib/vauth/spnego_gssapi.c ignores it), and it signs
  // in to no proxy without one.
  return SetOption(curl, CURLOPT_PROXYUSERPWD, "CURLOPT_PROXYUSERPWD", ":");
}

namespace {

// What the proxy offered in its 407 to the tunnel request; 0 for any other answer.
long Offered(CURL* curl, const std::string& proxy) {
  long code = 0;
  if (proxy.empty() || curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK ||
      code != 407) {
    return 0;
  }
  long offered = 0;
  curl_easy_getinfo(curl, CURLINFO_PROXYAUTH_AVAIL, &offered);
  return offered == 0 ? -1 : offered;  // -1: a 407 that named no scheme the client knows
}

}  // namespace

bool AsksForTicketInstead(CURL* curl, const std::string& proxy) {
  const long offered = Offered(curl, proxy);
  return HoldsCredentials(proxy) && offered > 0 && (offered & CURLAUTH_NEGOTIATE) != 0 &&
         (offered & CURLAUTH_BASIC) == 0;
}

std::string ProxySignInCause(CURL* curl, const std::string& proxy, bool password_refused) {
  long offered = Offered(curl, proxy);
  if (offered == 0) {
    return "";
  }
  offered = offered < 0 ? 0 : offered;
  const std::string who = "the proxy " + redactProxy(proxy);
  const bool basic = (offered & CURLAUTH_BASIC) != 0;
  const bool negotiate = (offered & CURLAUTH_NEGOTIATE) != 0;
  // The address's credentials went as Basic, whatever else the proxy offered.
  if (HoldsCredentials(proxy) && basic) {
    return who + " did not accept the user name and password in its address (Basic)";
  }
  if (HoldsCredentials(proxy) && negotiate) {
    return who +
           " does not take a user name and password (it asks for a Kerberos sign-in, "
           "Negotiate): take them out of its address in https_proxy, and " +
           kSignInOnThisMac;
  }
  if (negotiate) {
    return NegotiateRefusal(who, proxy, basic, password_refused);
  }
  if (basic) {
    return who + " asks for a user name and password (Basic): give them " + kGiveThemInTheAddress;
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
