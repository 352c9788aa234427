// The loopback server's rate caps: a body sent no faster than a connection is allowed.
#include <algorithm>
#include <thread>

#include "https_server_internal.h"

namespace testserver {

bool detail::SendCapped(Connection& conn,
                        const std::function<std::string_view(size_t, size_t)>& piece, size_t from,
                        size_t end, std::int64_t rate, std::chrono::milliseconds pace,
                        const std::function<void(size_t)>& sent) {
  const size_t size = size_t{32} << 10;
  const auto began = std::chrono::steady_clock::now();
  for (size_t at = from; at < end; at += size) {
    if (rate > 0) {
      // Each piece leaves no earlier than the cap allows for the bytes before it.
      std::this_thread::sleep_until(
          began + std::chrono::microseconds(static_cast<std::int64_t>(at - from) * 1000000 / rate));
    }
    const size_t n = std::min(size, end - at);
    if (!conn.Send(piece(at, n))) {
      return false;
    }
    sent(n);
    if (pace.count() > 0) {
      std::this_thread::sleep_for(pace);
    }
  }
  return true;
}

}  // namespace testserver
