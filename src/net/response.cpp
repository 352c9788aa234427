// Reading a response's header block and deciding what the response is.
#include "net/response.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/body_writer.h"
#include "net/segments.h"
#include "net/status_phrase.h"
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

bool TakeChar(std::string_view* text, char c) {
  if (text->empty() || text->front() != c) {
    return false;
  }
  text->remove_prefix(1);
  return true;
}

// True when a 206 answer holds exactly the rest of the file that the partial file began:
// "bytes N-(T-1)/T" with N the byte asked from and T the length recorded, not encoded.
bool ContinuesPart(const Transfer& t) {
  return !ResponseEncoded(t) &&
         RangeIs(t.content_range, t.resume_from, t.record.length - 1, t.record.length);
}

// A 206 that carries on the partial file: the rest of the body is added to it, after the
// bytes held, or in the parts missing when the file goes on over several connections.
bool StartAppending(Transfer* t) {
  const bool several = t->record.held || SeveralConnectionsFit(*t, t->record.length);
  OpenPartToAppend(t);
  if (t->outcome != Transfer::Outcome::kNone) {
    return false;
  }
  std::vector<Span> held;
  if (t->record.held) {
    held = *t->record.held;
  } else if (t->resume_from > 0) {
    held.push_back({0, t->resume_from});
  }
  const double total_mb = static_cast<double>(t->record.length) / utils::BytesPerMB;
  utils::Logf("[INFO] Total size: %.2f MB\n", total_mb);
  utils::Logf("[INFO] Resuming download at %.2f MB of %.2f MB\n",
              static_cast<double>(SpanBytes(held)) / utils::BytesPerMB, total_mb);
  t->outcome = Transfer::Outcome::kBody;
  t->progress = std::make_unique<utils::progressReader>(t->record.length,
                                                        utils::progressReader::Clock::now());
  t->progress->bytesRead = SpanBytes(held);
  return !several || BeginSegments(t, std::move(held));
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
  // An answer to a range must name the version held, as it named it: a server or cache may
  // serve a range without weighing If-Range. One that would continue the bytes held with
  // another version ends the attempt; a whole file of another version takes their place.
  if (t->ranged && (t->code == 206 || t->code == 416)) {
    if (t->code == 416 || !ContinuesPart(*t)) {
      t->outcome = Transfer::Outcome::kRestart;
      return false;
    }
    if (!SameVersion(*t, t->record)) {
      t->changed = true;
      t->outcome = Transfer::Outcome::kChanged;
      return false;
    }
    return StartAppending(t);
  }
  t->changed = t->changed || (t->ranged && t->code == 200 && !SameVersion(*t, t->record));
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
  if (ResponseEncoded(*t)) {
    length = -1;
  }
  if (length < 0) {
    length = -1;
    utils::Log("[WARN] Downloading file of unknown size\n");
  } else {
    utils::Logf("[INFO] Total size: %.2f MB\n", static_cast<double>(length) / utils::BytesPerMB);
  }
  const bool several = SeveralConnectionsFit(*t, length);
  t->record = PartRecord{*t->url, ResponseValidator(*t), length, std::nullopt,
                         ResponseValidator(*t) != t->etag};
  if (several) {
    t->record.held.emplace();
  }
  t->resume_from = 0;
  CreatePart(t, t->record);
  if (t->outcome == Transfer::Outcome::kCreateFailed) {
    return false;
  }
  t->outcome = Transfer::Outcome::kBody;
  t->progress =
      std::make_unique<utils::progressReader>(length, utils::progressReader::Clock::now());
  return !several || BeginSegments(t, {});
}

}  // namespace

std::string ResponseValidator(const Transfer& t) {
  if (!t.etag.empty() && t.etag.rfind("W/", 0) != 0) {
    return t.etag;
  }
  return t.last_modified;
}

bool SameVersion(const Transfer& t, const PartRecord& record) {
  return (record.dated ? t.last_modified : t.etag) == record.validator;
}

bool ResponseEncoded(const Transfer& t) { return !t.encoding.empty() && t.encoding != "identity"; }

bool RangeIs(std::string_view content_range, std::int64_t first, std::int64_t last,
             std::int64_t total) {
  std::string_view range = TrimLine(content_range);
  if (utils::Lower(range.substr(0, 6)) != "bytes ") {
    return false;
  }
  range.remove_prefix(6);
  std::int64_t got_first = 0;
  std::int64_t got_last = 0;
  std::int64_t got_total = 0;
  return utils::TakeNumber(&range, &got_first) && TakeChar(&range, '-') &&
         utils::TakeNumber(&range, &got_last) && TakeChar(&range, '/') &&
         utils::TakeNumber(&range, &got_total) && range.empty() && got_first == first &&
         got_last == last && got_total == total;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (!t->sent) {
    t->sent = true;  // an answer is coming, so the request went out
    t->sent_at = utils::progressReader::Clock::now();
  }
  if (line.rfind("HTTP/", 0) == 0) {
    t->in_headers = true;
    t->has_location = false;
    t->encoding.clear();
    t->etag.clear();
    t->last_modified.clear();
    t->content_range.clear();
    t->retry_after.clear();
    t->accept_ranges.clear();
    ParseStatusLine(line, t);
    return n;
  }
  if (!t->in_headers) {
    return n;  // trailers after a body
  }
  if (TrimLine(line).empty()) {
    const bool go_on = t->part != nullptr ? PartHeadersEnded(t) : EndOfHeaders(t);
    t->body_moved = utils::progressReader::Clock::now();
    return go_on ? n : 0;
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
  } else if (name == "etag") {
    t->etag = TrimLine(line.substr(colon + 1));
  } else if (name == "last-modified") {
    t->last_modified = TrimLine(line.substr(colon + 1));
  } else if (name == "content-range") {
    t->content_range = TrimLine(line.substr(colon + 1));
  } else if (name == "retry-after") {
    t->retry_after = TrimLine(line.substr(colon + 1));
  } else if (name == "accept-ranges") {
    t->accept_ranges = utils::Lower(TrimLine(line.substr(colon + 1)));
  }
  return n;
}

}  // namespace net
