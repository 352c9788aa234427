// Large zero-filled memory on macOS: plain anonymous pages, backed as they are touched.
#include <sys/mman.h>

#include "host/large_buffer.h"

namespace host {

void* MapZeroedPages(std::size_t bytes) {
  void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  return data == MAP_FAILED ? nullptr : data;
}

void UnmapPages(void* data, std::size_t bytes) { ::munmap(data, bytes); }

}  // namespace host
