// Reading a response's header block and deciding what the response is.
#pragma once

#include <cstddef>

namespace net {

// The client's header callback: follows the status line and the headers that matter, and at
// the end of the final header block decides between redirect, refusal and body.
size_t OnHeader(char* data, size_t size, size_t count, void* user);

// The standard reason phrase of an HTTP status code, "" for a code without one. HTTP/2
// carries no phrase on the wire, so the status text is built from this.
const char* statusPhrase(long code);

}  // namespace net
