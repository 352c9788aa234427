// The progress line of a long read (a download, a check): what it says, and when it is redrawn.
#include "utils/progress.h"

#include "utils/error.h"
#include "utils/text.h"

namespace utils {

namespace {

constexpr auto kReportInterval = std::chrono::nanoseconds(100000000);

}  // namespace

std::string progressReport(std::int64_t bytesRead, std::int64_t totalBytes, const char* label) {
  const double read_mb = static_cast<double>(bytesRead) / utils::BytesPerMB;
  if (totalBytes == -1) {
    return utils::Sprintf("\r%s: %.2f MB", label, read_mb);
  }
  // A stated length of 0 is complete as soon as the body ends: show it as 100%.
  const double percent =
      totalBytes == 0 ? 100.0
                      : static_cast<double>(bytesRead) / static_cast<double>(totalBytes) * 100.0;
  return utils::Sprintf("\r%s: %.2f/%.2f MB (%.1f%%)", label, read_mb,
                        static_cast<double>(totalBytes) / utils::BytesPerMB, percent);
}

std::string progressReader::Read(std::int64_t count, bool ended, Clock::time_point now) {
  bytesRead += count;
  if (!ended && now - lastReportTime < kReportInterval) {
    return "";
  }
  lastReportTime = now;
  return progressReport(bytesRead, unknownSize ? -1 : totalBytes, label);
}

}  // namespace utils
