// The HTTP client handle: the options every request shares, and the connection time limits.
#include "net/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "net/body_writer.h"
#include "net/proxy.h"
#include "net/response.h"

namespace net {

namespace {

constexpr long kBufferSize = 32768;

// The sockets that the client opened for the current request, to see when one connected.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd < 0) {
    return CURL_SOCKET_BAD;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  t->sockets.push_back(fd);
  return fd;
}

int OnCloseSocket(void* user, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(user);
  t->sockets.erase(std::remove(t->sockets.begin(), t->sockets.end(), fd), t->sockets.end());
  return ::close(fd);
}

bool AnyConnected(const Transfer& t) {
  for (int fd : t.sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      return true;
    }
  }
  return false;
}

// Holds each phase of connection set-up to its limit; later phases have none. The client
// calls this about once a second while it waits, and whenever data moves.
int OnTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ready) {
    return 0;
  }
  const auto now = progressReader::Clock::now();
  if (!t->connected && AnyConnected(*t)) {
    t->connected = true;
    t->connected_at = now;
  }
  if (!t->connected) {
    if (now - t->started > t->limits->connect) {
      t->timeout = utils::Sprintf("no connection within %lld ms",
                                  static_cast<long long>(t->limits->connect.count()));
      return 1;
    }
    return 0;
  }
  if (now - t->connected_at > t->limits->handshake) {
    t->timeout = utils::Sprintf("TLS handshake not finished within %lld ms",
                                static_cast<long long>(t->limits->handshake.count()));
    return 1;
  }
  return 0;
}

// Called once a connection is ready for the request, new or reused.
int OnConnected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->ready = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

void InitClientOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SetCommonOptions(CURL* curl, const Settings& settings, Transfer* t, char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.CaFile.empty()) {
    // The given file is then the only source of trust.
    curl_easy_setopt(curl, CURLOPT_CAINFO, settings.CaFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, settings.CaFile.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);
  }
  // The connection phases are limited in OnTick; this only backs them up.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((t->limits->connect + t->limits->handshake).count()) + 1000L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnTick);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, t);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, t);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, t);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnConnected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, t);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, t);
  // Proxies are chosen per request; nothing is taken from curl's own reading of the
  // environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
}

void StartRequest(Transfer* t) {
  t->ready = false;
  t->connected = false;
  t->sockets.clear();  // a kept-alive connection of an earlier request says nothing here
  t->timeout.clear();
  t->started = progressReader::Clock::now();
}

utils::Error RequestError(const std::string& url, const std::string& proxy,
                          const std::string& cause) {
  if (proxy.empty()) {
    return utils::Error::Format("GET %s: %s", url.c_str(), cause.c_str());
  }
  return utils::Error::Format("GET %s (through proxy %s): %s", url.c_str(),
                              redactProxy(proxy).c_str(), cause.c_str());
}

std::string CurlCause(CURLcode rc, const char* error_buffer) {
  return error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
}

}  // namespace net
