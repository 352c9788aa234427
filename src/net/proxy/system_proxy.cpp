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

// An IPv4 network as the Mac's exceptions write it, made whole: "169.254/16" is
// "169.254.0.0/16", and an address cut short without a mask is the block it names, 8 bits of
// mask for each part given ("10.1" is "10.1.0.0/16", "192.168" "192.168.0.0/16", "10"
// "10.0.0.0/8"; a whole address is itself, /32). That is how CPython's urllib reads the
// Mac's list (_proxy_bypass_macosx_sysconf in Lib/urllib/request.py: `mask = 8 *
// (m.group(1).count('.') + 1)` when no "/bits" follows; its test_osx_proxy_bypass has "10.10"
// exempt 10.10.0.1 and not 10.11.0.1), and how the list's own default entry, "169.254/16",
// writes a block. "" for an entry that is no such address.
std::string WholeNetwork(const std::string& entry) {
  const size_t slash = entry.find('/');
  std::string address = entry.substr(0, slash);
  int parts = 0;
  for (size_t from = 0; from <= address.size(); ++parts) {
    const size_t dot = std::min(address.find('.', from), address.size());
    const std::string part = address.substr(from, dot - from);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255 ||
        parts == 4) {
      return "";
    }
    from = dot + 1;
  }
  const std::string bits =
      slash == std::string::npos ? std::to_string(8 * parts) : entry.substr(slash + 1);
  for (int given = parts; given < 4; ++given) {
    address.append(".0");
  }
  return address.append("/").append(bits);
}

// True when an entry of the exceptions list exempts host: an address block ("10.0.0.0/8",
// "169.254/16", "10.1", "fe80::/10"), a host suffix (".corp.example"), or a name or address,
// where "*" stands for any text ("*.local"). Names are compared without regard to case. An
// address block holds addresses only: the name "10.1.example.com" is not in "10.1".
bool Excepted(const std::string& raw_entry, const std::string& host) {
  const std::string entry = utils::Lower(utils::TrimHeaderText(raw_entry));
  if (entry.empty()) {
    return false;
  }
  if (const std::string network = WholeNetwork(entry); !network.empty()) {
    return InNetwork(host, network);
  }
  if (entry.find('/') != std::string::npos) {
    return InNetwork(host, entry);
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
  return {ManualProxy(settings, address), {}};
}

std::string ManualProxy(const SystemProxySettings& settings, const Address& address) {
  const std::string& scheme = address.scheme;
  if (scheme == "https" && settings.https_enable && !settings.https_proxy.empty()) {
    return ProxyUrl("http", settings.https_proxy, settings.https_port, 80);
  }
  if (scheme == "http" && settings.http_enable && !settings.http_proxy.empty()) {
    return ProxyUrl("http", settings.http_proxy, settings.http_port, 80);
  }
  if (settings.socks_enable && !settings.socks_proxy.empty()) {
    return ProxyUrl("socks5h", settings.socks_proxy, settings.socks_port, 1080);
  }
  return "";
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
    } else if (word == "socks4") {
      entry.kind = PacEntry::Kind::kSocks4;
    } else if (word == "socks" || word == "socks5") {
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

std::vector<std::string> UsableEntries(const std::vector<PacEntry>& entries) {
  std::vector<std::string> usable;
  for (const PacEntry& entry : entries) {
    const char* scheme = entry.kind == PacEntry::Kind::kHttp     ? "http"
                         : entry.kind == PacEntry::Kind::kHttps  ? "https"
                         : entry.kind == PacEntry::Kind::kSocks4 ? "socks4a"
                         : entry.kind == PacEntry::Kind::kSocks5 ? "socks5h"
                                                                 : nullptr;
    if (entry.kind == PacEntry::Kind::kDirect) {
      usable.emplace_back();
    } else if (scheme != nullptr) {
      usable.push_back(std::string(scheme) + "://" + Authority(entry.host, entry.port));
    }
  }
  return usable;
}

}  // namespace net
