// What one download has seen and done so far, shared by the client's callbacks.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/http/limits.h"
#include "net/parts/part_record.h"
#include "net/http/response_head.h"
#include "utils/error.h"
#include "utils/progress.h"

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
  // Closes the descriptor, if any; false when the system reports that the close failed, with
  // the cause in errno. The descriptor is gone either way.
  bool Close();

 private:
  int fd_ = -1;
};

// What one request of the chain has seen so far, and what the copy has done.
struct Transfer {
  CURL* curl = nullptr;
  char* error_buffer = nullptr;  // the client's own error text for the request
  const std::string* part_path = nullptr;
  const std::string* record_path = nullptr;
  FileCloser* file = nullptr;

  // The address asked for, and what an earlier run left of its file: when ranged, this
  // request asks the rest from byte resume_from.
  const std::string* url = nullptr;
  bool ranged = false;
  std::int64_t resume_from = 0;
  PartRecord record;

  // What runs the request acts on what arrives: headers_ended on a final header block
  // (false ends the request), and take_body on each piece of a body (the download's sink: the
  // partial file, or one part of it; a request without one drops its body). owner is what
  // they act for.
  bool (*headers_ended)(Transfer* t) = nullptr;
  size_t (*take_body)(Transfer* t, char* data, size_t n) = nullptr;
  void* owner = nullptr;

  // The response whose header block is being read, or was read last.
  bool in_headers = false;
  ResponseHead head;

  // What the final header block made of this request. kRestart: the answer to a range does
  // not continue the partial file, which must be fetched again from its start. kChanged: the
  // answer to a range is of another version of the file than the bytes held.
  enum class Outcome {
    kNone,
    kRedirect,
    kRejected,
    kRestart,
    kChanged,
    kCreateFailed,
    kBody
  } outcome = Outcome::kNone;
  // The bytes held were dropped in this attempt because the server has another version.
  bool changed = false;
  utils::Error error;  // the create or write failure
  bool write_failed = false;
  std::unique_ptr<utils::progressReader> progress;
  // When the body (of the file, or of a redirect) last brought a byte; the end of its headers
  // until the first one.
  utils::progressReader::Clock::time_point body_moved;

  // Connection set-up timing, for the time limits.
  utils::progressReader::Clock::time_point started;
  bool tunnel = false;     // the request goes through a proxy's tunnel...
  bool proxy_tls = false;  // ...to a proxy spoken to over TLS
  bool sent = false;       // the request went out, on a new connection or a reused one
  utils::progressReader::Clock::time_point sent_at;
  bool connected = false;  // a socket of this request reached its peer
  utils::progressReader::Clock::time_point connected_at;
  bool answered = false;  // the proxy answered the tunnel request
  utils::progressReader::Clock::time_point answered_at;
  std::vector<int> sockets;
  const HttpLimits* limits = nullptr;
  std::string timeout;  // set when a limit ran out, the stall limit included
};

}  // namespace net
