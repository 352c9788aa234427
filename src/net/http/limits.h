// How long each phase of a request may take, and how the client keeps an idle connection.
#pragma once

#include <chrono>

#include "utils/full_sync.h"

namespace net {

// How long each phase of a request may take, and how a partial file is synced. A body that
// still moves, however slowly, has no limit. The limits are checked about once a second.
struct HttpLimits {
  // Name lookup and connect.
  std::chrono::milliseconds connect{30000};
  // The TLS handshake once connected; through a proxy tunnel, the proxy's own handshake, and
  // the one with the server once the proxy has answered.
  std::chrono::milliseconds handshake{10000};
  // Once a body has begun: the longest time without a byte of it before the attempt is
  // given up as cut off.
  std::chrono::milliseconds stall{60000};
  // From the end of the request to the end of the response's headers: the longest wait for
  // the answer, of every request of a chain, before the attempt is given up as cut off.
  // Through a proxy tunnel, the proxy's answer to the tunnel request is held to it too.
  std::chrono::milliseconds response{60000};
  // How a download over several connections makes the partial file's bytes durable before a
  // record names them; tests watch the calls.
  utils::SyncCall sync_part = utils::FullSync;
};

// One chain of requests holds the first request and at most this many more that follow
// redirects.
inline constexpr int kMaxRequests = 10;

// TCP keep-alive on every connection, so that a router that drops idle connections keeps one
// whose answer is awaited: the first probe after this long without traffic...
inline constexpr long kKeepAliveIdleSeconds = 30;
// ...and the next ones this far apart.
inline constexpr long kKeepAliveIntervalSeconds = 10;

}  // namespace net
