// Tests for downloads: statuses, lengths, redirects, local failures and the progress line.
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
#include "net/parts/part_record.h"
#include "test_util.h"
#include "utils/progress.h"

namespace {

using testserver::Connection;
using testserver::HttpsServer;
using testserver::Request;
using testutil::Fetch;
using testutil::MaskCauses;
using testutil::Outcome;
using testutil::RandomBytes;
using testutil::Trusting;

// Sends a chunked body in pieces.
void SendChunked(Connection& conn, const std::string& body) {
  conn.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (size_t pos = 0; pos < body.size(); pos += 7000) {
    const std::string piece = body.substr(pos, 7000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    conn.Send(size + piece + "\r\n");
  }
  conn.Send("0\r\n\r\n");
}

TEST(DownloadTest, SuccessfulBodies) {
  testutil::NoProxyEnv env;
  const std::string body = RandomBytes(150000);
  HttpsServer server;
  server.AddFile("/sized", body);
  server.AddFile("/empty", "");
  server.AddRoute("/chunked", [&](const Request&, Connection& conn) { SendChunked(conn, body); });
  server.AddRoute("/gzip", [&](const Request& req, Connection& conn) {
    if (req.Header("Accept-Encoding").find("gzip") == std::string::npos) {
      conn.Respond(400, "No Gzip Asked", {}, "");
      return;
    }
    conn.Respond(200, "OK", {{"Content-Encoding", "gzip"}}, testutil::Gzip(body));
  });
  struct Case {
    const char* path;
    std::string content;
    std::string size_line;
  } cases[] = {
      {"/sized", body, "[INFO] Total size: 0.14 MB\n"},
      {"/chunked", body, "[WARN] Downloading file of unknown size\n"},
      {"/gzip", body, "[WARN] Downloading file of unknown size\n"},
      {"/empty", "", "[INFO] Total size: 0.00 MB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    Outcome o = Fetch(server.Url(c.path), target, Trusting(server));
    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_EQ(testutil::ReadFile(target), c.content);
    EXPECT_FALSE(testutil::Exists(target + ".part"));
    EXPECT_EQ(o.log, c.size_line + utils::Sprintf("[INFO] Successfully downloaded %.2f MB to %s\n",
                                                  static_cast<double>(c.content.size()) / 1048576,
                                                  target.c_str()));
    // The last report before the erase always shows everything that arrived.
    const std::string final_report =
        c.size_line[1] == 'W' ? utils::Sprintf("\rDownloaded: %.2f MB",
                                               static_cast<double>(c.content.size()) / 1048576)
                              : utils::progressReport(static_cast<std::int64_t>(c.content.size()),
                                                      static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(o.out.substr(o.out.rfind('\r', o.out.size() - 5)), final_report + "\r\033[K");
  }
}

TEST(DownloadTest, SmallFileShowsOneReportThenErases) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  server.AddFile("/small", std::string(3000, 'x'));
  testutil::TempDir dir;
  Outcome o = Fetch(server.Url("/small"), dir.Join("small"), Trusting(server));
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_EQ(o.out, "\rDownloaded: 0.00/0.00 MB (100.0%)\r\033[K");
}

TEST(DownloadTest, RejectedStatuses) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  server.AddRoute("/partial", [](const Request&, Connection& conn) {
    conn.Respond(206, "Partial Content", {{"Content-Range", "bytes 0-3/10"}}, "abcd");
  });
  server.AddRoute("/own-phrase", [](const Request&, Connection& conn) {
    conn.Respond(403, "Keep Out", {}, "no");
  });
  server.AddRoute("/no-location",
                  [](const Request&, Connection& conn) { conn.Respond(302, "Found", {}, ""); });
  struct Case {
    const char* path;
    const char* status;
  } cases[] = {
      {"/missing", "404 Not Found"},
      {"/partial", "206 Partial Content"},
      {"/own-phrase", "403 Keep Out"},
      {"/no-location", "302 Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    // What an earlier run left goes too: the file is not to be had from here any more.
    testutil::WriteFile(target + ".part", "abcd");
    testutil::WriteFile(target + ".part.info",
                        net::FormatPartRecord({server.Url(c.path), "\"v1\"", 10, {}}));
    Outcome o = Fetch(server.Url(c.path), target, Trusting(server));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error.text(), std::string("failed to download file: HTTP status ") + c.status);
    EXPECT_FALSE(testutil::Exists(target));
    EXPECT_FALSE(testutil::Exists(target + ".part"));
    EXPECT_FALSE(testutil::Exists(target + ".part.info"));
    EXPECT_EQ(o.log, "");
    EXPECT_EQ(o.out, "");
  }
}

TEST(DownloadTest, RedirectChains) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  // /hop/N redirects to /hop/N-1; /hop/0 is the file. Relative and absolute locations mix.
  for (int i = 1; i <= 10; ++i) {
    const std::string next = "/hop/" + std::to_string(i - 1);
    server.AddRedirect("/hop/" + std::to_string(i), i % 2 == 0 ? next : server.Url(next),
                       i % 3 == 0 ? 307 : 302);
  }
  server.AddFile("/hop/0", "arrived");
  testutil::TempDir dir;

  Outcome nine = Fetch(server.Url("/hop/9"), dir.Join("nine"), Trusting(server));
  ASSERT_FALSE(nine.error) << nine.error.text();
  EXPECT_EQ(testutil::ReadFile(dir.Join("nine")), "arrived");

  Outcome ten = Fetch(server.Url("/hop/10"), dir.Join("ten"), Trusting(server));
  ASSERT_TRUE(ten.error);
  EXPECT_EQ(ten.error.text(), "failed to make HTTP GET request: GET " + server.Url("/hop/0") +
                                  ": stopped after 10 redirects");
  EXPECT_FALSE(testutil::Exists(dir.Join("ten")));
  EXPECT_EQ(ten.log, "");
  EXPECT_EQ(server.Hits("/hop/0"), 1);
  // Each request of a chain names the client, as "nebrix-installer/VERSION libcurl/VERSION".
  const std::string agent = testutil::UserAgent();
  EXPECT_TRUE(agent.starts_with("nebrix-installer/") && agent.find(" libcurl/") != agent.npos);
  for (int i = 0; i <= 10; ++i) {
    const std::string path = "/hop/" + std::to_string(i);
    for (const Request& r : server.Requests(path)) EXPECT_EQ(r.Header("User-Agent"), agent) << path;
  }
}

// A body cut off on every attempt: after the last one, what arrived stays in the partial
// file, with the record of what it is the start of, for the next run to carry on from.
TEST(DownloadTest, BodyCutEveryTimeKeepsThePartialFile) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  server.AddRoute("/cut", [](const Request&, Connection& conn) {
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"v1\"\r\n\r\n" +
              std::string(500, 'a'));
    conn.CloseAfter();
  });
  testutil::TempDir dir;
  const std::string target = dir.Join("cut.bin");
  Outcome o = Fetch(server.Url("/cut"), target, Trusting(server));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error.text().rfind(
                "failed to copy file to target file: read " + server.Url("/cut") + ": ", 0),
            0U)
      << o.error.text();
  EXPECT_EQ(server.Hits("/cut"), 5);
  EXPECT_FALSE(testutil::Exists(target));
  EXPECT_EQ(testutil::ReadFile(target + ".part"), std::string(500, 'a'));
  EXPECT_EQ(testutil::ReadFile(target + ".part.info"),
            net::FormatPartRecord({server.Url("/cut"), "\"v1\"", 1000, {}}));
  // One warning before each of the four waits, 1, 2, 4 and 8 s; the server ignores the range
  // and sends the start again each time.
  std::string want = "[INFO] Total size: 0.00 MB\n";
  for (int next = 2, wait = 1; next <= 5; ++next, wait *= 2) {
    want += utils::Sprintf(
        "[WARN] Download interrupted at 0.00 of 0.00 MB: CAUSE; trying again in %d s "
        "(attempt %d of 5)\n[INFO] Total size: 0.00 MB\n",
        wait, next);
  }
  EXPECT_EQ(MaskCauses(o.log), want);
  // The last report shows what arrived, then the line is erased.
  EXPECT_EQ(o.out.substr(o.out.rfind("\rDownloaded")),
            "\rDownloaded: 0.00/0.00 MB (50.0%)\r\033[K");
}

TEST(DownloadTest, ReplacesExistingFileAndLeftoverPart) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  server.AddFile("/new", "new content");
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  testutil::WriteFile(target, std::string(5000, 'o'));
  testutil::WriteFile(target + ".part", std::string(7000, 'p'));
  Outcome o = Fetch(server.Url("/new"), target, Trusting(server));
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_EQ(testutil::ReadFile(target), "new content");
  EXPECT_FALSE(testutil::Exists(target + ".part"));
}

TEST(DownloadTest, LocalFailures) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  const std::string body = RandomBytes(200000);
  server.AddFile("/file", body);
  testutil::TempDir dir;

  // The target's directory does not exist.
  const std::string nowhere = dir.Join("missing/file.bin");
  Outcome create = Fetch(server.Url("/file"), nowhere, Trusting(server));
  ASSERT_TRUE(create.error);
  EXPECT_EQ(create.error.text(),
            "failed to create target file: open " + nowhere + ".part: No such file or directory");
  EXPECT_EQ(create.out, "");

  // Writing fails part-way: the file-size limit stands in for a full disk.
  const std::string target = dir.Join("big.bin");
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 65536;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Outcome write = Fetch(server.Url("/file"), target, Trusting(server));
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);
  ASSERT_TRUE(write.error);
  EXPECT_EQ(write.error.text(),
            "failed to copy file to target file: write " + target + ".part: File too large");
  EXPECT_FALSE(testutil::Exists(target));
  // A full disk keeps what was written, for a later run with room to carry on from.
  const std::string kept = testutil::ReadFile(target + ".part");
  EXPECT_EQ(kept, body.substr(0, kept.size()));
  EXPECT_TRUE(testutil::Exists(target + ".part.info"));
  EXPECT_EQ(write.out.substr(write.out.size() - 4), "\r\033[K");

  // The complete file cannot take the final name: nothing of it stays, under either name.
  const std::string taken = dir.Join("taken");
  std::filesystem::create_directory(taken);
  Outcome rename = Fetch(server.Url("/file"), taken, Trusting(server));
  ASSERT_TRUE(rename.error);
  EXPECT_EQ(rename.error.text(), "failed to copy file to target file: rename " + taken +
                                     ".part to " + taken + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_empty(taken));
  EXPECT_FALSE(testutil::Exists(taken + ".part"));
  EXPECT_FALSE(testutil::Exists(taken + ".part.info"));
  EXPECT_EQ(rename.log.find("Successfully"), std::string::npos);
}

}  // namespace
