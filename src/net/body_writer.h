// Writing a response body into the partial file, and putting the finished file in place.
#pragma once

#include <cstddef>
#include <string>

#include "net/transfer.h"
#include "utils/error.h"

namespace net {

// Opens the partial file for the body: mode 0666 before the umask, a leftover truncated.
// On failure t's outcome becomes kCreateFailed.
void CreatePart(Transfer* t);

// The client's write callback: appends the data to the partial file and updates the
// progress line. A redirect's body is dropped.
size_t OnBody(char* data, size_t size, size_t count, void* user);

// Closes the complete partial file and renames it onto path.
utils::Error PutInPlace(Transfer* t, const std::string& path);

}  // namespace net
