// Tests for what a download makes of an answer's headers: continue the bytes held, start
// over, with which validator, over one connection or several. The header blocks are written
// as servers send them (RFC 9110: Content-Range "bytes first-last/complete" in 14.4, an ETag
// quoted and perhaps weak "W/" in 8.8.3, If-Range honoured only on a strong match in 13.1.5;
// nginx and Apache send an ETag made from the file's mtime and size beside Last-Modified).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/decide.h"
#include "net/http/response.h"

namespace {

using net::FirstAnswer;
using net::PartAnswer;
using net::PartRecord;
using net::ResponseHead;

constexpr std::int64_t kLength = 4000;
const char* const kUrl = "https://mirror.example/nebrix.ova";

// The header block as the client hands it over, line by line.
ResponseHead Read(const std::vector<std::string>& lines) {
  ResponseHead head;
  for (const std::string& line : lines) {
    net::ReadHeaderLine(line + "\r\n", &head);
  }
  net::ReadHeaderLine("\r\n", &head);
  return head;
}

Settings Several() {
  Settings settings;
  settings.SeveralConnectionsFrom = 2000;
  return settings;
}

PartRecord Held(const std::string& validator, bool dated = false) {
  return PartRecord{kUrl, validator, kLength, std::nullopt, dated};
}

TEST(AnswerDecisionTest, ReadsTheHeadersThatMatter) {
  const ResponseHead h2 =
      Read({"HTTP/2 206", "etag: \"v1\"", "CONTENT-RANGE:  bytes 0-9/4000 ", "accept-ranges: Bytes",
            "Content-Encoding: GZIP", "Retry-After: 5", "Content-Length: 10", "location: /x"});
  EXPECT_EQ(h2.code, 206);
  EXPECT_EQ(h2.status_text, "206 Partial Content");  // HTTP/2 sends no phrase
  EXPECT_EQ(h2.etag, "\"v1\"");
  EXPECT_EQ(h2.content_range, "bytes 0-9/4000");
  EXPECT_EQ(h2.accept_ranges, "bytes");
  EXPECT_EQ(h2.encoding, "gzip");
  EXPECT_EQ(h2.retry_after, "5");
  EXPECT_EQ(h2.length, 10);
  EXPECT_TRUE(h2.has_location);

  // A redirect's headers say nothing of the answer that follows it.
  const ResponseHead after = Read({"HTTP/1.1 302 Found", "Location: /b", "ETag: \"old\"",
                                   "HTTP/1.1 200 Very OK", "Content-Length: x"});
  EXPECT_EQ(after.status_text, "200 Very OK");
  EXPECT_EQ(after.etag, "");
  EXPECT_FALSE(after.has_location);
  EXPECT_EQ(after.length, -1);
}

TEST(AnswerDecisionTest, FirstAnswer) {
  using Action = FirstAnswer::Action;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool ranged;  // asked from byte 1000 of the record's file
    PartRecord record;
    Action action;
    bool several = false;
    bool changed = false;
    std::string validator{};  // kFromStart: the new record's
    bool dated = false;
  };
  const PartRecord v1 = Held("\"v1\"");
  PartRecord held_parts = Held("\"v1\"");
  held_parts.held = std::vector<net::Span>{{0, 1000}};
  held_parts.length = 1500;  // below the size for several: a record of ranges goes on so
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string partial = "HTTP/1.1 206 Partial Content";
  const std::string rest = "Content-Range: bytes 1000-3999/4000";
  const Case cases[] = {
      {"a whole file with a strong ETag and ranges",
       {ok, "ETag: \"v1\"", "Accept-Ranges: bytes", "Content-Length: 4000"},
       false,
       {},
       Action::kFromStart,
       true,
       false,
       "\"v1\""},
      {"a weak ETag gives way to the date",
       {ok, "ETag: W/\"v1\"", "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT",
        "Accept-Ranges: bytes", "Content-Length: 4000"},
       false,
       {},
       Action::kFromStart,
       true,
       false,
       "Tue, 01 Dec 2026 10:00:00 GMT",
       true},
      {"an unquoted ETag beside a date is the ETag",
       {ok, "ETag: abc123", "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT", "Accept-Ranges: bytes",
        "Content-Length: 4000"},
       false,
       {},
       Action::kFromStart,
       true,
       false,
       "abc123"},
      {"no Accept-Ranges: one connection",
       {ok, "ETag: \"v1\"", "Content-Length: 4000"},
       false,
       {},
       Action::kFromStart,
       false,
       false,
       "\"v1\""},
      {"no validator: one connection",
       {ok, "Accept-Ranges: bytes", "Content-Length: 4000"},
       false,
       {},
       Action::kFromStart},
      {"too small for several",
       {ok, "ETag: \"v1\"", "Accept-Ranges: bytes", "Content-Length: 1999"},
       false,
       {},
       Action::kFromStart,
       false,
       false,
       "\"v1\""},
      {"encoded: length unknown, one connection",
       {ok, "ETag: \"v1\"", "Accept-Ranges: bytes", "Content-Encoding: gzip",
        "Content-Length: 4000"},
       false,
       {},
       Action::kFromStart,
       false,
       false,
       "\"v1\""},
      {"the rest of the same version continues",
       {partial, "ETag: \"v1\"", rest},
       true,
       v1,
       Action::kContinue,
       true},
      {"a record of ranges continues over several whatever the size",
       {partial, "ETag: \"v1\"", "Content-Range: bytes 1000-1499/1500"},
       true,
       held_parts,
       Action::kContinue,
       true},
      {"If-Range ignored: the rest of another version",
       {partial, "ETag: \"v2\"", rest},
       true,
       v1,
       Action::kChanged},
      {"If-Range ignored: the rest with no validator at all",
       {partial, rest},
       true,
       v1,
       Action::kChanged},
      {"a dated record compares the date, not a new ETag",
       {partial, "ETag: \"new\"", "Last-Modified: Mon, 30 Nov 2026 09:00:00 GMT", rest},
       true,
       Held("Mon, 30 Nov 2026 09:00:00 GMT", true),
       Action::kContinue,
       true},
      {"a shorter range continues, the rest asked as parts",
       {partial, "ETag: \"v1\"", "Content-Range: bytes 1000-1999/4000"},
       true,
       v1,
       Action::kContinue,
       true},
      {"a range without its total, of a length known",
       {partial, "ETag: \"v1\"", "Content-Range: bytes 1000-3999/*"},
       true,
       v1,
       Action::kContinue,
       true},
      {"a range from another byte",
       {partial, "ETag: \"v1\"", "Content-Range: bytes 0-3999/4000"},
       true,
       v1,
       Action::kRestart},
      {"a range of another length",
       {partial, "ETag: \"v1\"", "Content-Range: bytes 1000-4999/5000"},
       true,
       v1,
       Action::kRestart},
      {"an encoded range",
       {partial, "ETag: \"v1\"", rest, "Content-Encoding: gzip"},
       true,
       v1,
       Action::kRestart},
      {"the range is past the end",
       {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */4000"},
       true,
       v1,
       Action::kRestart},
      {"If-Range failed: the whole new version",
       {ok, "ETag: \"v2\"", "Accept-Ranges: bytes", "Content-Length: 4000"},
       true,
       v1,
       Action::kFromStart,
       true,
       true,
       "\"v2\""},
      {"the range ignored: the whole same version",
       {ok, "ETag: \"v1\"", "Content-Length: 4000"},
       true,
       v1,
       Action::kFromStart,
       false,
       false,
       "\"v1\""},
      {"a redirect",
       {"HTTP/1.1 302 Found", "Location: https://cdn.example/f"},
       true,
       v1,
       Action::kRedirect},
      {"a redirect that leads nowhere", {"HTTP/1.1 302 Found"}, false, {}, Action::kRejected},
      {"a busy server",
       {"HTTP/1.1 503 Service Unavailable", "Retry-After: 5"},
       true,
       v1,
       Action::kRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const net::Asked asked{kUrl, c.ranged, c.ranged ? 1000 : 0, c.record};
    const FirstAnswer got = net::DecideFirstAnswer(Read(c.lines), asked, Several());
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.several, c.several);
    EXPECT_EQ(got.changed, c.changed);
    if (c.action == Action::kFromStart) {
      EXPECT_EQ(got.record.url, kUrl);
      EXPECT_EQ(got.record.validator, c.validator);
      EXPECT_EQ(got.record.dated, c.dated);
      EXPECT_EQ(got.record.held.has_value(), c.several);
    }
  }
}

TEST(AnswerDecisionTest, AnswerToAPart) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    PartAnswer answer;
  };
  const std::string part = "Content-Range: bytes 2000-2999/4000";
  const Case cases[] = {
      {"the part asked, same version", {"HTTP/2 206", "etag: \"v1\"", part}, PartAnswer::kBody},
      {"another copy's ETag", {"HTTP/2 206", "etag: \"v2\"", part}, PartAnswer::kDiffer},
      {"no validator", {"HTTP/2 206", part}, PartAnswer::kDiffer},
      {"the whole file of another copy", {"HTTP/1.1 200 OK", "ETag: \"v2\""}, PartAnswer::kDiffer},
      {"the whole file instead of the part",
       {"HTTP/1.1 200 OK", "ETag: \"v1\""},
       PartAnswer::kFewer},
      {"another part",
       {"HTTP/2 206", "etag: \"v1\"", "Content-Range: bytes 2000-3999/4000"},
       PartAnswer::kFewer},
      {"an encoded part",
       {"HTTP/2 206", "etag: \"v1\"", part, "content-encoding: br"},
       PartAnswer::kFewer},
      {"too many connections", {"HTTP/1.1 429 Too Many Requests"}, PartAnswer::kFewer},
      {"refused", {"HTTP/1.1 503 Service Unavailable", "ETag: \"v2\""}, PartAnswer::kFewer},
      {"less than the part asked",
       {"HTTP/2 206", "etag: \"v1\"", "Content-Range: bytes 2000-2499/4000"},
       PartAnswer::kBody},
      {"no total",
       {"HTTP/2 206", "etag: \"v1\"", "Content-Range: bytes 2000-2999/*"},
       PartAnswer::kBody},
      {"a part from another byte",
       {"HTTP/2 206", "etag: \"v1\"", "Content-Range: bytes 2001-2999/4000"},
       PartAnswer::kFewer},
      {"a redirect", {"HTTP/1.1 302 Found", "Location: /signed?t=2"}, PartAnswer::kRedirect},
      {"a signed address refused", {"HTTP/1.1 403 Forbidden"}, PartAnswer::kGone},
      {"a signed address expired", {"HTTP/2 410"}, PartAnswer::kGone},
      {"an address that needs credentials", {"HTTP/1.1 401 Unauthorized"}, PartAnswer::kGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(net::DecidePartAnswer(Read(c.lines), Held("\"v1\""), {2000, 3000}), c.answer);
  }
}

}  // namespace
