// The Mac's own proxy settings as a plain description, and the route they give an address.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "net/proxy/proxy.h"
#include "utils/error.h"

namespace net {

// The proxy settings of System Settings › Network › Proxies, under the keys that
// CFNetworkCopySystemProxySettings() and `scutil --proxy` use. A port of 0 means none given.
struct SystemProxySettings {
  bool http_enable = false;  // HTTPEnable, HTTPProxy, HTTPPort: "Web proxy (HTTP)"
  std::string http_proxy;
  int http_port = 0;
  bool https_enable = false;  // HTTPSEnable, HTTPSProxy, HTTPSPort: "Secure web proxy (HTTPS)"
  std::string https_proxy;
  int https_port = 0;
  bool socks_enable = false;  // SOCKSEnable, SOCKSProxy, SOCKSPort
  std::string socks_proxy;
  int socks_port = 0;
  bool pac_enable = false;              // ProxyAutoConfigEnable
  std::string pac_url;                  // ProxyAutoConfigURLString
  std::string pac_script;               // ProxyAutoConfigJavaScript (set by a management profile)
  bool discovery = false;               // ProxyAutoDiscoveryEnable: WPAD
  std::vector<std::string> exceptions;  // ExceptionsList: "*.local", "169.254/16", ...
  bool exclude_simple = false;          // ExcludeSimpleHostnames: names without a dot

  // True when any kind of proxy is turned on.
  bool Any() const {
    return http_enable || https_enable || socks_enable || pac_enable || discovery;
  }
};

// Where a proxy automatic configuration comes from: a file's address, a script, or
// discovery on the network (WPAD). Empty when none applies.
struct PacSource {
  std::string url;
  std::string script;
  bool discover = false;
  bool empty() const { return url.empty() && script.empty() && !discover; }
};

// What the settings say for one address: a proxy ("http://host:port", "socks5h://host:port"),
// a direct connection (proxy empty), or the automatic configuration to run for it.
struct SystemRoute {
  std::string proxy;
  PacSource pac;
};

// The route the settings give an address: direct for an address the exceptions or the simple host
// names rule exempt; otherwise the automatic configuration (a file or script before
// discovery) when one is on; otherwise the manual proxy for the address's scheme (HTTPS for
// https, HTTP for http), then SOCKS; otherwise direct.
SystemRoute RouteBySettings(const SystemProxySettings& settings, const Address& address);

// The manual proxy the settings name for the address's scheme (the secure web proxy for
// https, the web proxy for http), else the SOCKS proxy (as socks5h://), else "" (none); the
// exceptions are not looked at. Also what an automatic configuration that cannot be used
// falls back to.
std::string ManualProxy(const SystemProxySettings& settings, const Address& address);

// One entry of what an automatic configuration returns for an address, in order of use.
struct PacEntry {
  enum class Kind { kDirect, kHttp, kHttps, kSocks4, kSocks5, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string host;
  int port = 0;
};

// The entries of a FindProxyForURL() result such as "PROXY a:1; DIRECT": PROXY and HTTP are
// HTTP proxies, HTTPS a proxy spoken to over TLS, SOCKS4 and SOCKS5 those versions, and a
// plain SOCKS SOCKS 5, as a Mac's CFNetwork hands it over (kCFProxyTypeSOCKS, which it speaks
// as SOCKS 5; see system_proxy_mac.cpp); any other word is an entry of unknown kind.
std::vector<PacEntry> ParsePacResult(const std::string& result);

// The entries that the client can use, in order, each as a proxy address for the client
// ("" for DIRECT); the others are left out.
std::vector<std::string> UsableEntries(const std::vector<PacEntry>& entries);

// The settings that `scutil --proxy` prints, read from its output: a stand-in for the system
// in the sandbox build. Fails on text that is not such a dictionary.
utils::Result<SystemProxySettings> ParseScutilProxy(const std::string& text);

// The platform's own parts (system_proxy_mac.cpp, system_proxy_linux.cpp).
// The system's proxy settings; none on a system without them.
SystemProxySettings ReadSystemProxySettings();
// Runs a proxy auto-configuration script's FindProxyForURL for url (the script's text, as
// fetched from its address or given by a profile), waiting at most timeout; its entries in
// order, or why it could not be run.
utils::Result<std::vector<PacEntry>> RunPacScript(const std::string& script,
                                                  const std::string& url,
                                                  std::chrono::milliseconds timeout);
// Runs what discovery on the network (WPAD) finds for url, through the system's own lookup,
// waiting at most timeout; its entries in order, or why none could be found or run.
utils::Result<std::vector<PacEntry>> RunPacDiscovery(const std::string& url,
                                                     std::chrono::milliseconds timeout);

}  // namespace net
