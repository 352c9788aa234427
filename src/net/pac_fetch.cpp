// The proxy auto-configuration file that the Mac's settings name by its address, fetched for
// the proxy choice.
//
// As Chromium fetches one (PacFileFetcherImpl in net/proxy_resolution/pac_file_fetcher_impl.cc):
// directly (LOAD_BYPASS_PROXY, "to avoid circular dependencies"), a redirect followed but never
// to a file:// address, only a 200 taken ("We are like Firefox 3 in this respect"), and a body
// of more than 1 MiB refused (ERR_FILE_TOO_BIG). Its time limit is 30 s; ours is shorter, since
// a download waits for it and falls back when it does not come.
#include "net/pac_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/http/client.h"
#include "net/http/limits.h"
#include "net/http/transfer.h"
#include "utils/io.h"

namespace net {

namespace {

static_assert(PacFileMaxBytes % (std::size_t{1} << 20) == 0, "the bound is named in MiB");

// Why a file is not taken for its size.
std::string TooLarge() {
  return "it is larger than " + std::to_string(PacFileMaxBytes >> 20) + " MiB";
}

// What the answer brought so far, and whether it went past the bound.
struct PacBody {
  std::string text;
  bool too_large = false;
};

// A 200 is read; a redirect is followed by the client; any other status ends the request.
bool PacHeadersEnded(Transfer* t) {
  return t->head.code == 200 || (t->head.code >= 300 && t->head.code < 400);
}

// The body of the 200, up to the bound; a redirect's body is dropped.
size_t TakePacBody(Transfer* t, char* data, size_t n) {
  if (t->head.code != 200) {
    return n;
  }
  auto* body = static_cast<PacBody*>(t->owner);
  if (body->text.size() + n > PacFileMaxBytes) {
    body->too_large = true;
    return 0;
  }
  body->text.append(data, n);
  return n;
}

utils::Result<std::string> FetchOverHttp(const std::string& url, const Settings& settings) {
  const std::chrono::milliseconds limit = settings.PacFetchTimeout;
  const HttpLimits limits{limit, limit, limit, limit};
  InitClientOnce(settings);
  // What the client's callbacks and options point at is made first, so that it outlives the
  // handle, whose cleanup still closes sockets through t.
  char error_buffer[CURL_ERROR_SIZE] = "";
  PacBody body;
  Transfer t;
  HeaderList headers;
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    return {"", utils::Error("cannot start the HTTP client")};
  }
  t.curl = curl.get();
  t.limits = &limits;
  t.owner = &body;
  t.headers_ended = PacHeadersEnded;
  t.take_body = TakePacBody;
  utils::Error error = SetCommonOptions(curl.get(), settings, &t, error_buffer);
  if (!error) {
    error = SetOption(curl.get(), CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L);
  }
  if (!error) {
    error = SetOption(curl.get(), CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS",
                      static_cast<long>(kMaxRequests - 1));
  }
  if (!error) {
    error = SetOption(curl.get(), CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS",
                      static_cast<long>(limit.count()));
  }
  if (!error) {
    // No proxy: "" also keeps the client from taking one from the environment.
    error = SetUpRequest(curl.get(), &t, url, "", "", "", &headers);
  }
  if (error) {
    return {"", error};
  }
  const CURLcode rc = curl_easy_perform(curl.get());
  if (body.too_large) {
    return {"", utils::Error(TooLarge())};
  }
  if (!t.timeout.empty() || rc == CURLE_OPERATION_TIMEDOUT) {
    return {"", utils::Error(LimitCause("no answer", limit))};
  }
  if (t.head.code != 0 && t.head.code != 200) {
    return {"", utils::Error("HTTP status " + t.head.status_text)};
  }
  if (rc == CURLE_COULDNT_CONNECT) {
    // The client's own text adds the time it tried, which says nothing here.
    return {"", utils::Error(curl_easy_strerror(rc))};
  }
  if (rc != CURLE_OK) {
    return {"", utils::Error(CurlCause(rc, error_buffer))};
  }
  return {std::move(body.text), {}};
}

// The path a file:// address names ("file:///Library/proxy.pac", or with "localhost" as its
// host), its %XX escapes undone; "" for an address of another host.
std::string FilePath(const std::string& url) {
  std::string rest = url.substr(std::strlen("file://"));
  if (rest.rfind("localhost/", 0) == 0) {
    rest.erase(0, std::strlen("localhost"));
  }
  if (rest.empty() || rest.front() != '/') {
    return "";
  }
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(rest[i + 1]) != 0 &&
        std::isxdigit(rest[i + 2]) != 0) {
      path += static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

utils::Result<std::string> ReadLocalFile(const std::string& url) {
  const std::string path = FilePath(url);
  if (path.empty()) {
    return {"", utils::Error("it names a file on another computer")};
  }
  const int fd = utils::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    return {"", utils::Error::Format("open %s: %s", path.c_str(), std::strerror(errno))};
  }
  FileCloser file;
  file.Reset(fd);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = utils::RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) {
      return {"", utils::Error::Format("read %s: %s", path.c_str(), std::strerror(errno))};
    }
    if (n == 0) {
      return {std::move(text), {}};
    }
    if (text.size() + static_cast<size_t>(n) > PacFileMaxBytes) {
      return {"", utils::Error(TooLarge())};
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

utils::Result<std::string> FetchPacFile(const std::string& url, const Settings& settings) {
  if (url.rfind("file://", 0) == 0) {
    return ReadLocalFile(url);
  }
  return FetchOverHttp(url, settings);
}

}  // namespace net
