// A compact set of lines, for hosts files of hundreds of thousands of lines.
#include "host/line_set.h"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

constexpr std::uint64_t kTagBits = 0xFF;
constexpr std::uint64_t kLengthBits = 0xFFFF;

// A multiply-and-shift hash over eight bytes at a time: much quicker than a byte-wise hash
// on lines of a few dozen bytes, and well mixed in the low bits that pick a slot.
std::uint64_t Hash(std::string_view line) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15;
  std::uint64_t hash = line.size() * kMultiplier;
  const char* p = line.data();
  std::size_t left = line.size();
  auto mix = [&hash](std::uint64_t word) {
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 29;
  };
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    mix(word);
  }
  if (left > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, left);
    mix(word);
  }
  hash ^= hash >> 32;
  hash *= kMultiplier;
  return hash ^ (hash >> 29);
}

// The tag kept in a reference: the hash's top bits, with the highest one set.
std::uint64_t Tag(std::uint64_t hash) { return (hash >> 56) | 0x80; }

std::uint64_t TagOf(std::uint64_t ref) { return (ref >> 16) & kTagBits; }
std::size_t LengthOf(std::uint64_t ref) { return static_cast<std::size_t>(ref & kLengthBits); }
std::size_t PositionOf(std::uint64_t ref) { return static_cast<std::size_t>(ref >> 24); }

}  // namespace

LineSet::LineSet(std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) {
    insert(line);
  }
}

std::string_view LineSet::At(std::uint64_t ref) const {
  const std::size_t position = PositionOf(ref);
  return {blocks_[position / kBlockBytes].data() + position % kBlockBytes, LengthOf(ref)};
}

std::size_t LineSet::Find(std::string_view line, std::uint64_t hash) const {
  const std::uint64_t* slot = slots();
  const std::size_t mask = slot_count() - 1;
  const std::uint64_t tag = Tag(hash);
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const std::uint64_t ref = slot[i];
    if (ref == 0) {
      return i;
    }
    if (TagOf(ref) == tag && LengthOf(ref) == line.size() && At(ref) == line) {
      return i;
    }
  }
}

void LineSet::reserve(std::size_t lines) {
  std::size_t wanted = kFirstSlots;
  while (lines * 10 > wanted * 7) {
    wanted *= 2;
  }
  if (wanted > slot_count()) {
    Rehash(wanted);
  }
}

void LineSet::Rehash(std::size_t new_slot_count) {
  LargeBuffer old = std::move(table_);
  const std::size_t old_count = old.size() / sizeof(std::uint64_t);
  table_ = LargeBuffer(new_slot_count * sizeof(std::uint64_t));
  std::uint64_t* slot = slots();
  const std::size_t mask = slot_count() - 1;
  const auto* old_slot = reinterpret_cast<const std::uint64_t*>(old.data());
  for (std::size_t j = 0; j < old_count; ++j) {
    const std::uint64_t ref = old_slot[j];
    if (ref == 0) {
      continue;
    }
    std::size_t i = static_cast<std::size_t>(Hash(At(ref))) & mask;
    while (slot[i] != 0) {
      i = (i + 1) & mask;
    }
    slot[i] = ref;
  }
}

bool LineSet::insert(std::string_view line) {
  if (line.size() > kMaxPackedLength) {
    return long_lines_.emplace(line).second;
  }
  reserve(count_ + 1);
  return InsertHashed(line, Hash(line));
}

void LineSet::insert_all(std::span<const std::string_view> lines) {
  constexpr std::size_t kGroup = 16;
  std::uint64_t hashes[kGroup];
  for (std::size_t start = 0; start < lines.size(); start += kGroup) {
    const std::span<const std::string_view> group =
        lines.subspan(start, std::min(kGroup, lines.size() - start));
    // Room first: the slots asked for below must be the ones written.
    reserve(count_ + group.size());
    const std::size_t mask = slot_count() - 1;
    for (std::size_t i = 0; i < group.size(); ++i) {
      hashes[i] = Hash(group[i]);
      __builtin_prefetch(slots() + (static_cast<std::size_t>(hashes[i]) & mask));
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (group[i].size() > kMaxPackedLength) {
        long_lines_.emplace(group[i]);
      } else {
        InsertHashed(group[i], hashes[i]);
      }
    }
  }
}

bool LineSet::InsertHashed(std::string_view line, std::uint64_t hash) {
  const std::size_t slot = Find(line, hash);
  if (slots()[slot] != 0) {
    return false;
  }
  // A line never straddles two blocks.
  if (kBlockBytes - block_used_ < line.size()) {
    blocks_.emplace_back(kBlockBytes);
    block_used_ = 0;
  }
  const std::size_t position = (blocks_.size() - 1) * kBlockBytes + block_used_;
  if (!line.empty()) {
    std::memcpy(blocks_.back().data() + block_used_, line.data(), line.size());
  }
  block_used_ += line.size();
  slots()[slot] = (static_cast<std::uint64_t>(position) << 24) | (Tag(hash) << 16) | line.size();
  ++count_;
  return true;
}

bool LineSet::contains(std::string_view line) const {
  if (line.size() > kMaxPackedLength) {
    return long_lines_.contains(std::string(line));
  }
  if (slot_count() == 0) {
    return false;
  }
  return slots()[Find(line, Hash(line))] != 0;
}

std::vector<std::string_view> LineSet::lines() const {
  std::vector<std::string_view> all;
  all.reserve(size());
  for (std::size_t i = 0; i < slot_count(); ++i) {
    if (slots()[i] != 0) {
      all.push_back(At(slots()[i]));
    }
  }
  for (const std::string& line : long_lines_) {
    all.emplace_back(line);
  }
  return all;
}

bool operator==(const LineSet& a, const LineSet& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::string_view line : a.lines()) {
    if (!b.contains(line)) {
      return false;
    }
  }
  return true;
}

}  // namespace host
