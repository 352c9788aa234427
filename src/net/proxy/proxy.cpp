// Choosing the proxy for a download address from the environment.
#include "net/proxy/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "utils/text.h"

namespace net {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The first of the two variables that is set and not empty.
std::string FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  std::string value = env(upper);
  return value.empty() ? env(lower) : value;
}

// Splits "host:port", "[v6]:port", "host" or "[v6]"; port is "" when absent.
void SplitHostPort(std::string_view authority, std::string* host, std::string* port) {
  port->clear();
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      *host = std::string(authority);
      return;
    }
    *host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      *port = std::string(authority.substr(close + 2));
    }
    return;
  }
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(':') == colon) {
    *host = std::string(authority.substr(0, colon));
    *port = std::string(authority.substr(colon + 1));
  } else {
    *host = std::string(authority);
  }
}

// An IPv4 or IPv6 address as bytes; false when text is not one.
bool ParseIp(const std::string& text, unsigned char out[16], int* length) {
  if (::inet_pton(AF_INET, text.c_str(), out) == 1) {
    *length = 4;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out) == 1) {
    *length = 16;
    return true;
  }
  return false;
}

// True when one NO_PROXY entry exempts host:port.
bool Exempts(const std::string& entry, const std::string& host, const std::string& port) {
  if (entry == "*") {
    return true;
  }
  if (entry.find('/') != std::string::npos) {
    return InNetwork(host, entry);
  }
  std::string entry_host, entry_port;
  SplitHostPort(entry, &entry_host, &entry_port);
  if (!entry_port.empty() && entry_port != port) {
    return false;
  }
  unsigned char a[16], b[16];
  int a_len = 0, b_len = 0;
  if (ParseIp(entry_host, a, &a_len)) {
    return ParseIp(host, b, &b_len) && a_len == b_len && std::memcmp(a, b, a_len) == 0;
  }
  // A domain exempts itself and every name below it, with or without a leading "." or "*.".
  if (entry_host.rfind("*.", 0) == 0) {
    entry_host.erase(0, 1);
  }
  if (!entry_host.empty() && entry_host.front() == '.') {
    entry_host.erase(0, 1);
  }
  if (entry_host.empty()) {
    return false;
  }
  if (host == entry_host) {
    return true;
  }
  return host.size() > entry_host.size() &&
         host.compare(host.size() - entry_host.size(), entry_host.size(), entry_host) == 0 &&
         host[host.size() - entry_host.size() - 1] == '.';
}

}  // namespace

bool InNetwork(const std::string& host, const std::string& cidr) {
  size_t slash = cidr.find('/');
  unsigned char net[16], ip[16];
  int net_len = 0, ip_len = 0;
  if (slash == std::string::npos || !ParseIp(cidr.substr(0, slash), net, &net_len) ||
      !ParseIp(host, ip, &ip_len) || net_len != ip_len) {
    return false;
  }
  const std::string bits_text = cidr.substr(slash + 1);
  if (bits_text.empty() || bits_text.size() > 3 ||
      !std::all_of(bits_text.begin(), bits_text.end(), ::isdigit)) {
    return false;
  }
  int bits = std::stoi(bits_text);
  if (bits > net_len * 8) {
    return false;
  }
  for (int i = 0; i < net_len && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffU : (0xffU << (8 - bits)) & 0xffU;
    if ((net[i] & mask) != (ip[i] & mask)) {
      return false;
    }
  }
  return true;
}

Address SplitAddress(const std::string& url) {
  Address address{url, "", "", ""};
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) {
    return address;
  }
  address.scheme = utils::Lower(url.substr(0, scheme_end));
  std::string_view rest = std::string_view(url).substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  SplitHostPort(rest, &address.host, &address.port);
  address.host = utils::Lower(address.host);
  if (address.port.empty()) {
    address.port = address.scheme == "https" ? "443" : "80";
  }
  return address;
}

std::string ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool EnvNamesProxy(const EnvLookup& env) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    if (!Trim(env(name)).empty()) {
      return true;
    }
  }
  return false;
}

std::string proxyForUrl(const Address& address, const EnvLookup& env) {
  const std::string& scheme = address.scheme;
  std::string proxy;
  if (scheme == "https") {
    proxy = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  } else if (scheme == "http") {
    proxy = FirstSet(env, "HTTP_PROXY", "http_proxy");
  }
  proxy = std::string(Trim(proxy));
  if (proxy.empty()) {
    return "";
  }

  const std::string exceptions = FirstSet(env, "NO_PROXY", "no_proxy");
  size_t pos = 0;
  while (pos <= exceptions.size()) {
    size_t comma = exceptions.find(',', pos);
    if (comma == std::string::npos) {
      comma = exceptions.size();
    }
    const std::string entry =
        utils::Lower(Trim(std::string_view(exceptions).substr(pos, comma - pos)));
    pos = comma + 1;
    if (!entry.empty() && Exempts(entry, address.host, address.port)) {
      return "";
    }
  }
  if (proxy.find("://") == std::string::npos) {
    proxy = "http://" + proxy;
  }
  return proxy;
}

std::string redactProxy(const std::string& proxy) {
  const size_t scheme_end = proxy.find("://");
  const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t end = proxy.find_first_of("/?#", start);
  const size_t at = proxy.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) {
    return proxy;
  }
  return proxy.substr(0, start) + proxy.substr(at + 1);
}

}  // namespace net
