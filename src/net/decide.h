// What a download does with an answer: continue the bytes held, start over, with which
// validator, over one connection or several. Pure functions of the answer's described
// headers, the record of what is held and the settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/parts/part_record.h"
#include "net/parts/range_plan.h"
#include "net/http/response_head.h"
#include "settings.h"

namespace net {

// True when the answer comes in a content coding other than identity.
bool ResponseEncoded(const ResponseHead& head);

// What identifies the version of the file that the answer carries, for a later If-Range: a
// strong ETag, else the Last-Modified date; "" for neither. A weak ETag cannot vouch for
// single bytes.
std::string ResponseValidator(const ResponseHead& head);

// True when the answer carries the version of the file that record names: the same header
// as the record's validator (ETag, or Last-Modified), with the same value byte for byte.
bool SameVersion(const ResponseHead& head, const PartRecord& record);

// A Content-Range value "bytes first-last/total", read; total is -1 for "*", a length the
// server did not state.
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = -1;
};
std::optional<ContentRange> ReadContentRange(std::string_view value);

// One past the last byte that a 206 answer carries, when it carries bytes of the file of
// length bytes (-1 when not known yet) from byte first on, as they are: no content coding,
// and "bytes first-last/total" with total the length, or "*" once the length is known. The
// answer may end before the end asked (a server may cap what one answer carries). -1 when
// the answer is none of these.
std::int64_t PartEnd(const ResponseHead& head, std::int64_t first, std::int64_t length);

// True when an answer (200 or 206) for a file of length bytes lets the download go on over
// several connections.
bool SeveralConnectionsFit(const ResponseHead& head, std::int64_t length, const Settings& settings);

// What the first request of an attempt asked: the file at url, and when ranged, the rest
// from byte resume_from of the file that record names.
struct Asked {
  std::string url;
  bool ranged = false;
  std::int64_t resume_from = 0;
  PartRecord record;
};

// What the final answer to the first request of an attempt leads to.
struct FirstAnswer {
  enum class Action {
    kRedirect,   // follow the Location
    kRejected,   // a status that brings no file
    kRestart,    // the range cannot continue the bytes held: fetch the file from its start
    kChanged,    // the range is of another version than the bytes held
    kContinue,   // a 206 that continues the bytes held
    kFromStart,  // a 200: the whole file, from its first byte
  } action = Action::kRejected;
  bool several = false;  // kContinue, kFromStart: over several connections
  // kContinue: the file's length, and one past the last byte the answer carries (before the
  // length when the server sent less than asked).
  std::int64_t length = -1;
  std::int64_t end = -1;
  // kFromStart: the answer to a range is another version than the bytes held, which go.
  bool changed = false;
  // kFromStart: the record of the file that the answer begins (its held ranges empty, not
  // absent, when it goes over several connections).
  PartRecord record;
};

// Decides on the final answer (code 200 or more) to the first request of an attempt.
FirstAnswer DecideFirstAnswer(const ResponseHead& head, const Asked& asked,
                              const Settings& settings);

// What the answer to a part asked on another connection leads to: kBody, its bytes are the
// part's; kDiffer, it is of another version than the one fetched (another copy of the file,
// or the file changed); kFewer, the server will not give the part on this connection;
// kRedirect, follow the Location; kGone, a refusal that an address a redirect led to gives
// once it is no longer valid (a signed address past its time: 401, 403, 404 or 410).
enum class PartAnswer { kBody, kDiffer, kFewer, kRedirect, kGone };

// Decides on the final answer to span of the file that record names.
PartAnswer DecidePartAnswer(const ResponseHead& head, const PartRecord& record, Span asked);

}  // namespace net
