// Large zero-filled memory that the system backs only as it is touched, in huge pages where
// the system offers them: filling many small pages costs more than the work on them.
#pragma once

#include <cstddef>

namespace host {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // Zero-filled; throws std::bad_alloc when the system has no room, as new does.
  explicit LargeBuffer(std::size_t bytes);
  ~LargeBuffer();

  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  char* data() const { return static_cast<char*>(data_); }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// The platform's part: maps zero-filled pages (nullptr when it cannot), and unmaps them.
void* MapZeroedPages(std::size_t bytes);
void UnmapPages(void* data, std::size_t bytes);

}  // namespace host
