// What the download tests of one file share: the file that the resume and retry tests
// serve, the numbers of their log lines, and a log made comparable across client versions.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "https_server.h"
#include "utils/text.h"

namespace testutil {

// The log with the cause in each warning written as CAUSE: the client's own texts for a cut
// differ between its versions and TLS libraries.
inline std::string MaskCauses(std::string log) {
  for (size_t at = log.find("[WARN] Download interrupted at "); at != std::string::npos;
       at = log.find("[WARN] Download interrupted at ", at + 1)) {
    const size_t from = log.find(" MB: ", at) + 5;
    const size_t to = log.find("; trying again in ", from);
    log.replace(from, to - from, "CAUSE");
  }
  return log;
}

// The resume tests: a file of 256 KiB whose first half a cut connection left behind.
inline constexpr size_t kResumeSize = size_t{256} << 10;
inline constexpr char kLastModified[] = "Wed, 21 Oct 2015 07:28:00 GMT";

inline testserver::RangeFile Served(
    std::string body, std::string etag, std::string last_modified = "",
    testserver::RangeFile::Answer answer = testserver::RangeFile::Answer::kHonour) {
  testserver::RangeFile file;
  file.body = std::move(body);
  file.etag = std::move(etag);
  file.last_modified = std::move(last_modified);
  file.answer = answer;
  return file;
}

inline std::string Mb(std::int64_t bytes) {
  return utils::Sprintf("%.2f", static_cast<double>(bytes) / 1048576);
}

// The percentages of the progress reports in out, in order.
inline std::vector<double> Percentages(const std::string& out) {
  std::vector<double> found;
  for (size_t at = out.find(" MB ("); at != std::string::npos; at = out.find(" MB (", at + 1)) {
    found.push_back(std::strtod(out.c_str() + at + 5, nullptr));
  }
  return found;
}

}  // namespace testutil
