// Fetching a file over HTTP(S) into place, with a live progress line on standard output.
#include "net/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "utils/log.h"
#include "net/download_internal.h"
#include "net/proxy.h"

namespace net {

namespace {

constexpr long kBufferSize = 32768;
// One chain holds the first request and at most this many more that follow redirects.
constexpr int kMaxRequests = 10;
constexpr double kMB = 1048576.0;
const char kEraseLine[] = "\r\033[K";

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view TrimLine(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Closes a file descriptor when it goes out of scope.
class FileCloser {
 public:
  FileCloser() = default;
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { Close(); }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);  // a failure to close is ignored
    }
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// What one request of the chain has seen so far, and what the copy has done.
struct Transfer {
  CURL* curl = nullptr;
  const std::string* part_path = nullptr;
  FileCloser* file = nullptr;

  // The response whose header block is being read.
  bool in_headers = false;
  long code = 0;
  std::string status_text;
  bool has_location = false;
  std::string encoding;

  // What the final header block made of this request.
  enum class Outcome { kNone, kRedirect, kRejected, kCreateFailed, kBody } outcome = Outcome::kNone;
  utils::Error error;  // the create or write failure
  bool write_failed = false;
  std::unique_ptr<progressReader> progress;
  std::int64_t written = 0;

  // Connection set-up timing, for the time limits.
  progressReader::Clock::time_point started;
  bool ready = false;      // connected (and through TLS), or a connection was reused
  bool connected = false;  // a socket of this request reached its peer
  progressReader::Clock::time_point connected_at;
  std::vector<int> sockets;
  const HttpLimits* limits = nullptr;
  std::string timeout;  // set when a limit ran out
};

// The status text of a response's first line: the code and the reason phrase. HTTP/2 and
// later send no phrase, so the standard one is used.
void ParseStatusLine(std::string_view line, Transfer* t) {
  line = TrimLine(line);
  const size_t space = line.find(' ');
  const std::string_view version = line.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') {
    rest.remove_prefix(1);
  }
  t->code = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
  if (version == "HTTP/1.0" || version == "HTTP/1.1") {
    t->status_text = std::string(rest);
  } else {
    const char* phrase = statusPhrase(t->code);
    t->status_text = std::to_string(t->code);
    if (*phrase != '\0') {
      t->status_text += std::string(" ") + phrase;
    }
  }
}

// Opens the temporary file for the body: mode 0666 before the umask, a leftover truncated.
void CreatePart(Transfer* t) {
  int fd;
  do {
    fd = ::open(t->part_path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    t->error = utils::Error::Format("open %s: %s", t->part_path->c_str(), std::strerror(errno));
    t->outcome = Transfer::Outcome::kCreateFailed;
    return;
  }
  t->file->Reset(fd);
}

// The end of a header block: decides what the response is, before any of its body.
bool EndOfHeaders(Transfer* t) {
  t->in_headers = false;
  if (t->code < 200) {
    return true;  // an interim response; the real one follows
  }
  if (IsRedirect(t->code) && t->has_location) {
    t->outcome = Transfer::Outcome::kRedirect;
    return true;
  }
  if (t->code != 200) {
    t->outcome = Transfer::Outcome::kRejected;
    return false;
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    length = -1;
  }
  // An encoded (gzip) body is unpacked on the way in, so its stated length says nothing
  // about the file.
  if (!t->encoding.empty() && t->encoding != "identity") {
    length = -1;
  }
  if (length < 0) {
    length = -1;
    utils::Log("[WARN] Downloading file of unknown size\n");
  } else {
    utils::Logf("[INFO] Total size: %.2f MB\n", static_cast<double>(length) / kMB);
  }
  CreatePart(t);
  if (t->outcome == Transfer::Outcome::kCreateFailed) {
    return false;
  }
  t->outcome = Transfer::Outcome::kBody;
  t->progress = std::make_unique<progressReader>(length, progressReader::Clock::now());
  return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  t->ready = true;
  if (line.rfind("HTTP/", 0) == 0) {
    t->in_headers = true;
    t->has_location = false;
    t->encoding.clear();
    ParseStatusLine(line, t);
    return n;
  }
  if (!t->in_headers) {
    return n;  // trailers after a body
  }
  if (TrimLine(line).empty()) {
    return EndOfHeaders(t) ? n : 0;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return n;
  }
  const std::string name = Lower(TrimLine(line.substr(0, colon)));
  if (name == "location") {
    t->has_location = true;
  } else if (name == "content-encoding") {
    t->encoding = Lower(TrimLine(line.substr(colon + 1)));
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->outcome != Transfer::Outcome::kBody) {
    return n;  // a redirect's body is dropped
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(t->file->get(), data + done, n - done);
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      const char* cause = w < 0 ? std::strerror(errno) : "short write";
      t->error = utils::Error::Format("write %s: %s", t->part_path->c_str(), cause);
      t->write_failed = true;
      t->written += static_cast<std::int64_t>(done);
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  t->written += static_cast<std::int64_t>(n);
  utils::Print(
      t->progress->Read(static_cast<std::int64_t>(n), false, progressReader::Clock::now()));
  return n;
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

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Sets the options that stay the same for every request of a chain.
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
  // Proxies are chosen per request below; nothing is taken from curl's own reading of the
  // environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
}

// "GET <url>: cause", or with the proxy named (never its credentials) when one was used.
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

}  // namespace

utils::Error downloadWithLimits(const std::string& url, const std::string& path,
                                const Settings& settings, const HttpLimits& limits) {
  InitCurlOnce();
  const std::string part_path = path + ".part";
  // The handle calls back into t until it is cleaned up, so t is made first; the file is
  // made last so that it is always closed before the response.
  char error_buffer[CURL_ERROR_SIZE] = "";
  Transfer t;
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) {
    return utils::Error("failed to make HTTP GET request: cannot start the HTTP client");
  }
  FileCloser file;
  t.curl = curl.get();
  t.part_path = &part_path;
  t.file = &file;
  t.limits = &limits;
  SetCommonOptions(curl.get(), settings, &t, error_buffer);

  std::string current = url;
  for (int request = 1;; ++request) {
    const std::string proxy = proxyForUrl(current, Env);
    curl_easy_setopt(curl.get(), CURLOPT_URL, current.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, proxy.c_str());
    error_buffer[0] = '\0';
    t.outcome = Transfer::Outcome::kNone;
    t.in_headers = false;
    t.ready = false;
    t.connected = false;
    t.sockets.clear();  // a kept-alive connection of an earlier request says nothing here
    t.timeout.clear();
    t.started = progressReader::Clock::now();
    const CURLcode rc = curl_easy_perform(curl.get());

    switch (t.outcome) {
      case Transfer::Outcome::kRejected:
        return utils::Error::Format("failed to download file: HTTP status %s",
                                    t.status_text.c_str());
      case Transfer::Outcome::kCreateFailed:
        return t.error.Wrap("failed to create target file");
      case Transfer::Outcome::kBody: {
        utils::Error failure;
        if (t.write_failed) {
          failure = t.error;
        } else {
          utils::Print(t.progress->Read(0, true, progressReader::Clock::now()));
          if (rc != CURLE_OK) {
            failure = utils::Error::Format("read %s: %s", current.c_str(),
                                           CurlCause(rc, error_buffer).c_str());
          }
        }
        file.Close();
        if (!failure && ::rename(part_path.c_str(), path.c_str()) != 0) {
          failure = utils::Error::Format("rename %s to %s: %s", part_path.c_str(), path.c_str(),
                                         std::strerror(errno));
        }
        utils::Print(kEraseLine);
        if (failure) {
          ::unlink(part_path.c_str());
          return failure.Wrap("failed to copy file to target file");
        }
        utils::Logf("[INFO] Successfully downloaded %.2f MB to %s\n",
                    static_cast<double>(t.written) / kMB, path.c_str());
        return utils::Error();
      }
      case Transfer::Outcome::kRedirect:
        if (rc == CURLE_OK) {
          break;
        }
        [[fallthrough]];
      case Transfer::Outcome::kNone:
        if (!t.timeout.empty()) {
          return RequestError(current, proxy, t.timeout).Wrap("failed to make HTTP GET request");
        }
        if (rc != CURLE_OK) {
          return RequestError(current, proxy, CurlCause(rc, error_buffer))
              .Wrap("failed to make HTTP GET request");
        }
        return RequestError(current, proxy, "the server sent no response")
            .Wrap("failed to make HTTP GET request");
    }

    char* target = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &target);
    if (target == nullptr) {
      return RequestError(current, proxy, "redirect to an address that cannot be followed")
          .Wrap("failed to make HTTP GET request");
    }
    const std::string next = target;
    if (request == kMaxRequests) {
      return utils::Error::Format("GET %s: stopped after %d redirects", next.c_str(), kMaxRequests)
          .Wrap("failed to make HTTP GET request");
    }
    current = next;
  }
}

utils::Error extractDownloadFile(const std::string& url, const std::string& path,
                                 const Settings& settings) {
  return downloadWithLimits(url, path, settings, HttpLimits{});
}

}  // namespace net
