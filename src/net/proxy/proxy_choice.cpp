// Choosing each request's proxy: the environment, else the Mac's own settings and their
// automatic configuration, else none; and the log line that says which was chosen.
#include "net/proxy/proxy_choice.h"

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "utils/log.h"

namespace net {

namespace {

constexpr const char* kFromEnvironment = "the environment";

// Where an automatic configuration came from, for the log.
std::string PacName(const PacSource& pac) {
  if (!pac.url.empty()) {
    return "the proxy auto-configuration file " + redactProxy(pac.url);
  }
  if (!pac.script.empty()) {
    return "the Mac's proxy auto-configuration script";
  }
  return "the proxy auto-configuration found on the network (WPAD)";
}

// The stand-in settings file's content read as `scutil --proxy` prints it; a file that
// cannot be read or parsed counts as no settings, with a warning.
SystemProxySettings FromFile(const std::string& path, std::string* warning) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  utils::Result<SystemProxySettings> parsed = ParseScutilProxy(text.str());
  if (!in || parsed.error) {
    *warning = "The proxy settings in " + path + " cannot be read (" +
               (in ? parsed.error.text() : "no such file") + "); connecting directly";
    return {};
  }
  return parsed.value;
}

}  // namespace

ProxyChoice ChooseProxy(const Address& address, const ProxySources& sources) {
  if (EnvNamesProxy(sources.env)) {
    return {proxyForUrl(address, sources.env), kFromEnvironment, ""};
  }
  const SystemProxySettings settings = sources.system();
  if (!settings.Any()) {
    return {};
  }
  const SystemRoute route = RouteBySettings(settings, address);
  if (route.pac.empty()) {
    return {route.proxy, "the Mac's proxy settings", ""};
  }
  const std::string name = PacName(route.pac);
  const utils::Result<std::vector<PacEntry>> ran = sources.pac(route.pac, address.url);
  bool found = false;
  const std::string proxy = ran.error ? "" : FirstUsable(ran.value, &found);
  if (ran.error || !found) {
    const std::string why = ran.error ? ran.error.text() : "it named no proxy this client can use";
    return {"", name, "Cannot use " + name + " (" + why + "); connecting directly"};
  }
  return {proxy, name, ""};
}

std::string ChoiceLine(const Address& address, const ProxyChoice& choice) {
  const std::string how =
      choice.proxy.empty() ? "directly" : "through the proxy " + redactProxy(choice.proxy);
  return "Connecting to " + address.host + " " + how + " (from " + choice.source + ")";
}

std::string RequestProxy(const Address& address, const std::string& download_url,
                         const Settings& settings) {
  std::string file_warning;
  const ProxySources sources{ProcessEnv,
                             [&] {
                               return settings.SystemProxyFile.empty()
                                          ? ReadSystemProxySettings()
                                          : FromFile(settings.SystemProxyFile, &file_warning);
                             },
                             [](const PacSource& pac, const std::string& target) {
                               return RunPac(pac, target, PacTimeout);
                             }};
  const ProxyChoice choice = ChooseProxy(address, sources);

  // Each line once per download: a retry or a redirect that goes the same way says nothing.
  static std::mutex mu;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> lock(mu);
  auto once = [&](const char* level, const std::string& key, const std::string& line) {
    if (!line.empty() && said.insert(download_url + "\n" + key).second) {
      utils::Logf("[%s] %s", level, line.c_str());
    }
  };
  once("WARN", file_warning, file_warning);
  once("WARN", choice.warning, choice.warning);
  if (!choice.source.empty() && choice.source != kFromEnvironment) {
    // The route without the host: a redirect to another host that goes the same way says
    // nothing more.
    once("INFO", choice.proxy + "\n" + choice.source, ChoiceLine(address, choice));
  }
  return choice.proxy;
}

}  // namespace net
