// Reading a response's header block into a plain description of it.
#include "net/http/response.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http/status_phrase.h"
#include "net/http/transfer.h"
#include "utils/text.h"

namespace net {

namespace {

// The status text of a response's first line: the code and the reason phrase. HTTP/2 and
// later send no phrase, so the standard one is used.
void ParseStatusLine(std::string_view line, ResponseHead* head) {
  line = utils::TrimHeaderText(line);
  const size_t space = line.find(' ');
  const std::string_view version = line.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') {
    rest.remove_prefix(1);
  }
  head->code = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
  if (version == "HTTP/1.0" || version == "HTTP/1.1") {
    head->status_text = std::string(rest);
  } else {
    const char* phrase = statusPhrase(head->code);
    head->status_text = std::to_string(head->code);
    if (*phrase != '\0') {
      head->status_text += std::string(" ") + phrase;
    }
  }
}

}  // namespace

HeaderLine ReadHeaderLine(std::string_view line, ResponseHead* head) {
  if (line.rfind("HTTP/", 0) == 0) {
    *head = ResponseHead{};
    ParseStatusLine(line, head);
    return HeaderLine::kStatus;
  }
  if (utils::TrimHeaderText(line).empty()) {
    return HeaderLine::kEnd;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return HeaderLine::kField;
  }
  const std::string name = utils::Lower(utils::TrimHeaderText(line.substr(0, colon)));
  const std::string_view value = utils::TrimHeaderText(line.substr(colon + 1));
  if (name == "location") {
    head->has_location = true;
  } else if (name == "content-encoding") {
    head->encoding = utils::Lower(value);
  } else if (name == "etag") {
    head->etag = value;
  } else if (name == "last-modified") {
    head->last_modified = value;
  } else if (name == "content-range") {
    head->content_range = value;
  } else if (name == "retry-after") {
    head->retry_after = value;
  } else if (name == "accept-ranges") {
    head->accept_ranges = utils::Lower(value);
  } else if (name == "content-length") {
    std::string_view digits = value;
    std::int64_t length = -1;
    head->length = utils::TakeNumber(&digits, &length) && digits.empty() ? length : -1;
  }
  return HeaderLine::kField;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (!t->sent) {
    t->sent = true;  // an answer is coming, so the request went out
    t->sent_at = utils::progressReader::Clock::now();
  }
  if (!t->in_headers && line.rfind("HTTP/", 0) != 0) {
    return n;  // trailers after a body
  }
  switch (ReadHeaderLine(line, &t->head)) {
    case HeaderLine::kStatus:
      t->in_headers = true;
      return n;
    case HeaderLine::kField:
      return n;
    case HeaderLine::kEnd:
      break;
  }
  t->in_headers = false;
  bool go_on = true;
  // An interim response's block is followed by the real one's.
  if (t->head.code >= 200) {
    // The client's own reading of the length, which also knows HTTP/2's.
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
      length = -1;
    }
    t->head.length = length < 0 ? -1 : static_cast<std::int64_t>(length);
    go_on = t->headers_ended(t);
  }
  t->body_moved = utils::progressReader::Clock::now();
  return go_on ? n : 0;
}

}  // namespace net
