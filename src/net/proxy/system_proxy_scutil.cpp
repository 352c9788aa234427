// The Mac's proxy settings read from what `scutil --proxy` prints, for the sandbox build's
// stand-in of the system.
//
// scutil(8): "--proxy reports the current system proxy configuration", the dictionary that
// SCDynamicStoreCopyProxies() returns, printed one key a line in the form
//   <dictionary> {
//     ExceptionsList : <array> {
//       0 : *.local
//       1 : 169.254/16
//     }
//     HTTPSEnable : 1
//     HTTPSPort : 3128
//     HTTPSProxy : proxy.example.com
//   }
// (a __SCOPED__ dictionary of each interface's own settings may follow, which is skipped) with
// the keys of SystemConfiguration's kSCPropNetProxies* (HTTPSEnable, ExceptionsList,
// ProxyAutoConfigURLString, ...), numbers in decimal and flags as 0 or 1.
#include <algorithm>
#include <map>
#include <sstream>

#include "net/proxy/system_proxy.h"
#include "utils/text.h"

namespace net {

namespace {

// The settings' fields by their key.
struct Fields {
  std::map<std::string, bool SystemProxySettings::*> flags = {
      {"HTTPEnable", &SystemProxySettings::http_enable},
      {"HTTPSEnable", &SystemProxySettings::https_enable},
      {"SOCKSEnable", &SystemProxySettings::socks_enable},
      {"ProxyAutoConfigEnable", &SystemProxySettings::pac_enable},
      {"ProxyAutoDiscoveryEnable", &SystemProxySettings::discovery},
      {"ExcludeSimpleHostnames", &SystemProxySettings::exclude_simple},
  };
  std::map<std::string, std::string SystemProxySettings::*> texts = {
      {"HTTPProxy", &SystemProxySettings::http_proxy},
      {"HTTPSProxy", &SystemProxySettings::https_proxy},
      {"SOCKSProxy", &SystemProxySettings::socks_proxy},
      {"ProxyAutoConfigURLString", &SystemProxySettings::pac_url},
      {"ProxyAutoConfigJavaScript", &SystemProxySettings::pac_script},
  };
  std::map<std::string, int SystemProxySettings::*> ports = {
      {"HTTPPort", &SystemProxySettings::http_port},
      {"HTTPSPort", &SystemProxySettings::https_port},
      {"SOCKSPort", &SystemProxySettings::socks_port},
  };
};

// A whole decimal number, or -1.
int Number(const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(text);
}

}  // namespace

utils::Result<SystemProxySettings> ParseScutilProxy(const std::string& text) {
  static const Fields fields;
  utils::Result<SystemProxySettings> result;
  std::istringstream in(text);
  std::string raw;
  int depth = 0;      // how many "{" are open
  bool done = false;  // the outer dictionary has closed
  std::string inner;  // the key of the array or dictionary open at depth 2
  for (int number = 1; std::getline(in, raw); ++number) {
    const std::string line(utils::TrimHeaderText(raw));
    if (line.empty()) {
      continue;
    }
    if (depth == 0) {
      if (done || line != "<dictionary> {") {
        result.error = utils::Error::Format("line %d is not part of one dictionary", number);
        return result;
      }
      depth = 1;
      continue;
    }
    if (line == "}") {
      done = --depth == 0;
      continue;
    }
    const size_t colon = line.find(" : ");
    if (colon == std::string::npos) {
      result.error = utils::Error::Format("line %d is not \"key : value\"", number);
      return result;
    }
    const std::string key = line.substr(0, colon);
    const std::string value = line.substr(colon + 3);
    if (value.ends_with(" {")) {  // "<array> {", or "<dictionary> {" (__SCOPED__ settings)
      if (++depth == 2) {
        inner = key;
      }
    } else if (depth > 1) {
      if (depth == 2 && inner == "ExceptionsList") {
        result.value.exceptions.push_back(value);
      }
    } else if (auto flag = fields.flags.find(key); flag != fields.flags.end()) {
      result.value.*(flag->second) = Number(value) > 0;
    } else if (auto field = fields.texts.find(key); field != fields.texts.end()) {
      result.value.*(field->second) = value;
    } else if (auto port = fields.ports.find(key); port != fields.ports.end()) {
      result.value.*(port->second) = std::max(Number(value), 0);
    }
  }
  if (!done) {
    result.error = utils::Error("the dictionary is not closed");
  }
  return result;
}

}  // namespace net
