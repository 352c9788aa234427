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

// The way chosen for one request: a proxy ("" for a direct connection) and where it came from,
// empty when nothing names a proxy at all. warning is set when an automatic configuration
// cannot be used and the connection goes through the Mac's manual proxy or direct instead.
// later holds the further entries of an automatic configuration's answer that this client can
// use, in order: each is tried when the one before cannot be reached.
struct ProxyChoice {
  std::string proxy;
  std::string source;
  std::string warning;
  std::vector<std::string> later;
};

// The environment's proxy whenever a proxy variable is set; otherwise the route the
// system's settings give url, an automatic configuration's usable entries included. An
// automatic configuration that cannot be fetched, run or used gives way to the Mac's manual
// proxy for the address's scheme, then its SOCKS proxy, else a direct connection.
ProxyChoice ChooseProxy(const Address& address, const ProxySources& sources);

// The log line (without its level) that says how an address is reached, never with a
// credential.
std::string ChoiceLine(const Address& address, const ProxyChoice& choice);

// The text of a proxy auto-configuration file at its address, or why it cannot be had: the
// download's own fetch (FetchPacFile in net/pac_fetch.h), handed down to the choice.
using PacFileFetch = std::function<utils::Result<std::string>(const std::string& url)>;

// The way for a request to an address, made while downloading download_url, from this
// process's environment and the system's settings (or settings.SystemProxyFile in their
// stead). A proxy auto-configuration file given by its address is fetched with fetch once a
// run, and each configuration runs (settings.PacScriptAnswer, when set, in the system's stead)
// once a run for each scheme, host and port; entries found unreachable earlier in the run come
// last. Logs the choice that the Mac's settings or an automatic configuration made, and an
// automatic configuration that cannot be used, once per download for each different line;
// nothing for the environment's proxy (a user who set it knows) or when no proxy is set
// anywhere.
ProxyChoice RequestProxy(const Address& address, const std::string& download_url,
                         const Settings& settings, const PacFileFetch& fetch);

// The way choice's entry number `at` goes (0: choice.proxy, then those of choice.later).
const std::string& EntryAt(const ProxyChoice& choice, size_t at);

// After a request to address could not reach entry `at - 1` of choice: notes that proxy as
// unreachable for the rest of the run, and logs the line for entry `at`, once per download as
// RequestProxy does.
void TellNextEntry(const Address& address, const std::string& download_url,
                   const ProxyChoice& choice, size_t at);

// Forgets what this run fetched and ran of automatic configurations and which proxies it could
// not reach, as at the start of a run: tests make many runs in one process.
void ForgetPacAnswers();

}  // namespace net
