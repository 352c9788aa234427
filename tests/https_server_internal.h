// What the parts of the loopback server share: small socket helpers, the byte stream of an
// accepted connection, and the reading of a request.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "https_server.h"

namespace testserver::detail {

// text in lower case (ASCII).
std::string Lower(std::string_view text);

// Throws, naming what failed, unless ok.
void Check(bool ok, const char* what);

// Keeps fd out of the programs the tests start, and makes its calls block or not.
void SetFlags(int fd, bool nonblocking);

// A blocking TCP socket, -1 when none could be had.
int TcpSocket();

// Writes through a peer's hang-up give EPIPE: LoopbackListener ignores SIGPIPE.
bool SendAll(int fd, std::string_view bytes);

// The byte stream of one accepted connection, with or without TLS.
class Stream : public Connection {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() override {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool Send(std::string_view bytes) override {
    if (ssl_ == nullptr) {
      return SendAll(fd_, bytes);
    }
    while (!bytes.empty()) {
      int n =
          SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads some bytes; 0 at end or on error.
  int Receive(char* buffer, int size) {
    if (ssl_ != nullptr) {
      return std::max(0, SSL_read(ssl_, buffer, size));
    }
    ssize_t n;
    do {
      n = ::recv(fd_, buffer, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : static_cast<int>(n);
  }
  void WaitForHangUp() override {
    char buffer[4096];
    while (Receive(buffer, sizeof buffer) > 0) {
    }
  }
  void Finish() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
    }
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads one request head; false when the connection ended first.
bool ReadRequest(Stream& stream, std::string* pending, Request* request);

// Sends bytes [from, end) of a body, read with piece(at, n), in pieces of 32 KiB: none
// before a cap of rate bytes a second (0: no cap) allows for the bytes before it, with a
// pause of pace after each, and sent(n) once each has gone. False once the peer is gone.
bool SendCapped(Connection& conn, const std::function<std::string_view(size_t, size_t)>& piece,
                size_t from, size_t end, std::int64_t rate, std::chrono::milliseconds pace,
                const std::function<void(size_t)>& sent);

}  // namespace testserver::detail
