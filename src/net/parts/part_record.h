// The record kept beside a partial download: what file the bytes of "<path>.part" belong to,
// and which of them are held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/parts/range_plan.h"
#include "utils/error.h"

namespace net {

// What a partial file is part of, as the response that began it described the file.
struct PartRecord {
  std::string url;           // the address asked for, before any redirect
  std::string validator;     // the strong ETag, else the Last-Modified; "" when neither came
  std::int64_t length = -1;  // the whole file's length; -1 when it was not known
  // The byte ranges of the partial file that are held, for a download over several
  // connections; none for one over a single connection, whose partial file is held whole
  // as the start of the file.
  std::optional<std::vector<Span>> held;
  // True when the validator is the Last-Modified date, false when it is the ETag: an answer
  // is of the same version only when it carries the same header with the same value.
  bool dated = false;
};

// Where the body of a download to path is written until it is complete.
std::string PartPath(const std::string& path);
// Where the record of that partial file is kept.
std::string RecordPath(const std::string& path);

// The record as it is stored, and back. Parsing fails on anything but a whole record, so a
// write that was cut short never passes for one.
std::string FormatPartRecord(const PartRecord& record);
utils::Result<PartRecord> ParsePartRecord(const std::string& text);

// Reads the record at record_path; an error when it is missing or not a whole record.
utils::Result<PartRecord> ReadPartRecord(const std::string& record_path);
// Replaces the record at record_path with record.
utils::Error WritePartRecord(const std::string& record_path, const PartRecord& record);
// The same, such that a crash at any moment leaves either the old record or the new one:
// written beside it, synced and renamed onto it.
utils::Error ReplacePartRecord(const std::string& record_path, const PartRecord& record);

// Where a new download of url may carry on in a partial file of part_size bytes that
// record describes: the first byte not held, to ask the rest from; -1 when it must start
// over. A file held from its start may be of a length not known (it came compressed).
std::int64_t ResumeOffset(const PartRecord& record, const std::string& url, std::int64_t part_size);

// How many bytes of the file a partial file of part_size bytes that record describes holds.
std::int64_t HeldBytes(const PartRecord& record, std::int64_t part_size);

// Removes the partial file of a download and its record; either may be missing.
void RemovePartial(const std::string& path);

// Removes a downloaded file found faulty, with whatever is left of a partial download of it,
// so that the next run fetches it anew. The error holds the cause only; a file that is
// already gone is no error.
utils::Error RemoveDownload(const std::string& path);

}  // namespace net
