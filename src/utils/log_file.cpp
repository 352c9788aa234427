// A copy of the log in a file beside the program, for a user who closed the terminal.
#include "utils/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "settings.h"
#include "utils/exe_path_internal.h"
#include "utils/io.h"
#include "utils/log.h"
#include "utils/os_version.h"

namespace utils {

namespace {

// Cuts the file open on fd to its last whole lines within keep bytes. Another run that
// starts at the same moment finds the file locked and leaves it to this one.
void CutToTail(int fd, std::uint64_t keep) {
  if (RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > keep) {
    // The tail and the byte before it, which tells whether the tail starts a line.
    std::vector<char> tail(keep + 1);
    const off_t from = st.st_size - static_cast<off_t>(tail.size());
    const ssize_t n = RetryOnEintr([&] { return ::pread(fd, tail.data(), tail.size(), from); });
    if (n == static_cast<ssize_t>(tail.size())) {
      const void* newline = std::memchr(tail.data(), '\n', tail.size());
      const std::size_t start =
          newline == nullptr
              ? tail.size()
              : static_cast<std::size_t>(static_cast<const char*>(newline) - tail.data()) + 1;
      // The descriptor appends: after the cut, the tail lands at the start of the file.
      if (::ftruncate(fd, 0) == 0) {
        WriteAll(fd, std::string_view(tail.data() + start, tail.size() - start));
      }
    }
  }
  ::flock(fd, LOCK_UN);
}

// Bytes an argument may hold and still be shown without quotes.
bool IsPlain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.,:/=@%+").find(c) != std::string_view::npos;
}

// An argument as the run header shows it (see FormatRunHeader).
std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && std::all_of(arg.begin(), arg.end(), IsPlain)) return std::string(arg);
  std::string quoted = "\"";
  for (const char c : arg) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + '"';
}

}  // namespace

void OpenLogFile(const std::string& path, std::uint64_t bound, std::uint64_t keep,
                 std::string_view header) {
  const int fd = RetryOnEintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644); });
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > bound) {
    CutToTail(fd, keep);
  }
  WriteAll(fd, header);  // a failure is ignored, as for any line
  SetLogFile(fd);
}

std::string FormatRunHeader(const std::tm& local_time, std::string_view system,
                            const std::vector<std::string_view>& args) {
  std::string message = "==== nebrix-installer ";
  message.append(ProgramVersion).append(", ").append(system);
  if (args.empty()) {
    message += ", no arguments";
  } else {
    message += ", arguments:";
    for (const std::string_view arg : args) message.append(" ").append(QuoteArgument(arg));
  }
  return FormatLogLine(local_time, message);
}

std::string RunHeader(int argc, const char* const* argv) {
  const std::time_t now = std::time(nullptr);
  std::tm local_time{};
  localtime_r(&now, &local_time);
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return FormatRunHeader(local_time, OsVersion(), args);
}

void CloseLogFile() { SetLogFile(-1); }

std::string LogFilePath() {
  Result<std::string> dir = ExecutableDirectory(RawExecutablePath(), ReadStartDirectory());
  if (dir.error) return "";
  return dir.value.ends_with('/') ? dir.value + LogFileName : dir.value + "/" + LogFileName;
}

}  // namespace utils
