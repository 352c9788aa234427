// Tests for downloads: statuses, lengths, redirects, faults, proxies and the progress line.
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

// The log with the cause in each warning written as CAUSE: the client's own texts for a cut
// differ between its versions and TLS libraries.
std::string MaskCauses(std::string log) {
  for (size_t at = log.find("[WARN] Download interrupted at "); at != std::string::npos;
       at = log.find("[WARN] Download interrupted at ", at + 1)) {
    const size_t from = log.find(" MB: ", at) + 5;
    const size_t to = log.find("; trying again in ", from);
    log.replace(from, to - from, "CAUSE");
  }
  return log;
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

// A TCP socket kept out of the programs the tests start, optionally not blocking.
int TcpSocket(bool nonblocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    throw std::runtime_error("cannot make a socket");
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (nonblocking) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return fd;
}

// A listening socket whose queue is full, so that further connection attempts hang.
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = TcpSocket(false);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 0) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      int c = TcpSocket(true);
      // Still in progress or not: either way the attempt takes a place in the queue.
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~FullBacklog() {
    for (int c : fillers_) {
      ::close(c);
    }
    ::close(fd_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A host name that no resolver accepts: its first label is longer than 63 bytes, so the
// lookup fails before any query leaves the machine.
std::string Unresolvable() { return std::string(70, 'x') + ".invalid"; }

// Failures before any answer. A name that does not resolve, a refused connection and a
// certificate that does not verify fail a first attempt at once; a connection or handshake that
// times out is tried again, and the last attempt's error is the one returned.
TEST(DownloadTest, ConnectionFailures) {
  testutil::NoProxyEnv env;
  auto stranger_authority = testserver::TestAuthority::Create();
  HttpsServer stranger(HttpsServer::Options{true, stranger_authority.get()});
  stranger.AddFile("/file", "secret");
  HttpsServer trusted;  // its authority is the one the download trusts
  // Takes the connection and never answers the TLS greeting.
  HttpsServer silent(HttpsServer::Options{false, nullptr});
  int closed_port = 0;
  {
    HttpsServer gone;
    closed_port = gone.port();
  }
  FullBacklog full;

  const net::HttpLimits short_limits{std::chrono::milliseconds(400),
                                     std::chrono::milliseconds(400)};
  struct Case {
    const char* name;
    std::string url;
    std::string cause;  // a part of the client's cause text
    bool tried_again;
  } cases[] = {
      {"unknown authority", stranger.Url("/file"), "certificate", false},
      {"refused", "https://127.0.0.1:" + std::to_string(closed_port) + "/file", "connect", false},
      {"unresolvable", "https://" + Unresolvable() + "/file", "resolve", false},
      {"silent server", "https://127.0.0.1:" + std::to_string(silent.port()) + "/file",
       "TLS handshake not finished within 400 ms", true},
      {"no connection", "https://127.0.0.1:" + std::to_string(full.port()) + "/file",
       "no connection within 400 ms", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");
    Settings settings = Trusting(trusted);
    Outcome o = Fetch(c.url, target, settings, short_limits);
    ASSERT_TRUE(o.error);
    const std::string prefix = "failed to make HTTP GET request: GET " + c.url + ": ";
    EXPECT_EQ(o.error.text().rfind(prefix, 0), 0U) << o.error.text();
    EXPECT_NE(o.error.text().find(c.cause), std::string::npos) << o.error.text();
    EXPECT_FALSE(testutil::Exists(target));
    std::string warnings;
    for (int next = 2, wait = 1; c.tried_again && next <= 5; ++next, wait *= 2) {
      warnings += utils::Sprintf(
          "[WARN] Download interrupted at 0.00 MB: %s; trying again in %d s (attempt %d of 5)\n",
          c.cause.c_str(), wait, next);
    }
    EXPECT_EQ(o.log, warnings);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(stranger.Hits("/file"), 0);
}

// The connection limits end with the connection: a slow answer and a slow body are held to
// their own, longer limits.
TEST(DownloadTest, WaitingForTheServerIsNotAConnectionPhase) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  server.AddRoute("/slow", [](const Request&, Connection& conn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nslow");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    conn.Send("body");
  });
  testutil::TempDir dir;
  Outcome o = Fetch(server.Url("/slow"), dir.Join("slow"), Trusting(server),
                    {std::chrono::milliseconds(400), std::chrono::milliseconds(400)});
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_EQ(testutil::ReadFile(dir.Join("slow")), "slowbody");
}

TEST(DownloadTest, ProxiesFromTheEnvironment) {
  HttpsServer server;
  server.AddFile("/file", "through");
  HttpsServer plain(HttpsServer::Options{false, nullptr});
  plain.AddFile("/file", "plain");
  const std::string dead = "http://127.0.0.1:1";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool plain_http;
    bool proxied;
  } cases[] = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "PROXY"}}, false, true},
      {"https_proxy", {{"https_proxy", "PROXY"}}, false, true},
      {"upper case first", {{"HTTPS_PROXY", "PROXY"}, {"https_proxy", dead}}, false, true},
      {"without scheme", {{"HTTPS_PROXY", "BARE"}}, false, true},
      {"with credentials", {{"HTTPS_PROXY", "CREDS"}}, false, true},
      {"HTTP_PROXY for http", {{"HTTP_PROXY", "PROXY"}, {"HTTPS_PROXY", dead}}, true, true},
      {"HTTP_PROXY not for https", {{"HTTP_PROXY", dead}}, false, false},
      {"NO_PROXY", {{"HTTPS_PROXY", dead}, {"NO_PROXY", "example.com, 127.0.0.1"}}, false, false},
      {"no_proxy", {{"https_proxy", dead}, {"no_proxy", "127.0.0.0/8"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testserver::ProxyStandIn proxy;
    const std::string bare = proxy.Url().substr(7);
    testutil::NoProxyEnv none;
    std::list<testutil::ScopedEnv> env;
    for (auto [name, value] : c.env) {
      if (value == "PROXY") {
        value = proxy.Url();
      }
      if (value == "BARE") {
        value = bare;
      }
      if (value == "CREDS") {
        value = "http://someone:hunter2@" + bare;
      }
      env.emplace_back(name.c_str(), value);
    }
    testutil::TempDir dir;
    const HttpsServer& origin = c.plain_http ? plain : server;
    Outcome o = Fetch(origin.Url("/file"), dir.Join("file"), Trusting(server));
    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_EQ(testutil::ReadFile(dir.Join("file")), c.plain_http ? "plain" : "through");
    const std::vector<std::string> lines = proxy.RequestLines();
    if (!c.proxied) {
      EXPECT_TRUE(lines.empty());
    } else if (c.plain_http) {
      EXPECT_EQ(lines, std::vector<std::string>{"GET " + origin.Url("/file") + " HTTP/1.1"});
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{
                           "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1"});
    }
  }
}

TEST(DownloadTest, ProxyFailureHidesCredentials) {
  HttpsServer server;
  testutil::NoProxyEnv none;
  testutil::ScopedEnv proxy("HTTPS_PROXY", "http://someone:hunter2@127.0.0.1:1");
  testutil::TempDir dir;
  Outcome o = Fetch(server.Url("/file"), dir.Join("file"), Trusting(server));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error.text().rfind("failed to make HTTP GET request: GET " + server.Url("/file") +
                                     " (through proxy http://127.0.0.1:1): ",
                                 0),
            0U)
      << o.error.text();
  EXPECT_EQ(o.error.text().find("hunter2"), std::string::npos);
  EXPECT_EQ(o.error.text().find("someone"), std::string::npos);
}

// The resume tests: a file of 256 KiB whose first half a cut connection left behind.
constexpr size_t kResumeSize = size_t{256} << 10;
const char kLastModified[] = "Wed, 21 Oct 2015 07:28:00 GMT";

testserver::RangeFile Served(
    std::string body, std::string etag, std::string last_modified = "",
    testserver::RangeFile::Answer answer = testserver::RangeFile::Answer::kHonour) {
  testserver::RangeFile file;
  file.body = std::move(body);
  file.etag = std::move(etag);
  file.last_modified = std::move(last_modified);
  file.answer = answer;
  return file;
}

std::string Mb(std::int64_t bytes) {
  return utils::Sprintf("%.2f", static_cast<double>(bytes) / 1048576);
}

// The percentages of the progress reports in out, in order.
std::vector<double> Percentages(const std::string& out) {
  std::vector<double> found;
  for (size_t at = out.find(" MB ("); at != std::string::npos; at = out.find(" MB (", at + 1)) {
    found.push_back(std::strtod(out.c_str() + at + 5, nullptr));
  }
  return found;
}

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

// The retry tests: the file of the resume tests, and faults that pass.
using Refusal = testserver::RangeFile::Refusal;

// "Total size", then "Resuming download at" when the attempt asked for a range from byte at.
std::string AttemptStart(size_t at) {
  std::string lines = "[INFO] Total size: " + Mb(kResumeSize) + " MB\n";
  if (at > 0) {
    lines += "[INFO] Resuming download at " + Mb(static_cast<std::int64_t>(at)) + " MB of " +
             Mb(kResumeSize) + " MB\n";
  }
  return lines;
}

std::string Warning(const std::string& at, const std::string& cause, int wait, int next) {
  return utils::Sprintf(
      "[WARN] Download interrupted at %s: %s; trying again in %d s (attempt %d of 5)\n", at.c_str(),
      cause.c_str(), wait, next);
}

std::string HeldOf(size_t held) {
  return Mb(static_cast<std::int64_t>(held)) + " of " + Mb(kResumeSize) + " MB";
}

TEST(DownloadRetryTest, BodyCutTwiceFinishesInOneCall) {
  testutil::NoProxyEnv env;
  const std::string body = RandomBytes(kResumeSize);
  const size_t first_cut = kResumeSize / 4;
  const size_t second_cut = kResumeSize * 3 / 4;
  HttpsServer server;
  testserver::RangeFile file = Served(body, "\"v1\"");
  file.faults = {{first_cut}, {second_cut}};
  server.AddRangeFile("/file", file);
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");

  Outcome o = Fetch(server.Url("/file"), target, Trusting(server));

  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_TRUE(testutil::ReadFile(target) == body);
  EXPECT_FALSE(testutil::Exists(target + ".part"));
  EXPECT_FALSE(testutil::Exists(target + ".part.info"));
  const std::vector<Request> asked = server.Requests("/file");
  ASSERT_EQ(asked.size(), 3U);
  EXPECT_EQ(server.RangedHits("/file"), 2);
  EXPECT_EQ(asked[1].Header("Range"), "bytes=" + std::to_string(first_cut) + "-");
  EXPECT_EQ(asked[2].Header("Range"), "bytes=" + std::to_string(second_cut) + "-");
  EXPECT_EQ(server.BodyBytes("/file"), static_cast<std::int64_t>(kResumeSize));

  EXPECT_EQ(MaskCauses(o.log),
            AttemptStart(0) + Warning(HeldOf(first_cut), "CAUSE", 1, 2) + AttemptStart(first_cut) +
                Warning(HeldOf(second_cut), "CAUSE", 2, 3) + AttemptStart(second_cut) +
                "[INFO] Successfully downloaded " + Mb(kResumeSize) + " MB to " + target + "\n");
  // The line is erased before each warning; each attempt counts on from the bytes held.
  size_t erased = 0;
  for (size_t at = o.out.find("\r\033[K"); at != std::string::npos;
       at = o.out.find("\r\033[K", at + 1)) {
    ++erased;
  }
  EXPECT_EQ(erased, 3U);
  const std::vector<double> shown = Percentages(o.out);
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << o.out;
  EXPECT_EQ(shown.back(), 100.0);
}

TEST(DownloadRetryTest, StalledBodyIsGivenUpAndResumed) {
  testutil::NoProxyEnv env;
  const std::string body = RandomBytes(kResumeSize);
  HttpsServer server;
  testserver::RangeFile file = Served(body, "\"v1\"");
  file.faults = {{kResumeSize / 2, true}};
  server.AddRangeFile("/file", file);
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  net::HttpLimits limits;
  limits.stall = std::chrono::milliseconds(1000);

  Outcome o = Fetch(server.Url("/file"), target, Trusting(server), limits);

  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_TRUE(testutil::ReadFile(target) == body);
  const std::vector<Request> asked = server.Requests("/file");
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[1].Header("Range"), "bytes=" + std::to_string(kResumeSize / 2) + "-");
  EXPECT_EQ(o.log, AttemptStart(0) +
                       Warning(HeldOf(kResumeSize / 2), "no data received for 1 s", 1, 2) +
                       AttemptStart(kResumeSize / 2) + "[INFO] Successfully downloaded " +
                       Mb(kResumeSize) + " MB to " + target + "\n");
}

// A server busy or failing for a moment is asked again, after the wait it names in seconds
// (up to 60 s) or else the first back-off.
TEST(DownloadRetryTest, PassingStatusesAreAskedAgain) {
  testutil::NoProxyEnv env;
  const std::string body = RandomBytes(kResumeSize);
  struct Case {
    const char* name;
    Refusal refusal;
    int wait;
  } cases[] = {
      {"408", {408, "Request Timeout", ""}, 1},
      {"429", {429, "Too Many Requests", ""}, 1},
      {"500", {500, "Internal Server Error", ""}, 1},
      {"502", {502, "Bad Gateway", ""}, 1},
      {"503", {503, "Service Unavailable", ""}, 1},
      {"504", {504, "Gateway Timeout", ""}, 1},
      {"Retry-After in seconds", {503, "Service Unavailable", "7"}, 7},
      {"Retry-After of 0", {429, "Too Many Requests", "0"}, 0},
      {"Retry-After beyond 60 s", {429, "Too Many Requests", "86400"}, 60},
      {"Retry-After as a date", {503, "Service Unavailable", kLastModified}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    testserver::RangeFile file = Served(body, "\"v1\"");
    file.refusals = {c.refusal};
    server.AddRangeFile("/file", file);
    testutil::TempDir dir;
    const std::string target = dir.Join("file.bin");

    Outcome o = Fetch(server.Url("/file"), target, Trusting(server));

    ASSERT_FALSE(o.error) << o.error.text();
    EXPECT_TRUE(testutil::ReadFile(target) == body);
    EXPECT_EQ(server.Hits("/file"), 2);
    const std::string status =
        "HTTP status " + std::to_string(c.refusal.code) + " " + c.refusal.reason;
    EXPECT_EQ(o.log, Warning("0.00 MB", status, c.wait, 2) + AttemptStart(0) +
                         "[INFO] Successfully downloaded " + Mb(kResumeSize) + " MB to " + target +
                         "\n");
  }
}

// A server busy on every attempt: the last attempt's error, and what an earlier run held
// stays for the next one.
TEST(DownloadRetryTest, BusyOnEveryAttemptKeepsThePartialFile) {
  testutil::NoProxyEnv env;
  const std::string body = RandomBytes(kResumeSize);
  HttpsServer server;
  testserver::RangeFile file = Served(body, "\"v1\"");
  file.refusals.assign(5, Refusal{});
  server.AddRangeFile("/file", file);
  testutil::TempDir dir;
  const std::string target = dir.Join("file.bin");
  const std::string half = body.substr(0, kResumeSize / 2);
  const std::string record = net::FormatPartRecord(
      {server.Url("/file"), "\"v1\"", static_cast<std::int64_t>(kResumeSize), {}});
  testutil::WriteFile(target + ".part", half);
  testutil::WriteFile(target + ".part.info", record);

  Outcome o = Fetch(server.Url("/file"), target, Trusting(server));

  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error.text(), "failed to download file: HTTP status 503 Service Unavailable");
  EXPECT_EQ(server.Hits("/file"), 5);
  EXPECT_EQ(server.RangedHits("/file"), 5);
  EXPECT_TRUE(testutil::ReadFile(target + ".part") == half);
  EXPECT_EQ(testutil::ReadFile(target + ".part.info"), record);
  std::string want;
  for (int next = 2, wait = 1; next <= 5; ++next, wait *= 2) {
    want += Warning(HeldOf(kResumeSize / 2), "HTTP status 503 Service Unavailable", wait, next);
  }
  EXPECT_EQ(o.log, want);
  EXPECT_EQ(o.out, "");
}

// Every connection has TCP keep-alive on, probing every 10 s once idle.
TEST(DownloadRetryTest, ConnectionsKeepAlive) {
  testutil::NoProxyEnv env;
  HttpsServer server;
  std::atomic<int> keep_alive{-1};
  std::atomic<int> interval{-1};
  const int server_port = server.port();
  server.AddRoute("/file", [&](const Request&, Connection& conn) {
    // The client's socket lives in this process too: the one connected to the server's port.
    for (int fd = 0; fd < 1024; ++fd) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
          peer.sin_family != AF_INET || ntohs(peer.sin_port) != server_port) {
        continue;
      }
      int value = 0;
      socklen_t size = sizeof value;
      if (::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &size) == 0) {
        keep_alive = value;
      }
      if (::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &value, &size) == 0) {
        interval = value;
      }
    }
    conn.Respond(200, "OK", {}, "alive");
  });
  testutil::TempDir dir;
  Outcome o = Fetch(server.Url("/file"), dir.Join("file"), Trusting(server));
  ASSERT_FALSE(o.error) << o.error.text();
  EXPECT_NE(keep_alive, 0);
  EXPECT_NE(keep_alive, -1);
  EXPECT_EQ(interval, 10);
}

}  // namespace
