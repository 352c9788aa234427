// Reading a response's header block into a plain description of it.
#pragma once

#include <cstddef>
#include <string_view>

#include "net/http/response_head.h"

namespace net {

// What a line of a header block was.
enum class HeaderLine { kStatus, kField, kEnd };

// Reads one line of a response's header block into head: a status line begins a new
// description, a header that matters is noted, and the blank line ends the block (kEnd).
HeaderLine ReadHeaderLine(std::string_view line, ResponseHead* head);

// The client's header callback: notes the response's headers in its Transfer, and hands a
// final header block to the Transfer's headers_ended, which decides whether the body is
// taken.
size_t OnHeader(char* data, size_t size, size_t count, void* user);

}  // namespace net
