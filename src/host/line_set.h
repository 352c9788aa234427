// A compact set of lines: hosts files that block ad servers run to hundreds of thousands of
// lines, so the set keeps their bytes one after another in large blocks and indexes them
// with an open-addressing table of packed references.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "host/large_buffer.h"

namespace host {

class LineSet {
 public:
  LineSet() = default;
  LineSet(std::initializer_list<std::string_view> lines);

  LineSet(LineSet&&) noexcept = default;
  LineSet& operator=(LineSet&&) noexcept = default;
  LineSet(const LineSet&) = delete;
  LineSet& operator=(const LineSet&) = delete;

  // Adds line unless it is there already; returns whether it was added.
  bool insert(std::string_view line);
  // Adds each of the lines as insert does; taking them in groups lets the table's memory be
  // fetched for a whole group at once, which makes filling a large set much quicker.
  void insert_all(std::span<const std::string_view> lines);
  bool contains(std::string_view line) const;
  // Makes room for that many lines in all, so that adding them moves nothing.
  void reserve(std::size_t lines);
  std::size_t size() const { return count_ + long_lines_.size(); }
  bool empty() const { return size() == 0; }

  // Every line, in no particular order; the views live as long as the set.
  std::vector<std::string_view> lines() const;

  friend bool operator==(const LineSet& a, const LineSet& b);

 private:
  // A reference packs a line's position in the blocks (40 bits), a tag taken from its hash
  // (8 bits, the top one always set, so that 0 marks an empty slot) and its length (16 bits).
  static constexpr std::size_t kMaxPackedLength = 0xFFFF;
  static constexpr std::size_t kBlockBytes = std::size_t{2} << 20;
  static constexpr std::size_t kFirstSlots = 64;

  std::string_view At(std::uint64_t ref) const;
  // The slot that holds line, or the empty slot where it belongs.
  std::size_t Find(std::string_view line, std::uint64_t hash) const;
  void Rehash(std::size_t new_slot_count);
  bool InsertHashed(std::string_view line, std::uint64_t hash);

  std::uint64_t* slots() const { return reinterpret_cast<std::uint64_t*>(table_.data()); }
  std::size_t slot_count() const { return table_.size() / sizeof(std::uint64_t); }

  std::vector<LargeBuffer> blocks_;
  std::size_t block_used_ = kBlockBytes;  // bytes taken in the last block
  LargeBuffer table_;                     // the slots; a power of two of them
  std::size_t count_ = 0;
  // The rare line too long to pack.
  std::unordered_set<std::string> long_lines_;
};

}  // namespace host
