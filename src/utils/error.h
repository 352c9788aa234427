// The error value that every fallible function returns with its result.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <utility>

#if defined(__GNUC__)
#define NEBRIX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define NEBRIX_PRINTF(fmt, args)
#endif

namespace utils {

// printf-style formatting into a string.
std::string Sprintf(const char* format, ...) NEBRIX_PRINTF(1, 2);
std::string VSprintf(const char* format, va_list args) NEBRIX_PRINTF(1, 0);

// Either empty (success) or the text of a failure.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  // A failure whose text is formatted printf-style.
  static Error Format(const char* format, ...) NEBRIX_PRINTF(1, 2);

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

  // "context: cause", the usual way a caller adds its own context.
  Error Wrap(std::string_view context) const { return Error(std::string(context) + ": " + text_); }

 private:
  bool failed_ = false;
  std::string text_;
};

// A value together with the error of the call that produced it.
template <typename T>
struct Result {
  T value{};
  Error error;
};

}  // namespace utils
