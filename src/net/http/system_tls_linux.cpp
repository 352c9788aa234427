// Linux has no TLS library of the system's own: the client library's default stays.
#include "net/http/system_tls.h"

namespace net {

bool SelectSystemTls() { return false; }

}  // namespace net
