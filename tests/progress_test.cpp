// Tests for the progress line: its throttling and its reports.
#include "utils/progress.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressReaderTest, ThrottlesToOneReportPer100ms) {
  using std::chrono::milliseconds;
  const auto t0 = utils::progressReader::Clock::now();
  utils::progressReader sized(2097152, t0);
  struct Step {
    std::int64_t count;
    bool ended;
    int at_ms;
    const char* report;
  } steps[] = {
      {524288, false, 50, ""},
      {524288, false, 100, "\rDownloaded: 1.00/2.00 MB (50.0%)"},
      {262144, false, 199, ""},  // 99 ms after the last report, not after the start
      {262144, false, 200, "\rDownloaded: 1.50/2.00 MB (75.0%)"},
      {524288, false, 210, ""},
      {0, true, 211, "\rDownloaded: 2.00/2.00 MB (100.0%)"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(sized.Read(step.count, step.ended, t0 + milliseconds(step.at_ms)), step.report)
        << step.at_ms;
  }

  utils::progressReader unknown(-1, t0);
  EXPECT_TRUE(unknown.unknownSize);
  EXPECT_EQ(unknown.Read(1572864, false, t0 + milliseconds(300)), "\rDownloaded: 1.50 MB");
  // An error forces a report like the end of data does, and keeps the count it came with.
  EXPECT_EQ(unknown.Read(10, true, t0 + milliseconds(301)), "\rDownloaded: 1.50 MB");
  EXPECT_EQ(unknown.bytesRead, 1572874);

  utils::progressReader empty(0, t0);
  EXPECT_EQ(empty.Read(0, true, t0), "\rDownloaded: 0.00/0.00 MB (100.0%)");
}

}  // namespace
