// Choosing the platform's own TLS library for the HTTP client, where there is one to choose.
#include "net/http/system_tls.h"

#include "utils/text.h"

namespace net {

bool SystemTlsFits(const std::vector<std::string>& urls, const EnvLookup& env) {
  for (const std::string& url : urls) {
    if (utils::Lower(proxyForUrl(SplitAddress(url), env)).starts_with("https://")) {
      return false;
    }
  }
  return true;
}

}  // namespace net
