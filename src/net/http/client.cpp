// The HTTP client handle: the options every request shares, and the time limits.
#include "net/http/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "net/http/client_compat.h"
#include "net/proxy/proxy.h"
#include "net/http/response.h"
#include "net/http/system_tls.h"
#include "utils/text.h"

namespace net {

namespace {

using namespace std::chrono_literals;

constexpr long kBufferSize = 32768;
constexpr const char* kNoFile = nullptr;

// What the client library of this process offers, read once when it is initialised.
struct Library {
  bool system_tls = false;         // the platform's own TLS library was selected
  bool http2 = false;              // HTTP/2 is built in
  bool protocols_by_name = false;  // compat::kProtocolsStr is known
  std::string user_agent;          // this program and the library, with their versions
};

// The first call's settings choose the TLS library: only possible before the library is
// initialised, so for the whole run.
const Library& Running(const Settings& settings) {
  static const Library library = [&settings] {
    Library l;
    l.system_tls = SystemTlsFits({settings.InstallerUrl, settings.ApplianceUrl}, ProcessEnv) &&
                   SelectSystemTls();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    l.http2 = (info->features & CURL_VERSION_HTTP2) != 0;
    l.protocols_by_name = info->version_num >= compat::kProtocolsStrSince;
    l.user_agent = std::string(UserAgentName) + " libcurl/" + info->version;
    return l;
  }();
  return library;
}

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

// True once the request went out: the connection, new or reused, is ready for it, and
// *sent_at is when. Every supported library version notes that moment for each request.
bool RequestSent(const Transfer& t, utils::progressReader::Clock::time_point* sent_at) {
  curl_off_t sent = 0;  // microseconds from the start of the request; 0 until then
  if (curl_easy_getinfo(t.curl, CURLINFO_PRETRANSFER_TIME_T, &sent) != CURLE_OK || sent <= 0) {
    return false;
  }
  *sent_at = t.started + std::chrono::microseconds(sent);
  return true;
}

// True once the proxy answered the tunnel request: its status line has arrived.
bool TunnelAnswered(const Transfer& t) {
  long code = 0;
  return curl_easy_getinfo(t.curl, CURLINFO_HTTP_CONNECTCODE, &code) == CURLE_OK && code != 0;
}

// Ends the request's connections with cause as a peer that gives up would end them; the
// client then fails the request on its own. libcurl 7.77 frees memory twice when a request
// is aborted from the progress callback while a proxy tunnel is being set up.
int EndConnections(Transfer* t, std::string cause) {
  t->timeout = std::move(cause);
  for (int fd : t->sockets) {
    ::shutdown(fd, SHUT_RDWR);
  }
  return 0;
}

// Holds each phase of a request to its limit: connection set-up, the wait for the answer,
// and a body that has begun. The client calls this about once a second while it waits, and
// whenever data moves.
int OnTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->timeout.empty()) {
    return 0;
  }
  const auto now = utils::progressReader::Clock::now();
  const HttpLimits& limits = *t->limits;
  if (t->outcome == Transfer::Outcome::kBody || t->outcome == Transfer::Outcome::kRedirect) {
    if (now - t->body_moved > limits.stall) {
      t->timeout = LimitCause("no data received", limits.stall);
      return 1;
    }
    return 0;
  }
  if (t->outcome != Transfer::Outcome::kNone) {
    return 0;  // the request ends on its own
  }
  if (!t->sent) {
    t->sent = RequestSent(*t, &t->sent_at);
  }
  if (t->sent) {
    if (now - t->sent_at > limits.response) {
      t->timeout = LimitCause("no response received", limits.response);
      return 1;
    }
    return 0;
  }
  if (!t->connected && AnyConnected(*t)) {
    t->connected = true;
    t->connected_at = now;
  }
  if (!t->connected) {
    if (now - t->started > limits.connect) {
      t->timeout = utils::Sprintf("no connection within %lld ms",
                                  static_cast<long long>(limits.connect.count()));
      return 1;
    }
    return 0;
  }
  if (t->tunnel && !t->answered && TunnelAnswered(*t)) {
    t->answered = true;
    t->answered_at = now;
  }
  if (t->tunnel && !t->answered) {
    // The tunnel request goes out once connected, or after the handshake with a proxy
    // spoken to over TLS, which then shares the wait's limit.
    const auto wait = limits.response + (t->proxy_tls ? limits.handshake : 0ms);
    if (now - t->connected_at > wait) {
      return EndConnections(t, LimitCause("no response received", limits.response));
    }
    return 0;
  }
  if (now - (t->tunnel ? t->answered_at : t->connected_at) > limits.handshake) {
    return EndConnections(t, utils::Sprintf("TLS handshake not finished within %lld ms",
                                            static_cast<long long>(limits.handshake.count())));
  }
  return 0;
}

// The client's write callback: each piece of a body goes to the sink the request's owner
// gave; with none, it is dropped.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  return t->take_body != nullptr ? t->take_body(t, data, n) : n;
}

}  // namespace

void InitClientOnce(const Settings& settings) { Running(settings); }

utils::Error OptionError(const char* name, CURLcode rc) {
  return utils::Error::Format("the HTTP client refused option %s: %s", name,
                              curl_easy_strerror(rc));
}

utils::Error SetCommonOptions(CURL* curl, const Settings& settings, Transfer* t,
                              char* error_buffer) {
  const Library& library = Running(settings);
  utils::Error error;
  // Sets options in turn until the library refuses one.
  auto set = [&](CURLoption option, const char* name, auto value) {
    if (!error) {
      error = SetOption(curl, option, name, value);
    }
  };
  // A library whose TLS cannot read certificate directories has none to clear.
  auto clear_dir = [&](CURLoption option, const char* name) {
    if (error) {
      return;
    }
    const CURLcode rc = curl_easy_setopt(curl, option, kNoFile);
    if (rc != CURLE_OK && rc != CURLE_NOT_BUILT_IN) {
      error = OptionError(name, rc);
    }
  };

  t->error_buffer = error_buffer;
  set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", error_buffer);
  // Nothing but HTTP(S), also where a redirect points elsewhere.
  if (library.protocols_by_name) {
    set(compat::kProtocolsStr, "CURLOPT_PROTOCOLS_STR", "http,https");
  } else {
    set(compat::kProtocols, "CURLOPT_PROTOCOLS",
        static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  }
  set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L);
  // Some servers, firewalls and company proxies refuse or slow a request that names no
  // client; the library names itself only when asked to.
  set(CURLOPT_USERAGENT, "CURLOPT_USERAGENT", library.user_agent.c_str());
  // A library built without HTTP/2 speaks HTTP/1.1 only.
  if (library.http2) {
    set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", static_cast<long>(CURL_HTTP_VERSION_2TLS));
  }
  set(CURLOPT_BUFFERSIZE, "CURLOPT_BUFFERSIZE", kBufferSize);
  set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
  set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
  // A given file is the only source of trust. Without one, the system's TLS library trusts
  // what the system trusts, and a certificate file built into the client library would
  // narrow that down to the file alone, so none is named.
  if (!settings.CaFile.empty() || library.system_tls) {
    const char* ca_file = settings.CaFile.empty() ? kNoFile : settings.CaFile.c_str();
    set(CURLOPT_CAINFO, "CURLOPT_CAINFO", ca_file);
    set(CURLOPT_PROXY_CAINFO, "CURLOPT_PROXY_CAINFO", ca_file);
    clear_dir(CURLOPT_CAPATH, "CURLOPT_CAPATH");
    clear_dir(CURLOPT_PROXY_CAPATH, "CURLOPT_PROXY_CAPATH");
  }
  // The connection phases are limited in OnTick; this only backs them up. Set-up through a
  // proxy tunnel includes the wait for the proxy's answer.
  const HttpLimits& limits = *t->limits;
  set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS",
      static_cast<long>((limits.connect + 2 * limits.handshake + limits.response).count()) + 1000L);
  set(CURLOPT_TCP_KEEPALIVE, "CURLOPT_TCP_KEEPALIVE", 1L);
  set(CURLOPT_TCP_KEEPIDLE, "CURLOPT_TCP_KEEPIDLE", kKeepAliveIdleSeconds);
  set(CURLOPT_TCP_KEEPINTVL, "CURLOPT_TCP_KEEPINTVL", kKeepAliveIntervalSeconds);
  set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
  set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", OnTick);
  set(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", t);
  set(CURLOPT_OPENSOCKETFUNCTION, "CURLOPT_OPENSOCKETFUNCTION", OnOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, "CURLOPT_OPENSOCKETDATA", t);
  set(CURLOPT_CLOSESOCKETFUNCTION, "CURLOPT_CLOSESOCKETFUNCTION", OnCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, "CURLOPT_CLOSESOCKETDATA", t);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", 1L);
  set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", OnHeader);
  set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", t);
  set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", OnBody);
  set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", t);
  // Proxies are chosen per request; nothing is taken from curl's own reading of the
  // environment.
  set(CURLOPT_NOPROXY, "CURLOPT_NOPROXY", "");
  return error;
}

void StartRequest(Transfer* t, const std::string& url, const std::string& proxy) {
  // An https address is reached through an HTTP proxy's tunnel; a plain one is asked of the
  // proxy itself.
  const size_t scheme_end = proxy.find("://");
  const std::string proxy_scheme =
      scheme_end == std::string::npos ? "" : utils::Lower(proxy.substr(0, scheme_end));
  t->proxy_tls = proxy_scheme == "https";
  t->tunnel =
      (t->proxy_tls || proxy_scheme == "http") && utils::Lower(url.substr(0, 8)) == "https://";
  t->sent = false;
  t->connected = false;
  t->answered = false;
  t->sockets.clear();  // a kept-alive connection of an earlier request says nothing here
  t->timeout.clear();
  t->started = utils::progressReader::Clock::now();
}

std::string LimitCause(const char* what, std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  return ms % 1000 == 0 ? utils::Sprintf("%s for %lld s", what, ms / 1000)
                        : utils::Sprintf("%s for %lld ms", what, ms);
}

}  // namespace net
