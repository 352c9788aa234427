// Tests for a download over several connections against servers whose answers name more
// than one version of the file (mirrors with ETags of their own, a server that ignores
// If-Range, a file that changes on every request), and for the record that says which
// version and which bytes are held.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "download_util.h"
#include "https_server.h"
#include "net/parts/part_record.h"
#include "test_util.h"
#include "utils/text.h"

namespace {

using testserver::HttpsServer;
using testserver::RangeFile;
using testserver::Request;
using testutil::Fetch;
using testutil::Has;
using testutil::Outcome;
using testutil::Several;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr size_t kSize = 4 * kMiB;
constexpr std::int64_t kRate = 4 * kMiB;

// Copies of one file that differ only in their validators, behind one address: each answer
// is whole and byte for byte the same, so the download completes with few requests.
TEST(DownloadVersionsTest, CopiesThatDifferOnlyInTheirValidators) {
  testutil::NoProxyEnv env;
  const std::string body = testutil::RandomBytes(kSize, 21);
  struct Case {
    const char* name;
    std::vector<std::string> etags;
    std::string last_modified;
    bool copies_differ;  // the log says so, and fewer connections go on
  } cases[] = {
      // Two nginx mirrors whose copies have other mtimes, behind a round robin.
      {"two mirrors", {"\"677f1f00-400000\"", "\"67a4ff80-400000\""}, "", true},
      // An ETag sent without its quotes beside a date: compared as it came, never as a date.
      {"an unquoted ETag", {"abc123"}, "Wed, 21 Oct 2015 07:28:00 GMT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    RangeFile file;
    file.body = body;
    file.etags = c.etags;
    file.last_modified = c.last_modified;
    file.rate = kRate;
    server.AddRangeFile("/file", file);
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    Outcome o = Fetch(server.Url("/file"), target, Several(server));
    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_TRUE(testutil::ReadFile(target) == body);
    EXPECT_FALSE(Has(o.log, "[WARN]")) << o.log;
    EXPECT_TRUE(Has(o.log, "[INFO] Downloading over ")) << o.log;
    EXPECT_EQ(Has(o.log, "[INFO] The server's copies differ; going on with "), c.copies_differ)
        << o.log;
    EXPECT_LE(server.Hits("/file"), 12);
    // Every part was asked of the version the first answer named, as it named it.
    for (const Request& r : server.Requests("/file")) {
      if (!r.Header("Range").empty()) {
        EXPECT_EQ(r.Header("If-Range"), c.etags[0]);
      }
    }
  }
}

// A partial file and its record as an earlier run left them, of the first held bytes of
// body under validator "v1".
void LeavePartial(const std::string& target, const std::string& url, const std::string& body,
                  std::int64_t held, bool ranges) {
  testutil::WriteFile(target + ".part", body.substr(0, static_cast<size_t>(held)));
  std::optional<std::vector<net::Span>> spans;
  if (ranges) {
    spans = std::vector<net::Span>{{0, held}};
  }
  net::PartRecord record{url, "\"v1\"", static_cast<std::int64_t>(body.size()), spans};
  testutil::WriteFile(target + ".part.info", net::FormatPartRecord(record));
}

// The server now has another version of the same length, and answers a range with it
// whatever If-Range says: the bytes held are dropped and the new version fetched whole,
// never mixed with them.
TEST(DownloadVersionsTest, ResumeFromAServerThatIgnoresIfRange) {
  testutil::NoProxyEnv env;
  const std::string old_body = testutil::RandomBytes(kSize, 22);
  const std::string new_body = testutil::RandomBytes(kSize, 23);
  for (const bool ranges : {false, true}) {
    SCOPED_TRACE(ranges ? "a record of ranges" : "a record of one connection");
    HttpsServer server;
    RangeFile file;
    file.body = new_body;
    file.etag = "\"v2\"";
    file.answer = RangeFile::Answer::kIgnoreIfRange;
    server.AddRangeFile("/file", file);
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    LeavePartial(target, server.Url("/file"), old_body, kSize - kSize / 10, ranges);
    Outcome o = Fetch(server.Url("/file"), target, Several(server));
    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_TRUE(testutil::ReadFile(target) == new_body);
    EXPECT_TRUE(Has(o.log, "the file changed on the server; trying again in 1 s (attempt 2 of 5)"))
        << o.log;
    const std::vector<Request> asked = server.Requests("/file");
    ASSERT_GE(asked.size(), 2U);
    EXPECT_EQ(asked[0].Header("If-Range"), "\"v1\"");
    // The next attempt asks for the new version from its start.
    EXPECT_EQ(asked[1].Header("Range"), "");
  }
}

// A server whose ETag changes on every request: each answer that is not the first is of
// another version. Cut part way every time, each resume finds a new version, and the
// download gives up after its attempts with requests bounded; whole, the first answer
// brings the file on its own.
TEST(DownloadVersionsTest, FileThatChangesOnEveryRequest) {
  testutil::NoProxyEnv env;
  const std::string body = testutil::RandomBytes(kSize, 24);
  std::vector<std::string> etags;
  etags.reserve(64);
  for (int i = 0; i < 64; ++i) {
    etags.push_back("\"r" + std::to_string(i) + "\"");
  }
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut every time" : "whole");
    HttpsServer server;
    RangeFile file;
    file.body = body;
    file.etags = etags;
    if (cut) {
      file.cut_at = kSize / 2;
    }
    server.AddRangeFile("/file", file);
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    Outcome o = Fetch(server.Url("/file"), target, Several(server));
    // Each attempt asks the file once, over three more connections, and once more after a
    // cut.
    EXPECT_LE(server.Hits("/file"), cut ? 5 * 5 : 4) << o.log;
    if (!cut) {
      ASSERT_FALSE(o.error) << o.error.text();
      EXPECT_TRUE(testutil::ReadFile(target) == body);
      continue;
    }
    EXPECT_EQ(o.error.text(),
              "failed to download file: the file kept changing on the server (5 attempts)");
    EXPECT_TRUE(Has(o.log, "(attempt 5 of 5)")) << o.log;
    // What the last attempt held stays, of the version its first answer named: the answer
    // to the last request for the rest of the file.
    const std::vector<Request> asked = server.Requests("/file");
    size_t last = 0;
    for (size_t i = 0; i < asked.size(); ++i) {
      if (asked[i].Header("Range").ends_with('-')) {
        last = i;
      }
    }
    utils::Result<net::PartRecord> record = net::ReadPartRecord(target + ".part.info");
    ASSERT_FALSE(record.error) << record.error.text();
    EXPECT_EQ(record.value.validator, etags[last]);
  }
}

// The record says which header its validator came in; earlier versions wrote either as
// "validator", an ETag in its quotes.
TEST(DownloadVersionsTest, RecordNamesTheValidatorsHeader) {
  struct Kind {
    const char* line;
    std::string validator;
    bool dated;
  } kinds[] = {
      {"etag abc123", "abc123", false},
      {"last-modified Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT", true},
      {"validator \"v1\"", "\"v1\"", false},
      {"validator Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT", true},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.line);
    utils::Result<net::PartRecord> parsed =
        net::ParsePartRecord(std::string("url x\n") + k.line + "\nlength 1\n");
    ASSERT_FALSE(parsed.error) << parsed.error.text();
    EXPECT_EQ(parsed.value.validator, k.validator);
    EXPECT_EQ(parsed.value.dated, k.dated);
    // Written back under the same header.
    EXPECT_EQ(net::FormatPartRecord(parsed.value).find(k.dated ? "\nlast-modified " : "\netag "),
              std::string("url x").size());
  }
  EXPECT_TRUE(net::ParsePartRecord("url x\netag y\nlast-modified z\nlength 1\n").error);
}

// What the partial file's syncs saw: the record on disk when the partial file was first
// synced, and whether it was.
std::string part_path;
std::string record_path;
bool part_synced = false;
std::string record_at_first_sync;

int WatchedSync(int fd) {
  struct stat by_fd {};
  struct stat by_name {};
  if (!part_synced && ::fstat(fd, &by_fd) == 0 && ::stat(part_path.c_str(), &by_name) == 0 &&
      by_fd.st_ino == by_name.st_ino) {
    part_synced = true;
    record_at_first_sync = testutil::ReadFile(record_path);
  }
  return ::fsync(fd);
}

// An earlier run over one connection left the first bytes and a record of them. Carried on
// over several connections, the record becomes one of ranges, which vouches for those bytes
// in its own words: they reach the disk before it is written.
TEST(DownloadVersionsTest, OldRecordBecomesRangesAfterItsBytesAreSynced) {
  testutil::NoProxyEnv env;
  const std::string body = testutil::RandomBytes(kSize, 25);
  HttpsServer server;
  RangeFile file;
  file.body = body;
  file.etag = "\"v1\"";
  file.rate = kRate;
  server.AddRangeFile("/file", file);
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  LeavePartial(target, server.Url("/file"), body, kSize / 4, false);
  const std::string old_record = testutil::ReadFile(target + ".part.info");
  part_path = target + ".part";
  record_path = target + ".part.info";
  part_synced = false;
  net::HttpLimits limits;
  limits.sync_part = WatchedSync;
  Outcome o = Fetch(server.Url("/file"), target, Several(server), limits);
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_TRUE(testutil::ReadFile(target) == body);
  EXPECT_TRUE(Has(o.log, "[INFO] Downloading over ")) << o.log;
  ASSERT_TRUE(part_synced);
  EXPECT_EQ(record_at_first_sync, old_record);
}

}  // namespace
