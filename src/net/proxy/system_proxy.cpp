// The route that the Mac's proxy settings give an address, and what an automatic proxy
// configuration's answer names.
#include "net/proxy/system_proxy.h"

#include <fnmatch.h>

#include <algorithm>

#include "net/proxy/proxy.h"
#include "utils/text.h"

namespace net {

namespace {

// "host:port" as an address part, with an IPv6 address in brackets.
std::string Authority(const std::string& host, int port) {
  const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return name + ":" + std::to_string(port);
}

std::string ProxyUrl(const char* scheme, const std::string& host, int port, int default_port) {
  return std::string(scheme) + "://" + Authority(host, port > 0 ? port : default_port);
}

// An IPv4 network written as the Mac's exceptions allow it, "169.254/16", made whole:
// "169.254.0.0/16". Other text is returned as it is.
std::string WholeNetwork(const std::string& entry) {
  const size_t slash = entry.find('/');
  std::string address = entry.substr(0, slash);
  if (address.find(':') != std::string::npos ||
      address.find_first_not_of("0123456789.") != std::string::npos) {
    return entry;
  }
  for (int dots = static_cast<int>(std::count(address.begin(), address.end(), '.')); dots < 3;
       ++dots) {
    address += ".0";
  }
  return address + entry.substr(slash);
}

// True when an entry of the exceptions list exempts host: an address block ("10.0.0.0/8",
// "169.254/16"), a host suffix (".corp.example"), or a name or address, where "*" stands
// for any text ("*.local"). Names are compared without regard to case.
bool Excepted(const std::string& raw_entry, const std::string& host) {
  const std::string entry = utils::Lower(utils::TrimHeaderText(raw_entry));
  if (entry.empty()) {
    return false;
  }
  if (entry.find('/') != std::string::npos) {
    return InNetwork(host, WholeNetwork(entry));
  }
  if (entry.front() == '.') {
    return host.size() > entry.size() && host.ends_with(entry);
  }
  return ::fnmatch(entry.c_str(), host.c_str(), 0) == 0;
}

// A name without a dot ("intranet", "localhost"); an IPv6 address is not one.
bool SimpleHostname(const std::string& host) {
  return host.find('.') == std::string::npos && host.find(':') == std::string::npos;
}

}  // namespace

SystemRoute RouteBySettings(const SystemProxySettings& settings, const Address& address) {
  const std::string& scheme = address.scheme;
  const std::string& host = address.host;
  if (scheme.empty()) {
    return {};
  }
  if (settings.exclude_simple && SimpleHostname(host)) {
    return {};
  }
  for (const std::string& entry : settings.exceptions) {
    if (Excepted(entry, host)) {
      return {};
    }
  }
  if (settings.pac_enable && (!settings.pac_url.empty() || !settings.pac_script.empty())) {
    return {"", {settings.pac_url, settings.pac_script, false}};
  }
  if (settings.discovery) {
    return {"", {"", "", true}};
  }
  if (scheme == "https" && settings.https_enable && !settings.https_proxy.empty()) {
    return {ProxyUrl("http", settings.https_proxy, settings.https_port, 80), {}};
  }
  if (scheme == "http" && settings.http_enable && !settings.http_proxy.empty()) {
    return {ProxyUrl("http", settings.http_proxy, settings.http_port, 80), {}};
  }
  if (settings.socks_enable && !settings.socks_proxy.empty()) {
    return {ProxyUrl("socks5h", settings.socks_proxy, settings.socks_port, 1080), {}};
  }
  return {};
}

std::vector<PacEntry> ParsePacResult(const std::string& result) {
  std::vector<PacEntry> entries;
  size_t pos = 0;
  while (pos < result.size()) {
    size_t end = result.find(';', pos);
    if (end == std::string::npos) {
      end = result.size();
    }
    const std::string item(utils::TrimHeaderText(std::string_view(result).substr(pos, end - pos)));
    pos = end + 1;
    if (item.empty()) {
      continue;
    }
    const size_t space = item.find_first_of(" \t");
    const std::string word = utils::Lower(item.substr(0, space));
    PacEntry entry;
    if (word == "direct") {
      entry.kind = PacEntry::Kind::kDirect;
      entries.push_back(entry);
      continue;
    }
    if (word == "proxy" || word == "http") {
      entry.kind = PacEntry::Kind::kHttp;
    } else if (word == "https") {
      entry.kind = PacEntry::Kind::kHttps;
    } else if (word == "socks" || word == "socks4") {
      entry.kind = PacEntry::Kind::kSocks4;
    } else if (word == "socks5") {
      entry.kind = PacEntry::Kind::kSocks5;
    }
    std::string authority(
        utils::TrimHeaderText(space == std::string::npos ? "" : item.substr(space + 1)));
    const Address parts = SplitAddress("x://" + authority);
    entry.host = parts.host;
    const std::string& port = parts.port;
    const bool numeric = !port.empty() && port.size() <= 5 &&
                         port.find_first_not_of("0123456789") == std::string::npos;
    entry.port = numeric ? std::stoi(port) : 0;
    if (entry.host.empty() || entry.port <= 0 || entry.port > 65535 || authority.empty() ||
        authority.back() == ':' || authority.find(':') == std::string::npos) {
      entry.kind = PacEntry::Kind::kUnknown;
    }
    entries.push_back(entry);
  }
  return entries;
}

std::string FirstUsable(const std::vector<PacEntry>& entries, bool* found) {
  *found = true;
  for (const PacEntry& entry : entries) {
    switch (entry.kind) {
      case PacEntry::Kind::kDirect:
        return "";
      case PacEntry::Kind::kHttp:
        return "http://" + Authority(entry.host, entry.port);
      case PacEntry::Kind::kHttps:
        return "https://" + Authority(entry.host, entry.port);
      case PacEntry::Kind::kSocks4:
        return "socks4a://" + Authority(entry.host, entry.port);
      case PacEntry::Kind::kSocks5:
        return "socks5h://" + Authority(entry.host, entry.port);
      case PacEntry::Kind::kUnknown:
        break;
    }
  }
  *found = false;
  return "";
}

}  // namespace net
