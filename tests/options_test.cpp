// Tests for the command-line option parser, in process and through the built program.
#include "utils/options.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using utils::ParseStatus;

const char kUsageBody[] =
    "  -disk string\n"
    "    \tDisk path for checking available space (default \"C:\")\n"
    "  -domain string\n"
    "    \tDomain name to add to hosts file (default \"example.com\")\n"
    "  -ip string\n"
    "    \tIP address for the virtual machine (default \"192.168.56.218\")\n";

TEST(OptionsTest, UsageTextIsExact) {
  EXPECT_EQ(utils::Usage("./nebrix-installer"),
            std::string("Usage of ./nebrix-installer:\n") + kUsageBody);
}

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  ParseStatus status;
  std::string message;
  std::string ip = "192.168.56.218";
  std::string domain = "example.com";
  std::string disk = "C:";
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseOptionsTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseOptionsTest, Parses) {
  const ParseCase& c = GetParam();
  utils::ParseOutcome outcome = utils::ParseOptions(c.args);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.message, c.message);
  if (c.status == ParseStatus::kOk) {
    EXPECT_EQ(outcome.options.ip, c.ip);
    EXPECT_EQ(outcome.options.domain, c.domain);
    EXPECT_EQ(outcome.options.disk, c.disk);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOptionsTest,
    testing::Values(
        ParseCase{"Empty", {}, ParseStatus::kOk, ""},
        ParseCase{"OneDash", {"-ip", "10.0.0.1"}, ParseStatus::kOk, "", "10.0.0.1"},
        ParseCase{"TwoDashes",
                  {"--domain", "corp.test"},
                  ParseStatus::kOk,
                  "",
                  "192.168.56.218",
                  "corp.test"},
        ParseCase{
            "EqualsValue", {"--ip=1.2.3.4", "-domain=a=b"}, ParseStatus::kOk, "", "1.2.3.4", "a=b"},
        ParseCase{"EmptyEqualsValue", {"-ip="}, ParseStatus::kOk, "", ""},
        ParseCase{"LaterOverrides",
                  {"-ip", "1.1.1.1", "-ip", "2.2.2.2"},
                  ParseStatus::kOk,
                  "",
                  "2.2.2.2"},
        ParseCase{"DiskValueKept",
                  {"-disk", "/Volumes/Data"},
                  ParseStatus::kOk,
                  "",
                  "192.168.56.218",
                  "example.com",
                  "/Volumes/Data"},
        ParseCase{"ValueMayStartWithDash", {"-ip", "-disk", "/x"}, ParseStatus::kOk, "", "-disk"},
        ParseCase{"DoubleDashEndsParsing", {"--", "-nope"}, ParseStatus::kOk, ""},
        ParseCase{"LoneDashEndsParsing", {"-", "-nope"}, ParseStatus::kOk, ""},
        ParseCase{"EmptyArgumentEndsParsing", {"", "-nope"}, ParseStatus::kOk, ""},
        ParseCase{"StrayWordEndsParsing",
                  {"-ip", "9.9.9.9", "stray", "-ip", "1.1.1.1", "-nope"},
                  ParseStatus::kOk,
                  "",
                  "9.9.9.9"},
        ParseCase{"Help", {"-h"}, ParseStatus::kHelp, ""},
        ParseCase{"HelpLong", {"--help"}, ParseStatus::kHelp, ""},
        ParseCase{"HelpWithValue", {"-help=yes"}, ParseStatus::kHelp, ""},
        ParseCase{"HelpAfterIp", {"-ip", "1.2.3.4", "-h"}, ParseStatus::kHelp, ""},
        ParseCase{
            "Undefined", {"-nope"}, ParseStatus::kError, "flag provided but not defined: -nope"},
        ParseCase{"UndefinedTwoDashesWithValue",
                  {"--name=value"},
                  ParseStatus::kError,
                  "flag provided but not defined: -name"},
        ParseCase{"NamesAreCaseSensitive",
                  {"-IP", "1.2.3.4"},
                  ParseStatus::kError,
                  "flag provided but not defined: -IP"},
        ParseCase{"ThreeDashes", {"---ip", "x"}, ParseStatus::kError, "bad flag syntax: ---ip"},
        ParseCase{"EqualsAfterDash", {"-=x"}, ParseStatus::kError, "bad flag syntax: -=x"},
        ParseCase{"EqualsAfterTwoDashes", {"--=x"}, ParseStatus::kError, "bad flag syntax: --=x"},
        ParseCase{"MissingValue", {"-ip"}, ParseStatus::kError, "flag needs an argument: -ip"},
        ParseCase{"MissingValueTwoDashes",
                  {"-domain", "d", "--disk"},
                  ParseStatus::kError,
                  "flag needs an argument: -disk"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// The built program: exit statuses and what reaches each stream.
struct ProgramCase {
  const char* name;
  std::vector<std::string> args;
  int exit_status;
  std::string message;  // the line before the usage text, "" for help
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class ProgramOptionsTest : public testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramOptionsTest, ExitsWithUsage) {
  const ProgramCase& c = GetParam();
  std::vector<std::string> argv = {NEBRIX_INSTALLER_BIN};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  testutil::ChildRun run = testutil::RunChild(argv);
  EXPECT_EQ(run.exit_status, c.exit_status);
  EXPECT_EQ(run.out, "");
  const std::string expected_log =
      "[INFO] Detected architecture: amd64\n"
      "[INFO] Selected VM name: nebrix-amd64\n"
      "[INFO] Starting the OVA installation process...\n";
  const std::string usage = std::string("Usage of ") + NEBRIX_INSTALLER_BIN + ":\n" + kUsageBody;
  EXPECT_EQ(testutil::StripTimestamps(run.err),
            expected_log + (c.message.empty() ? "" : c.message + "\n") + usage);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramOptionsTest,
    testing::Values(ProgramCase{"Help", {"-h"}, 0, ""},
                    ProgramCase{"HelpAfterIpShowsDefault", {"-ip", "10.1.1.1", "--help"}, 0, ""},
                    ProgramCase{"Undefined", {"-nope"}, 2, "flag provided but not defined: -nope"},
                    ProgramCase{"BadSyntax", {"---ip"}, 2, "bad flag syntax: ---ip"},
                    ProgramCase{"MissingValue", {"-ip"}, 2, "flag needs an argument: -ip"}),
    [](const testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

}  // namespace
