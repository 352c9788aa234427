// Reading a response's header block and deciding what the response is.
#include "net/response.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "net/body_writer.h"
#include "net/transfer.h"
#include "utils/log.h"
#include "utils/text.h"

namespace net {

namespace {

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
    utils::Logf("[INFO] Total size: %.2f MB\n", static_cast<double>(length) / utils::BytesPerMB);
  }
  CreatePart(t);
  if (t->outcome == Transfer::Outcome::kCreateFailed) {
    return false;
  }
  t->outcome = Transfer::Outcome::kBody;
  t->progress = std::make_unique<progressReader>(length, progressReader::Clock::now());
  return true;
}

}  // namespace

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
  const std::string name = utils::Lower(TrimLine(line.substr(0, colon)));
  if (name == "location") {
    t->has_location = true;
  } else if (name == "content-encoding") {
    t->encoding = utils::Lower(TrimLine(line.substr(colon + 1)));
  }
  return n;
}

}  // namespace net
