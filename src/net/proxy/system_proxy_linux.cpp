// Linux keeps no proxy settings of the system's own: only the environment names a proxy.
#include "net/proxy/system_proxy.h"

namespace net {

SystemProxySettings ReadSystemProxySettings() { return {}; }

utils::Result<std::vector<PacEntry>> RunPacScript(const std::string&, const std::string&,
                                                  std::chrono::milliseconds) {
  return {{}, utils::Error("this system cannot run a proxy auto-configuration script")};
}

utils::Result<std::vector<PacEntry>> RunPacDiscovery(const std::string&,
                                                     std::chrono::milliseconds) {
  return {{}, utils::Error("this system cannot run a proxy auto-configuration script")};
}

}  // namespace net
