// Tests that the loopback test servers stop while clients still hold connections open.
#include "https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using testserver::HttpsServer;
using testserver::ProxyStandIn;

// A plain client socket on 127.0.0.1:port whose reads give up after five seconds.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until the bytes so far end with `end`; what arrived, also when they never do.
  std::string ReadUntil(const std::string& end) {
    std::string got;
    char buffer[4096];
    while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end)) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
  // Whether the server closed the connection: end of stream or a reset, not a timeout.
  bool Closed() {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(LoopbackServerTest, StopsWithConnectionsOpen) {
  // The origin behind the proxy's tunnel; plain HTTP keeps the raw client simple.
  HttpsServer origin(HttpsServer::Options{false, nullptr});
  struct Running {
    std::shared_ptr<void> server;  // destroyed to stop it
    int port;
  };
  struct Case {
    const char* name;
    std::function<Running()> start;
    std::string request;
    std::string answer_end;  // how the answer that leaves the connection idle ends
  } cases[] = {
      {"server, idle between requests",
       [] {
         auto server = std::make_shared<HttpsServer>(HttpsServer::Options{false, nullptr});
         server->AddFile("/a", "hi");
         return Running{server, server->port()};
       },
       "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "\r\n\r\nhi"},
      {"proxy, open tunnel",
       [] {
         auto proxy = std::make_shared<ProxyStandIn>();
         const std::string url = proxy->Url();
         return Running{proxy, std::stoi(url.substr(url.rfind(':') + 1))};
       },
       "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n",
       " 200 Connection established\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running running = c.start();
    Client client(running.port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.request));
    const std::string answer = client.ReadUntil(c.answer_end);
    ASSERT_GE(answer.size(), c.answer_end.size()) << answer;
    ASSERT_EQ(answer.substr(answer.size() - c.answer_end.size()), c.answer_end);
    running.server.reset();  // returns only once all of the server's threads have ended
    EXPECT_TRUE(client.Closed());
  }
}

}  // namespace
