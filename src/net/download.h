// Downloads over HTTPS with a live progress line, and the installer image's address.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "settings.h"
#include "utils/error.h"

namespace net {

// Fetches url into path, replacing any file there, with a progress line on standard
// output. Certificates are checked against settings.CaFile when it is set, otherwise the
// system's roots. The body goes to "<path>.part" first and is renamed onto path only once
// it is complete, so a failed download leaves nothing under path.
utils::Error extractDownloadFile(const std::string& url, const std::string& path,
                                 const Settings& settings);

// Counts the bytes of one download as they arrive and decides when the progress line is
// redrawn: at most once per 100 ms, and always when the body ends or fails.
struct progressReader {
  using Clock = std::chrono::steady_clock;

  progressReader(std::int64_t total, Clock::time_point now)
      : totalBytes(total), unknownSize(total == -1), lastReportTime(now) {}

  // Accounts for count bytes delivered by one read; ended is true when that read also
  // brought the end of the body or an error. Returns the report to print, or "" for none.
  std::string Read(std::int64_t count, bool ended, Clock::time_point now);

  std::int64_t totalBytes;
  std::int64_t bytesRead = 0;
  bool unknownSize;
  Clock::time_point lastReportTime;
};

// The progress report for bytesRead of totalBytes (-1: size unknown), starting with "\r".
std::string progressReport(std::int64_t bytesRead, std::int64_t totalBytes);

// The standard reason phrase of an HTTP status code, "" for a code without one. HTTP/2
// carries no phrase on the wire, so the status text is built from this.
const char* statusPhrase(long code);

}  // namespace net
