// Tests for a download that carries on from what an earlier attempt or run left.
#include "net/download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "download_file_util.h"
#include "download_util.h"
#include "https_server.h"
#include "net/download_internal.h"
#include "net/part_record.h"
#include "test_util.h"
#include "utils/progress.h"

namespace {

using testserver::Connection;
using testserver::HttpsServer;
using testserver::Request;
using testutil::Fetch;
using testutil::kLastModified;
using testutil::kResumeSize;
using testutil::MaskCauses;
using testutil::Mb;
using testutil::Outcome;
using testutil::Percentages;
using testutil::RandomBytes;
using testutil::Served;
using testutil::Trusting;

// Fetches url (which ends at file_path on the server) while the server cuts the body at its
// half on every attempt, and checks what stays: the first half, and a record of what it is
// the start of. Returns how many requests reached file_path.
size_t CutAtHalf(HttpsServer& server, const std::string& file_path, testserver::RangeFile file,
                 const std::string& url, const std::string& target, const std::string& validator) {
  const std::string body = file.body;
  const bool dated = validator != file.etag;
  file.cut_at = body.size() / 2;
  server.AddRangeFile(file_path, std::move(file));
  Outcome o = Fetch(url, target, Trusting(server));
  EXPECT_TRUE(o.error);
  EXPECT_NE(o.error.text().find("failed to copy file to target file: read "), std::string::npos)
      << o.error.text();
  EXPECT_FALSE(testutil::Exists(target));
  EXPECT_EQ(testutil::ReadFile(target + ".part"), body.substr(0, body.size() / 2));
  EXPECT_EQ(
      testutil::ReadFile(target + ".part.info"),
      net::FormatPartRecord({url, validator, static_cast<std::int64_t>(body.size()), {}, dated}));
  return server.Requests(file_path).size();
}

TEST(DownloadResumeTest, CarriesOnAfterACut) {
  testutil::NoProxyEnv env;
  const std::string body = RandomBytes(kResumeSize);
  struct Case {
    const char* name;
    std::string etag;
    std::string last_modified;
    bool redirect;         // asked for at an address that redirects to the file
    std::string if_range;  // the validator the second run sends
  } cases[] = {
      {"strong ETag", "\"v1\"", kLastModified, false, "\"v1\""},
      {"Last-Modified only", "", kLastModified, false, kLastModified},
      {"weak ETag and Last-Modified", "W/\"v1\"", kLastModified, false, kLastModified},
      {"through a redirect", "\"v1\"", "", true, "\"v1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    server.AddRedirect("/start", "/file");
    const std::string url = server.Url(c.redirect ? "/start" : "/file");
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    testserver::RangeFile file = Served(body, c.etag, c.last_modified);
    const size_t before = CutAtHalf(server, "/file", file, url, target, c.if_range);

    file.pace = std::chrono::milliseconds(120);
    server.AddRangeFile("/file", file);
    Outcome o = Fetch(url, target, Trusting(server));
    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_TRUE(testutil::ReadFile(target) == body);
    EXPECT_FALSE(testutil::Exists(target + ".part"));
    EXPECT_FALSE(testutil::Exists(target + ".part.info"));

    const std::vector<Request> asked = server.Requests("/file");
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back().Header("Range"), "bytes=" + std::to_string(kResumeSize / 2) + "-");
    EXPECT_EQ(asked.back().Header("If-Range"), c.if_range);
    EXPECT_EQ(asked.back().Header("Accept-Encoding"), "");

    EXPECT_EQ(o.log, "[INFO] Total size: " + Mb(kResumeSize) + " MB\n" +
                         "[INFO] Resuming download at " + Mb(kResumeSize / 2) + " MB of " +
                         Mb(kResumeSize) + " MB\n" + "[INFO] Successfully downloaded " +
                         Mb(kResumeSize) + " MB to " + target + "\n");
    // The line counts from what was held: no report below half, and the last one complete.
    const std::vector<double> shown = Percentages(o.out);
    ASSERT_GE(shown.size(), 2U) << o.out;
    EXPECT_GE(shown.front(), 50.0);
    EXPECT_LT(shown.front(), 100.0);
    EXPECT_EQ(shown.back(), 100.0);
  }
}

TEST(DownloadResumeTest, StartsOverWhenTheRestCannotBeHad) {
  using Answer = testserver::RangeFile::Answer;
  testutil::NoProxyEnv env;
  const std::string body = RandomBytes(kResumeSize);
  const std::string changed = RandomBytes(kResumeSize, 9);
  struct Case {
    const char* name;
    std::string etag;  // of the first run's file
    Answer answer;     // to the second run's range
    bool file_changed;
    bool range_asked;
    bool second_request;  // a new request without a range follows the answer
  } cases[] = {
      {"range ignored", "\"v1\"", Answer::kIgnoreRange, false, true, false},
      {"file changed", "\"v1\"", Answer::kHonour, true, true, false},
      {"range not satisfiable", "\"v1\"", Answer::kUnsatisfiable, false, true, true},
      {"range from another byte", "\"v1\"", Answer::kWrongStart, false, true, true},
      {"range of another total", "\"v1\"", Answer::kWrongTotal, false, true, true},
      {"no validator", "", Answer::kHonour, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    const std::string url = server.Url("/file");
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    const size_t before = CutAtHalf(server, "/file", Served(body, c.etag), url, target, c.etag);

    const std::string& now = c.file_changed ? changed : body;
    server.AddRangeFile("/file", Served(now, c.file_changed ? "\"v2\"" : c.etag, "", c.answer));
    Outcome o = Fetch(url, target, Trusting(server));
    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_TRUE(testutil::ReadFile(target) == now);
    EXPECT_FALSE(testutil::Exists(target + ".part"));
    EXPECT_FALSE(testutil::Exists(target + ".part.info"));
    EXPECT_EQ(o.log, "[INFO] Total size: " + Mb(kResumeSize) + " MB\n" +
                         "[INFO] Successfully downloaded " + Mb(kResumeSize) + " MB to " + target +
                         "\n");
    EXPECT_EQ(Percentages(o.out).front(), 100.0);

    const std::vector<Request> asked = server.Requests("/file");
    ASSERT_EQ(asked.size(), before + (c.second_request ? 2 : 1));
    EXPECT_EQ(asked[before].Header("Range").empty(), !c.range_asked);
    if (c.second_request) {
      EXPECT_EQ(asked.back().Header("Range"), "");
      EXPECT_EQ(asked.back().Header("If-Range"), "");
    }
  }
}

// A compressed body is unpacked on the way in: its bytes are no range of the file, so what
// a cut left of it is fetched again from the start.
TEST(DownloadResumeTest, UnpackedBodyIsNotResumed) {
  testutil::NoProxyEnv env;
  const std::string body = RandomBytes(kResumeSize);
  HttpsServer server;
  server.AddRoute("/file", [&](const Request&, Connection& conn) {
    const std::string packed = testutil::Gzip(body);
    conn.Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nETag: \"v1\"\r\nContent-Length: " +
              std::to_string(packed.size()) + "\r\n\r\n" + packed.substr(0, packed.size() / 2));
    conn.CloseAfter();
  });
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  Outcome cut = Fetch(server.Url("/file"), target, Trusting(server));
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(testutil::ReadFile(target + ".part.info"),
            net::FormatPartRecord({server.Url("/file"), "\"v1\"", -1, {}}));
  // Of a file of unknown size, the warnings can say only how much is held.
  const std::string warning = "[WARN] Download interrupted at ";
  const size_t at = cut.log.find(warning);
  ASSERT_NE(at, std::string::npos) << cut.log;
  const size_t from = at + warning.size();
  const std::string held = cut.log.substr(from, cut.log.find(" MB: ", from) - from);
  EXPECT_TRUE(held.size() >= 4 && held[held.size() - 3] == '.' &&
              held.find_first_not_of("0123456789.") == std::string::npos)
      << cut.log;
  EXPECT_EQ(server.RangedHits("/file"), 0);

  server.AddRangeFile("/file", Served(body, "\"v1\""));
  Outcome o = Fetch(server.Url("/file"), target, Trusting(server));
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_TRUE(testutil::ReadFile(target) == body);
  EXPECT_EQ(server.RangedHits("/file"), 0);
  EXPECT_EQ(o.log.find("Resuming"), std::string::npos);
}

// Only a whole record counts: one cut short while it was written, or changed by hand, is
// taken for none, and the file is fetched from its start.
TEST(DownloadResumeTest, PartRecordText) {
  const net::PartRecord record{"https://example.com/a.ova", "\"v1\"", 1234, {}};
  const std::string text = net::FormatPartRecord(record);
  utils::Result<net::PartRecord> back = net::ParsePartRecord(text);
  ASSERT_FALSE(back.error) << back.error.text();
  EXPECT_EQ(back.value.url, record.url);
  EXPECT_EQ(back.value.validator, record.validator);
  EXPECT_EQ(back.value.length, record.length);

  const char* broken[] = {
      "",
      "url https://example.com/a.ova\nvalidator \"v1\"\nlength 12",  // cut in the last line
      "url https://example.com/a.ova\nvalidator \"v1\"\n",           // a line missing
      "url x\nvalidator y\nlength 1\nlength 2\n",                    // a line twice
      "url x\nvalidator y\nlength 1x\n",
      "url x\nvalidator y\nlength -2\n",
      "url x\nvalidator y\nsize 1\n",
  };
  for (const char* text : broken) {
    EXPECT_TRUE(net::ParsePartRecord(text).error) << text;
  }
}

}  // namespace
