// What one download has seen and done so far, shared by the client's callbacks.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/download_internal.h"
#include "net/progress.h"
#include "utils/error.h"

namespace net {

// Closes a file descriptor when it goes out of scope.
class FileCloser {
 public:
  FileCloser() = default;
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { Close(); }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  int get() const { return fd_; }
  // Closes the descriptor, if any; a failure to close is ignored.
  void Close();

 private:
  int fd_ = -1;
};

// What one request of the chain has seen so far, and what the copy has done.
struct Transfer {
  CURL* curl = nullptr;
  const std::string* part_path = nullptr;
  FileCloser* file = nullptr;

  // The response whose header block is being read.
  bool in_headers = false;
  long code = 0;
  std::string status_text;
  bool has_location = false;
  std::string encoding;

  // What the final header block made of this request.
  enum class Outcome { kNone, kRedirect, kRejected, kCreateFailed, kBody } outcome = Outcome::kNone;
  utils::Error error;  // the create or write failure
  bool write_failed = false;
  std::unique_ptr<progressReader> progress;
  std::int64_t written = 0;

  // Connection set-up timing, for the time limits.
  progressReader::Clock::time_point started;
  bool ready = false;      // connected (and through TLS), or a connection was reused
  bool connected = false;  // a socket of this request reached its peer
  progressReader::Clock::time_point connected_at;
  std::vector<int> sockets;
  const HttpLimits* limits = nullptr;
  std::string timeout;  // set when a limit ran out
};

}  // namespace net
