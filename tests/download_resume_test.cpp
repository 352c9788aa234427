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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "download_file_util.h"
#include "download_util.h"
#include "https_server.h"
#include "net/download_internal.h"
#include "net/parts/part_record.h"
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
    EXPECT_EQ(asked.back().Header("Accept-Encoding"), "identity");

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

// A server that compresses the file (nginx with gzip_types wide enough) answers the first
// request, which asks for gzip, as nginx's gzip filter does: chunked, with no length, no
// Accept-Ranges, and its ETag made weak (nginx 1.7.3 and later: "strong ones are changed to
// weak", nginx.org/en/CHANGES), the Last-Modified kept. That answer is cut part way. The next
// request asks for the rest of the plain bytes, from the plain bytes held, in identity, with
// the date as If-Range (a weak ETag cannot vouch for single bytes), and the file is right.
TEST(DownloadResumeTest, CompressedBodyResumesFromThePlainBytesHeld) {
  testutil::NoProxyEnv env;
  const std::string body = RandomBytes(kResumeSize);
  const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
  HttpsServer server;
  std::vector<Request> asked;
  std::mutex mu;
  server.AddRoute("/file", [&](const Request& r, Connection& conn) {
    {
      std::lock_guard<std::mutex> lock(mu);
      asked.push_back(r);
    }
    const std::string range = r.Header("Range");
    if (range.empty()) {
      const std::string packed = testutil::Gzip(body);
      const std::string half = packed.substr(0, packed.size() / 2);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", half.size());
      conn.Send(
          "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"
          "ETag: W/\"v1\"\r\nLast-Modified: " +
          date + "\r\n\r\n" + size + half);
      conn.CloseAfter();
      return;
    }
    const size_t from = std::strtoull(range.c_str() + 6, nullptr, 10);
    conn.Respond(
        206, "Partial Content",
        {{"ETag", "\"v1\""},
         {"Last-Modified", date},
         {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                               "/" + std::to_string(body.size())}},
        std::string_view(body).substr(from));
  });
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  Outcome o = Fetch(server.Url("/file"), target, Trusting(server));
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_TRUE(testutil::ReadFile(target) == body);
  // Of a file of unknown size, the warning can say only how much is held.
  const size_t warning = o.log.find("[WARN] Download interrupted at ");
  ASSERT_NE(warning, std::string::npos) << o.log;
  const std::string at = o.log.substr(warning, o.log.find(" MB: ", warning) - warning);
  EXPECT_EQ(at.find(" of "), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("[INFO] Resuming download at "), std::string::npos) << o.log;
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_NE(asked[0].Header("Accept-Encoding").find("gzip"), std::string::npos);
  const std::string range = asked[1].Header("Range");
  ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
  const long long held = std::atoll(range.c_str() + 6);
  EXPECT_GT(held, 0);
  EXPECT_LT(held, static_cast<long long>(body.size()));
  EXPECT_EQ(asked[1].Header("Accept-Encoding"), "identity");
  EXPECT_EQ(asked[1].Header("If-Range"), date);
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
