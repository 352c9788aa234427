// What the header block of one response said, as far as a download is concerned.
#pragma once

#include <cstdint>
#include <string>

namespace net {

// The status and the headers that matter of one response, as they arrived.
struct ResponseHead {
  long code = 0;
  std::string status_text;  // the code and the reason phrase
  bool has_location = false;
  std::string encoding;  // Content-Encoding, lower case
  std::string etag;      // as sent, quoted or not
  std::string last_modified;
  std::string content_range;
  std::string retry_after;
  std::string accept_ranges;  // lower case
  std::int64_t length = -1;   // the body's length as stated, -1 when not stated
};

}  // namespace net
