// Large zero-filled memory, backed as it is touched.
#include "host/large_buffer.h"

#include <new>
#include <utility>

namespace host {

LargeBuffer::LargeBuffer(std::size_t bytes) : size_(bytes) {
  if (bytes == 0) {
    return;
  }
  data_ = MapZeroedPages(bytes);
  if (data_ == nullptr) {
    throw std::bad_alloc();
  }
}

LargeBuffer::~LargeBuffer() {
  if (data_ != nullptr) {
    UnmapPages(data_, size_);
  }
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) {
      UnmapPages(data_, size_);
    }
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace host
