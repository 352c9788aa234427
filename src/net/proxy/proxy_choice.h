// net/proxy/ holds which proxy a request goes through: the environment's rules (proxy), the
// Mac's settings and the route they give an address (system_proxy, read through CFNetwork in
// system_proxy_mac.cpp, none in system_proxy_linux.cpp, from `scutil --proxy` text in
// system_proxy_scutil.cpp), and the choice per request with its log line (proxy_choice).
//
// This file: choosing each request's proxy: the environment, else the Mac's own settings and
// their automatic configuration, else none; and the log line that says which was chosen.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "net/proxy/proxy.h"
#include "net/proxy/system_proxy.h"
#include "settings.h"

namespace net {

// Where the choice looks: the environment, the system's settings, and a runner of automatic
// configurations (the platform's, or a test's).
struct ProxySources {
  EnvLookup env;
  std::function<SystemProxySettings()> system;
  std::function<utils::Result<std::vector<PacEntry>>(const PacSource&, const std::string& url)> pac;
};

// The proxy for one request ("" for a direct connection) and where it came from: empty when
// nothing names a proxy at all. warning is set when an automatic configuration failed and
// the connection goes direct.
struct ProxyChoice {
  std::string proxy;
  std::string source;
  std::string warning;
};

// The environment's proxy whenever a proxy variable is set; otherwise the route the
// system's settings give url, an automatic configuration's first usable entry included.
ProxyChoice ChooseProxy(const Address& address, const ProxySources& sources);

// The log line (without its level) that says how an address is reached, never with a
// credential.
std::string ChoiceLine(const Address& address, const ProxyChoice& choice);

// The proxy for a request to an address, made while downloading download_url, from this
// process's
// environment and the system's settings (or settings.SystemProxyFile in their stead). Logs
// the choice that the Mac's settings or an automatic configuration made, and a failed
// automatic configuration, once per download for each different line; nothing for the
// environment's proxy (a user who set it knows) or when no proxy is set anywhere.
std::string RequestProxy(const Address& address, const std::string& download_url,
                         const Settings& settings);

}  // namespace net
