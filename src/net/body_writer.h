// Writing a response body into the partial file, and putting the finished file in place.
#pragma once

#include <cstddef>
#include <string>

#include "net/parts/part_record.h"
#include "net/http/transfer.h"
#include "utils/error.h"

namespace net {

// Opens the partial file for a body from the file's start: mode 0666 before the umask, a
// leftover truncated, and record written beside it before any byte of the body arrives.
// On failure t's outcome becomes kCreateFailed.
void CreatePart(Transfer* t, const PartRecord& record);

// Opens the partial file to add the rest of the body after its first t->resume_from bytes,
// or in the gaps between the ranges that its record holds. A partial file of another
// length than its first bytes makes t's outcome kRestart; one that cannot be opened,
// kCreateFailed.
void OpenPartToAppend(Transfer* t);

// The sink of a whole file's body (Transfer::take_body): appends the n bytes at data to the
// partial file and updates the progress line. A redirect's body is dropped.
size_t WriteBody(Transfer* t, char* data, size_t n);

// Makes the complete partial file durable, closes it, renames it onto path and drops its
// record. On failure nothing of the download is left, under either name.
utils::Error PutInPlace(Transfer* t, const std::string& path);

}  // namespace net
