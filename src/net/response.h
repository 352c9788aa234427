// Reading a response's header block and deciding what the response is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace net {

struct PartRecord;
struct Transfer;

// The client's header callback: follows the status line and the headers that matter, and at
// the end of the final header block decides between redirect, refusal and body.
size_t OnHeader(char* data, size_t size, size_t count, void* user);

// What identifies the version of the file that t's answer carries, for a later If-Range: a
// strong ETag, else the Last-Modified date; "" for neither. A weak ETag cannot vouch for
// single bytes.
std::string ResponseValidator(const Transfer& t);

// True when t's answer carries the version of the file that record names: the same header
// as the record's validator (ETag, or Last-Modified), with the same value byte for byte.
bool SameVersion(const Transfer& t, const PartRecord& record);

// True when t's answer comes in a content coding other than identity.
bool ResponseEncoded(const Transfer& t);

// True when a Content-Range value is exactly "bytes first-last/total".
bool RangeIs(std::string_view content_range, std::int64_t first, std::int64_t last,
             std::int64_t total);

}  // namespace net
