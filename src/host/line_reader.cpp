// A line reader for hosts files: from a file descriptor, or from text in memory.
#include "host/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/io.h"

namespace host {

namespace {

// Room for the longest line with its "\n", and about as much again, so that every refill
// reads a good chunk.
constexpr std::size_t kBufferBytes = 2 * (LineReader::kMaxLineBytes + 1);

std::string_view DropCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buffer_(kBufferBytes), data_(buffer_.data()) {}

LineReader::LineReader(std::string_view text)
    : data_(text.data()), size_(text.size()), at_end_(true) {}

bool LineReader::NextAfterRead(std::string_view* line) {
  if (error_) {
    return false;
  }
  for (;;) {
    const std::size_t pending = size_ - pos_;
    const char* begin = data_ + pos_;
    const void* newline = pending > 0 ? std::memchr(begin, '\n', pending) : nullptr;
    const std::size_t length =
        newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - begin)
                           : pending;
    // Without a "\n" in sight the line is at least as long as what is held.
    if (length > kMaxLineBytes) {
      error_ = utils::Error::Format("line %zu is longer than %zu bytes", line_number_ + 1,
                                    kMaxLineBytes);
      return false;
    }
    if (newline != nullptr) {
      pos_ += length + 1;
      ++line_number_;
      *line = DropCarriageReturn({begin, length});
      return true;
    }
    if (at_end_) {
      if (pending == 0) {
        return false;
      }
      pos_ = size_;
      ++line_number_;
      ends_without_newline_ = true;
      *line = DropCarriageReturn({begin, length});
      return true;
    }
    Fill();
    if (error_) {
      return false;
    }
  }
}

void LineReader::Fill() {
  const std::size_t pending = size_ - pos_;
  if (pos_ > 0 && pending > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, pending);
  }
  pos_ = 0;
  size_ = pending;
  const ssize_t n = utils::RetryOnEintr(
      [&] { return ::read(fd_, buffer_.data() + size_, buffer_.size() - size_); });
  if (n < 0) {
    error_ = utils::Error(std::strerror(errno));
  } else if (n == 0) {
    at_end_ = true;
  } else {
    size_ += static_cast<std::size_t>(n);
  }
}

}  // namespace host
