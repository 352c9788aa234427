// The standard reason phrases of HTTP status codes.
#pragma once

namespace net {

// The standard reason phrase of an HTTP status code, "" for a code without one. HTTP/2
// carries no phrase on the wire, so the status text is built from this.
const char* statusPhrase(long code);

}  // namespace net
