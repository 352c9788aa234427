// The parts of the client that change from one request to the next: the address, proxy and
// range asked, and the texts that name a request that failed.
#include "net/http/client.h"

#include "net/proxy/proxy.h"
#include "net/http/proxy_auth.h"

namespace net {

namespace {

// The options that change from one request to the next: the address, the proxy, and the
// range asked.
utils::Error SetRequestOptions(CURL* curl, const std::string& url, const std::string& proxy,
                               const std::string& range, const std::string& validator,
                               HeaderList* headers) {
  const bool ranged = !range.empty();
  // A range is of the plain bytes: identity is asked for in so many words, as a request
  // without Accept-Encoding leaves the server free to pick a coding (RFC 9110, 12.5.3). The
  // client does not unpack the answer, so a coded one is seen as such and refused.
  headers->reset();
  if (ranged) {
    curl_slist* list = curl_slist_append(nullptr, ("If-Range: " + validator).c_str());
    headers->reset(list);
    if (list == nullptr || curl_slist_append(list, "Accept-Encoding: identity") == nullptr) {
      return utils::Error("cannot make the range's headers");
    }
  }
  utils::Error error = SetOption(curl, CURLOPT_URL, "CURLOPT_URL", url.c_str());
  if (!error) {
    error = SetOption(curl, CURLOPT_PROXY, "CURLOPT_PROXY", proxy.c_str());
  }
  if (!error) {
    error = SetProxyAuth(curl, proxy);
  }
  if (!error) {
    error = SetOption(curl, CURLOPT_RANGE, "CURLOPT_RANGE", ranged ? range.c_str() : nullptr);
  }
  if (!error) {
    error = SetOption(curl, CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers->get());
  }
  if (!error) {
    error = SetOption(curl, CURLOPT_ACCEPT_ENCODING, "CURLOPT_ACCEPT_ENCODING",
                      ranged ? nullptr : "gzip");
  }
  return error;
}

}  // namespace

utils::Error SetUpRequest(CURL* curl, Transfer* t, const std::string& url, const std::string& proxy,
                          const std::string& range, const std::string& validator,
                          HeaderList* headers) {
  if (utils::Error error = SetRequestOptions(curl, url, proxy, range, validator, headers)) {
    return error;
  }
  t->error_buffer[0] = '\0';
  t->outcome = Transfer::Outcome::kNone;
  t->in_headers = false;
  t->head = ResponseHead{};
  StartRequest(t, url, proxy);
  return {};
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
