// Choosing each request's proxy: the environment, else the Mac's own settings and their
// automatic configuration, else none; and the log line that says which was chosen.
#include "net/proxy/proxy_choice.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "utils/log.h"

namespace net {

namespace {

constexpr const char* kFromEnvironment = "the environment";
constexpr const char* kFromSettings = "the Mac's proxy settings";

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

// The address as FindProxyForURL is given it: its scheme, host and port only, as Chromium
// gives it for https (net/docs/proxy.md, "Arguments passed to FindProxyForURL() in PAC
// scripts": "https://www.example.com:8080/"). The answer then holds for every request to that
// server, and a signed address's query never reaches the script.
std::string PacTarget(const Address& address) {
  const bool usual = address.port == (address.scheme == "https" ? "443" : "80");
  const std::string host =
      address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  return address.scheme + "://" + host + (usual ? "" : ":" + address.port) + "/";
}

// The way when the automatic configuration `name` cannot be used (why): the Mac's manual proxy
// for the address (then its SOCKS proxy), else a direct connection, with the warning that says
// so. So Chromium reads the Mac's settings: the manual ones apply when the configuration
// "failed to be downloaded" or "parsed" (the design note "Proxy settings and fallback",
// chromium.org/developers/design-documents/network-stack/proxy-settings-fallback), and
// proxy_config_service_mac.cc makes the SOCKS proxy the fallback of every scheme. .NET's
// MacProxy.GetProxy likewise goes on to the next entry of CFNetworkCopyProxiesForURL's list
// when the configuration gave it no proxy.
ProxyChoice Instead(const SystemProxySettings& settings, const Address& address,
                    const std::string& name, const std::string& why) {
  const std::string manual = ManualProxy(settings, address);
  const std::string cannot = "Cannot use " + name + " (" + why + "); ";
  if (manual.empty()) {
    return {"", name, cannot + "connecting directly", {}};
  }
  return {manual,
          kFromSettings,
          cannot + "connecting through the Mac's proxy " + redactProxy(manual) + " instead",
          {}};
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

using Answer = utils::Result<std::vector<PacEntry>>;

// What this run learnt: the files fetched by address; each configuration's answer for each
// scheme, host and port; the proxies that could not be reached; and the lines said for each
// download. A fetch or a run holds mu, so that another connection that needs the same answer
// waits for it rather than asking again.
struct RunMemory {
  std::mutex mu;
  std::map<std::string, utils::Result<std::string>> files;
  std::map<std::string, std::map<std::string, Answer>> answers;
  std::set<std::string> unreachable;
  std::set<std::string> said;
};

RunMemory& Memory() {
  static RunMemory memory;
  return memory;
}

// The configuration's answer for target, run now: a script given whole, or the file at its
// address (fetched once a run), or discovery on the network.
Answer RunConfiguration(const PacSource& pac, const std::string& target, const PacFileFetch& fetch,
                        const Settings& settings, RunMemory* m) {
  if (pac.script.empty() && pac.url.empty()) {
    return RunPacDiscovery(target, PacTimeout);
  }
  const std::string* script = &pac.script;
  if (script->empty()) {
    auto file = m->files.find(pac.url);
    if (file == m->files.end()) {
      file = m->files.emplace(pac.url, fetch(pac.url)).first;
    }
    if (file->second.error) {
      return {{}, file->second.error};
    }
    script = &file->second.value;
  }
  if (settings.PacScriptAnswer) {
    return {ParsePacResult(settings.PacScriptAnswer(*script, target)), {}};
  }
  return RunPacScript(*script, target, PacTimeout);
}

// The configuration's answer for target, run once a run for each scheme, host and port (which
// is all of target), a failure included: a configuration that takes its whole time limit to
// fail does not make every request wait for it again.
Answer AnswerOnce(const PacSource& pac, const std::string& target, const PacFileFetch& fetch,
                  const Settings& settings) {
  RunMemory& m = Memory();
  std::lock_guard<std::mutex> lock(m.mu);
  const std::string source = !pac.script.empty() ? "script " + pac.script
                             : !pac.url.empty()  ? "file " + pac.url
                                                 : "wpad";
  std::map<std::string, Answer>& answers = m.answers[source];
  auto known = answers.find(target);
  if (known == answers.end()) {
    known = answers.emplace(target, RunConfiguration(pac, target, fetch, settings, &m)).first;
  }
  return known->second;
}

// The entries of choice that could not be reached earlier in the run go after the others,
// in their order: as Chromium marks a proxy bad and tries it after the others ("Proxy fallback
// is stateful", net/docs/proxy.md, "Evaluating proxy lists"; ProxyList::Fallback).
void UnreachableLast(ProxyChoice* choice) {
  if (choice->later.empty()) {
    return;
  }
  std::vector<std::string> entries{choice->proxy};
  entries.insert(entries.end(), choice->later.begin(), choice->later.end());
  {
    RunMemory& m = Memory();
    std::lock_guard<std::mutex> lock(m.mu);
    std::stable_partition(entries.begin(), entries.end(), [&](const std::string& entry) {
      return m.unreachable.count(entry) == 0;
    });
  }
  choice->proxy = entries.front();
  choice->later.assign(entries.begin() + 1, entries.end());
}

// Logs line at level once per download for each key: a retry or a redirect that goes the same
// way says nothing.
void Once(const char* level, const std::string& download_url, const std::string& key,
          const std::string& line) {
  RunMemory& m = Memory();
  std::lock_guard<std::mutex> lock(m.mu);
  if (!line.empty() && m.said.insert(download_url + "\n" + key).second) {
    utils::Logf("[%s] %s", level, line.c_str());
  }
}

// The line that says how address is reached, when the Mac's settings chose it. The key is the
// route without the host: a redirect to another host that goes the same way says nothing more.
void TellChoice(const Address& address, const std::string& download_url,
                const ProxyChoice& choice) {
  if (!choice.source.empty() && choice.source != kFromEnvironment) {
    Once("INFO", download_url, choice.proxy + "\n" + choice.source, ChoiceLine(address, choice));
  }
}

}  // namespace

ProxyChoice ChooseProxy(const Address& address, const ProxySources& sources) {
  if (EnvNamesProxy(sources.env)) {
    return {proxyForUrl(address, sources.env), kFromEnvironment, "", {}};
  }
  const SystemProxySettings settings = sources.system();
  if (!settings.Any()) {
    return {};
  }
  const SystemRoute route = RouteBySettings(settings, address);
  if (route.pac.empty()) {
    return {route.proxy, kFromSettings, "", {}};
  }
  const std::string name = PacName(route.pac);
  const Answer ran = sources.pac(route.pac, PacTarget(address));
  const std::vector<std::string> usable =
      ran.error ? std::vector<std::string>{} : UsableEntries(ran.value);
  if (usable.empty()) {
    return Instead(settings, address, name,
                   ran.error ? ran.error.text() : "it named no proxy this client can use");
  }
  return {usable.front(), name, "", {usable.begin() + 1, usable.end()}};
}

std::string ChoiceLine(const Address& address, const ProxyChoice& choice) {
  const std::string how =
      choice.proxy.empty() ? "directly" : "through the proxy " + redactProxy(choice.proxy);
  return "Connecting to " + address.host + " " + how + " (from " + choice.source + ")";
}

ProxyChoice RequestProxy(const Address& address, const std::string& download_url,
                         const Settings& settings, const PacFileFetch& fetch) {
  std::string file_warning;
  const ProxySources sources{ProcessEnv,
                             [&] {
                               return settings.SystemProxyFile.empty()
                                          ? ReadSystemProxySettings()
                                          : FromFile(settings.SystemProxyFile, &file_warning);
                             },
                             [&](const PacSource& pac, const std::string& target) {
                               return AnswerOnce(pac, target, fetch, settings);
                             }};
  ProxyChoice choice = ChooseProxy(address, sources);
  UnreachableLast(&choice);
  Once("WARN", download_url, file_warning, file_warning);
  Once("WARN", download_url, choice.warning, choice.warning);
  TellChoice(address, download_url, choice);
  return choice;
}

const std::string& EntryAt(const ProxyChoice& choice, size_t at) {
  return at == 0 ? choice.proxy : choice.later.at(at - 1);
}

void TellNextEntry(const Address& address, const std::string& download_url,
                   const ProxyChoice& choice, size_t at) {
  if (const std::string& passed = EntryAt(choice, at - 1); !passed.empty()) {
    RunMemory& m = Memory();
    std::lock_guard<std::mutex> lock(m.mu);
    m.unreachable.insert(passed);
  }
  ProxyChoice next = choice;
  next.proxy = EntryAt(choice, at);
  TellChoice(address, download_url, next);
}

void ForgetPacAnswers() {
  RunMemory& m = Memory();
  std::lock_guard<std::mutex> lock(m.mu);
  m.files.clear();
  m.answers.clear();
  m.unreachable.clear();
  m.said.clear();
}

}  // namespace net
