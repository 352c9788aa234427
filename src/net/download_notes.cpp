// The warnings of an interrupted download: before the next attempt, and when Ctrl-C ends
// the run.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "net/download_internal.h"
#include "net/parts/part_record.h"
#include "utils/log.h"
#include "utils/text.h"

namespace net {

namespace {

// How much of the file the next attempt or run carries on from: "431.20 of 1024.00 MB", or
// "431.20 MB" when the size is not known. Sets *held to the bytes.
std::string HeldText(const std::string& url, const std::string& path, std::int64_t* held) {
  *held = 0;
  std::int64_t total = -1;
  utils::Result<PartRecord> record = ReadPartRecord(RecordPath(path));
  struct stat st {};
  if (!record.error && record.value.url == url && ::stat(PartPath(path).c_str(), &st) == 0) {
    *held = HeldBytes(record.value, static_cast<std::int64_t>(st.st_size));
    total = record.value.length;
  }
  const double held_mb = static_cast<double>(*held) / utils::BytesPerMB;
  return total < 0 ? utils::Sprintf("%.2f MB", held_mb)
                   : utils::Sprintf("%.2f of %.2f MB", held_mb,
                                    static_cast<double>(total) / utils::BytesPerMB);
}

}  // namespace

void WarnInterrupted(const std::string& url, const std::string& path, const std::string& cause,
                     int wait_seconds, int next_attempt, int attempts) {
  std::int64_t held = 0;
  const std::string at = HeldText(url, path, &held);
  utils::Logf("[WARN] Download interrupted at %s: %s; trying again in %d s (attempt %d of %d)",
              at.c_str(), cause.c_str(), wait_seconds, next_attempt, attempts);
}

std::string KeptWarning(const std::string& url, const std::string& path) {
  struct stat st {};
  const bool part = ::stat(PartPath(path).c_str(), &st) == 0;
  if (!part && ::stat(path.c_str(), &st) == 0) return "";
  std::int64_t held = 0;
  const std::string at = HeldText(url, path, &held);
  if (!part || held == 0) {
    return "[WARN] Download stopped before any of it arrived; the next run starts it again.";
  }
  return utils::Sprintf(
      "[WARN] Download stopped at %s; what arrived is kept in %s, and the next run carries on "
      "from there.",
      at.c_str(), PartPath(path).c_str());
}

}  // namespace net
