// The way each request of a download goes, for one attempt: chosen once for each scheme, host
// and port, and passed on to the next entry of an automatic configuration's list when a proxy
// cannot be reached.
#include "net/segments.h"

#include "net/http/proxy_auth.h"
#include "net/pac_fetch.h"
#include "net/proxy/proxy.h"
#include "net/proxy/proxy_choice.h"

namespace net {

namespace {

// The key of an address's route: its scheme, host and port.
std::string RouteKey(const Address& address) {
  return address.scheme + "://" + address.host + ":" + address.port;
}

}  // namespace

std::string ProxyFor(Segments* s, const std::string& url) {
  // The address is split here once; the environment's rules, the Mac's exceptions and the
  // log line read its parts.
  const Address address = SplitAddress(url);
  auto known = s->proxies.find(RouteKey(address));
  if (known == s->proxies.end()) {
    const Settings& settings = *s->settings;
    const PacFileFetch fetch = [&settings](const std::string& pac_url) {
      return FetchPacFile(pac_url, settings);
    };
    known = s->proxies
                .emplace(RouteKey(address),
                         ProxyRoute{address, RequestProxy(address, s->origin, settings, fetch)})
                .first;
  }
  const std::string proxy = EntryAt(known->second.choice, known->second.at);
  return known->second.ticket_instead ? redactProxy(proxy) : proxy;
}

bool PassOver(Segments* s, const std::string& url, const std::string& proxy) {
  const Address address = SplitAddress(url);
  auto known = s->proxies.find(RouteKey(address));
  if (known == s->proxies.end()) {
    return false;
  }
  ProxyRoute& route = known->second;
  if (EntryAt(route.choice, route.at) != proxy) {
    return true;  // another connection found it unreachable first
  }
  if (route.at >= route.choice.later.size()) {
    return false;
  }
  ++route.at;
  TellNextEntry(route.address, s->origin, route.choice, route.at);
  return true;
}

bool TryTicketInstead(Segments* s, const std::string& url, const std::string& proxy, CURL* curl) {
  auto known = s->proxies.find(RouteKey(SplitAddress(url)));
  if (known == s->proxies.end() || known->second.ticket_instead ||
      !AsksForTicketInstead(curl, proxy)) {
    return false;
  }
  known->second.ticket_instead = true;
  return true;
}

bool TicketInstead(const Segments& s, const std::string& url) {
  auto known = s.proxies.find(RouteKey(SplitAddress(url)));
  return known != s.proxies.end() && known->second.ticket_instead;
}

}  // namespace net
