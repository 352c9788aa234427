// Choosing the platform's own TLS library for the HTTP client, where there is one to choose.
#pragma once

namespace net {

// Selects the platform's native TLS library, which trusts what the system trusts, when the
// client library offers it. Must run before the client library is initialised. True when
// it was selected; otherwise the library's default stays.
bool SelectSystemTls();

}  // namespace net
