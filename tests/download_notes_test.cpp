// Tests for the line a download that Ctrl-C ends leaves: what is kept, where, or nothing.
#include <string>

#include <gtest/gtest.h>

#include "net/download_internal.h"
#include "net/parts/part_record.h"
#include "test_util.h"

namespace {

TEST(DownloadNotesTest, KeptWarningSaysWhatTheNextRunCarriesOn) {
  const std::string url = "https://127.0.0.1:1/vbox/ovas/nebrix-amd64.ova";
  struct Case {
    const char* name;
    bool complete;     // the file is in place, and no partial file is left
    std::string part;  // the partial file's bytes; none when empty
    bool record;       // the record beside it names url and a length of 2 MiB
    std::string line;  // "" for none; "PART" stands for the partial file's path
  } cases[] = {
      {"complete", true, "", false, ""},
      {"nothing arrived yet", false, "", false,
       "[WARN] Download stopped before any of it arrived; the next run starts it again."},
      {"a partial file without a record", false, std::string(1 << 20, 'x'), false,
       "[WARN] Download stopped before any of it arrived; the next run starts it again."},
      {"half of it, recorded", false, std::string(1 << 20, 'x'), true,
       "[WARN] Download stopped at 1.00 of 2.00 MB; what arrived is kept in PART, and the next "
       "run carries on from there."},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir.Join("nebrix-amd64.ova");
    if (c.complete) testutil::WriteFile(path, "whole");
    if (!c.part.empty()) testutil::WriteFile(net::PartPath(path), c.part);
    if (c.record) {
      net::PartRecord record;
      record.url = url;
      record.validator = "\"v1\"";
      record.length = 2 << 20;
      ASSERT_FALSE(net::WritePartRecord(net::RecordPath(path), record)) << c.name;
    }
    std::string want = c.line;
    if (const size_t at = want.find("PART"); at != std::string::npos) {
      want.replace(at, 4, net::PartPath(path));
    }
    EXPECT_EQ(net::KeptWarning(url, path), want) << c.name;
  }
}

}  // namespace
