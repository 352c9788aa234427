// The relay for bench/segmented: passes TCP connections on to a server on loopback, and
// sends each one's answer on at no more than a given rate, as a link that caps every
// connection does; the second connection it takes may go slower, or stop sending part way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Copies from one socket to the other until the first ends, at most rate bytes a second
// (0: as fast as they go), then ends the other's sending side. With stall_after above 0, it
// sends nothing more once that many bytes went, until *done says the other side ended.
void Pump(int from, int to, std::int64_t rate, std::int64_t stall_after = 0,
          const std::atomic<bool>* done = nullptr) {
  char buffer[16384];
  const auto began = std::chrono::steady_clock::now();
  std::int64_t total = 0;
  for (;;) {
    if (stall_after > 0 && total >= stall_after) {
      while (!*done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      break;
    }
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) {
        ::shutdown(from, SHUT_RD);
        return;
      }
      sent += w;
    }
    total += n;
    if (rate > 0) {
      std::this_thread::sleep_until(began + std::chrono::microseconds(total * 1000000 / rate));
    }
  }
  ::shutdown(to, SHUT_WR);
}

int Listen(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr,
                 "usage: %s UPSTREAM_PORT BYTES_PER_SECOND [SECOND_RATE STALL_AFTER]\n"
                 "Relays connections on loopback to UPSTREAM_PORT, each one's answer capped at\n"
                 "BYTES_PER_SECOND; the second connection's at SECOND_RATE instead, and when\n"
                 "STALL_AFTER is above 0 it sends nothing after that many bytes until the client\n"
                 "hangs up. Prints its own port, then runs until killed.\n",
                 argv[0]);
    return 2;
  }
  // A client that hangs up mid-answer ends its own connection, not the relay.
  std::signal(SIGPIPE, SIG_IGN);
  const int upstream = std::atoi(argv[1]);
  const std::int64_t rate = std::strtoll(argv[2], nullptr, 10);
  const std::int64_t second_rate = argc == 5 ? std::strtoll(argv[3], nullptr, 10) : rate;
  const std::int64_t stall_after = argc == 5 ? std::strtoll(argv[4], nullptr, 10) : 0;
  int accepted = 0;
  int port = 0;
  const int listener = Listen(&port);
  if (listener < 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) {
      continue;
    }
    const int server = Connect(upstream);
    if (server < 0) {
      ::close(client);
      continue;
    }
    const bool second = ++accepted == 2;
    std::thread([client, server, rate = second ? second_rate : rate,
                 stall = second ? stall_after : 0] {
      std::atomic<bool> hung_up{false};
      std::thread up([&] {
        Pump(client, server, 0);
        hung_up = true;
      });
      Pump(server, client, rate, stall, &hung_up);
      up.join();
      ::close(client);
      ::close(server);
    }).detach();
  }
}
