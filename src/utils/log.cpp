// The console log: time-stamped lines on standard error, and plain output on standard output.
#include "utils/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

#include "utils/io.h"

namespace utils {

std::string FormatLogLine(const std::tm& local_time, std::string_view message) {
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local_time);
  std::string line(stamp, n);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local_time{};
  localtime_r(&now, &local_time);
  WriteAll(STDERR_FILENO, FormatLogLine(local_time, message));  // a failure is ignored
}

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VSprintf(format, args);
  va_end(args);
  Log(message);
}

void Fatalf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VSprintf(format, args);
  va_end(args);
  Log(message);
  std::exit(1);
}

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }  // a failure is ignored

}  // namespace utils
