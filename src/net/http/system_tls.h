// Choosing the platform's own TLS library for the HTTP client, where there is one to choose.
#pragma once

#include <string>
#include <vector>

#include "net/proxy/proxy.h"

namespace net {

// Whether the platform's TLS library can carry downloads from these addresses: not when
// the proxy that applies to any of them is reached over TLS (an https:// proxy), which
// Secure Transport, as macOS 12 ships it, cannot talk to. The client library's default TLS
// then stays.
bool SystemTlsFits(const std::vector<std::string>& urls, const EnvLookup& env);

// Selects the platform's native TLS library, which trusts what the system trusts, when the
// client library offers it. Must run before the client library is initialised. True when
// it was selected; otherwise the library's default stays.
bool SelectSystemTls();

}  // namespace net
