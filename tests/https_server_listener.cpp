// The loopback listener: a socket on 127.0.0.1 and the threads that accept and serve its
// connections.
#include "https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "https_server_internal.h"

namespace testserver {

using detail::Check;
using detail::SetFlags;
using detail::TcpSocket;

namespace {

// A socket listening on 127.0.0.1 at port (0: one the system picks), not blocking, so that a
// connection given up between poll and accept cannot hold the acceptor in accept; -1 when
// the port cannot be had.
int ListenOn(int port) {
  const int fd = TcpSocket();
  if (fd < 0) {
    return -1;
  }
  SetFlags(fd, true);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Keeps fd out of the programs the tests start, and makes its calls block or not.
void detail::SetFlags(int fd, bool nonblocking) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// A blocking TCP socket, -1 when none could be had.
int detail::TcpSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) {
    SetFlags(fd, false);
  }
  return fd;
}

// Writes through a peer's hang-up give EPIPE: LoopbackListener ignores SIGPIPE.
bool detail::SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

LoopbackListener::LoopbackListener(int port) {
  // A peer that hangs up must not end the test process. Plain sends could avoid the signal
  // per call, but TLS writes go through write(), so it is ignored for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  int wake[2];
  Check(::pipe(wake) == 0, "pipe");
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  SetFlags(wake_read_, false);
  SetFlags(wake_write_, false);
  listen_fd_ = port != 0 ? ListenOn(port) : -1;
  if (listen_fd_ < 0) {
    listen_fd_ = ListenOn(0);
  }
  Check(listen_fd_ >= 0, "listen");
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  Stop();
  for (int fd : {listen_fd_, wake_read_, wake_write_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void LoopbackListener::Start(Serve serve) {
  serve_ = std::move(serve);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void LoopbackListener::Stop() {
  if (stopping_.exchange(true)) {
    return;
  }
  // Shutting down a listening socket does not wake a blocked accept on every system; a byte
  // in the pipe the acceptor also polls does.
  const char wake = 0;
  while (::write(wake_write_, &wake, 1) < 0 && errno == EINTR) {
  }
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // Only the acceptor adds workers, and it has ended.
  for (std::thread& worker : workers_) {
    worker.join();
  }
  workers_.clear();
}

void LoopbackListener::GoAway(std::chrono::milliseconds away) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    back_at_ = std::chrono::steady_clock::now() + away;
  }
  const char wake = 1;
  while (::write(wake_write_, &wake, 1) < 0 && errno == EINTR) {
  }
}

bool LoopbackListener::StayAway() {
  ::close(listen_fd_);
  listen_fd_ = -1;
  for (;;) {
    std::chrono::steady_clock::time_point back_at;
    {
      std::lock_guard<std::mutex> lock(mu_);
      back_at = back_at_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        back_at - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Back on the same port; something else may hold it for a moment.
      listen_fd_ = ListenOn(port_);
      if (listen_fd_ >= 0) {
        return true;
      }
    }
    pollfd wake = {wake_read_, POLLIN, 0};
    const int wait =
        left.count() <= 0 ? 20 : static_cast<int>(std::min<long long>(left.count(), 1000));
    if (::poll(&wake, 1, wait) > 0) {
      char byte;
      (void)::read(wake_read_, &byte, 1);
      if (stopping_) {
        return false;
      }
    }
  }
}

void LoopbackListener::Track(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.insert(fd);
}

void LoopbackListener::Close(int fd) {
  // Under the lock, so that Stop never shuts down a number already reused for another file.
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(fd);
  ::close(fd);
}

void LoopbackListener::AcceptLoop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[1].revents != 0) {
      // Stop, or GoAway.
      char byte;
      (void)::read(wake_read_, &byte, 1);
      if (stopping_ || !StayAway()) {
        return;
      }
      fds[0].fd = listen_fd_;
      continue;
    }
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      return;
    }
    // Some systems hand the listening socket's O_NONBLOCK on to the accepted one; the
    // connections are served with blocking calls.
    SetFlags(fd, false);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] {
      serve_(fd);
      Close(fd);
    });
  }
}

}  // namespace testserver
