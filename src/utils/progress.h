// The progress line of a long read (a download, a check): what it says, and when it is redrawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace utils {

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
  // The word the report starts with.
  const char* label = "Downloaded";
};

// The progress report for bytesRead of totalBytes (-1: size unknown), starting with "\r":
// "\rDownloaded: 1.00/2.00 MB (50.0%)", or another label in place of "Downloaded".
std::string progressReport(std::int64_t bytesRead, std::int64_t totalBytes,
                           const char* label = "Downloaded");

}  // namespace utils
