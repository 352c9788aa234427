// Large zero-filled memory on Linux: aligned to, and advised into, transparent huge pages.
#include <sys/mman.h>

#include <cstdint>

#include "host/large_buffer.h"

namespace host {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Huge-page sized requests are mapped in whole huge pages, the others as they are.
std::size_t MappedBytes(std::size_t bytes) {
  return bytes < kHugePage ? bytes : (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

}  // namespace

void* MapZeroedPages(std::size_t bytes) {
  bytes = MappedBytes(bytes);
  if (bytes < kHugePage) {
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return data == MAP_FAILED ? nullptr : data;
  }
  // Map a huge page more than needed, and give back what lies outside the aligned part.
  const std::size_t padded = bytes + kHugePage;
  void* raw = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    return nullptr;
  }
  char* const start = static_cast<char*>(raw);
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(start) % kHugePage;
  char* const aligned = misalignment == 0 ? start : start + (kHugePage - misalignment);
  if (aligned > start) {
    ::munmap(start, static_cast<std::size_t>(aligned - start));
  }
  char* const end = start + padded;
  if (end > aligned + bytes) {
    ::munmap(aligned + bytes, static_cast<std::size_t>(end - (aligned + bytes)));
  }
  void* data = aligned;
  // Only advice: without huge pages the memory works all the same.
  ::madvise(data, bytes, MADV_HUGEPAGE);
  return data;
}

void UnmapPages(void* data, std::size_t bytes) { ::munmap(data, MappedBytes(bytes)); }

}  // namespace host
