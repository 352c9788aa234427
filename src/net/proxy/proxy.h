// Choosing the proxy for a download address from the environment.
#pragma once

#include <functional>
#include <string>

namespace net {

// Reads an environment variable; "" when it is unset.
using EnvLookup = std::function<std::string(const char* name)>;

// The EnvLookup of this process's own environment.
std::string ProcessEnv(const char* name);

// An address as the proxy choice reads it, split once where a request's route is chosen:
// the address itself, its scheme (in lower case), host (in lower case, without brackets) and
// port (the scheme's own when the address names none). The parts are empty when the
// address has no scheme.
struct Address {
  std::string url;
  std::string scheme;
  std::string host;
  std::string port;
};

// url in its parts.
Address SplitAddress(const std::string& url);

// The proxy to use for an address: HTTPS_PROXY for https addresses and HTTP_PROXY for http
// ones (each also in lower case, the upper-case name first), unless NO_PROXY (or no_proxy)
// exempts the host. Returns "" for a direct connection. A proxy given without a scheme is
// taken as an http:// one.
std::string proxyForUrl(const Address& address, const EnvLookup& env);

// True when any of the proxy variables that proxyForUrl reads names a proxy: the
// environment then decides alone, a direct connection included.
bool EnvNamesProxy(const EnvLookup& env);

// True when host is an IPv4 or IPv6 address within the network "address/bits".
bool InNetwork(const std::string& host, const std::string& cidr);

// The proxy address with any user name and password removed, for messages.
std::string redactProxy(const std::string& proxy);

}  // namespace net
