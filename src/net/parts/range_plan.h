// net/parts/ holds the pure parts that the rooms above share: how a file is shared among
// connections (range_plan) and the record beside a partial file (part_record).
//
// This file: which bytes of a file several connections fetch: what is held, what each
// connection is fetching, and which part a connection takes next.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace net {

// The bytes [first, end) of a file.
struct Span {
  std::int64_t first = 0;
  std::int64_t end = 0;
  std::int64_t size() const { return end - first; }
  bool operator==(const Span&) const = default;
};

// Adds span to spans, which are kept sorted, apart and merged where they touch.
void AddSpan(std::vector<Span>* spans, Span span);
// How many bytes spans hold together.
std::int64_t SpanBytes(const std::vector<Span>& spans);

// The file of one download as its connections share it out.
struct RangePlan {
  // A part being fetched by one connection: it brings byte `next` next, and stops at `end`.
  struct Part {
    int owner = 0;
    std::int64_t next = 0;
    std::int64_t end = 0;
  };

  std::int64_t length = 0;
  std::vector<Span> held;   // written into the file
  std::vector<Part> parts;  // being fetched, at most one per owner
};

// The bytes neither held nor in a part still being fetched, in file order.
std::vector<Span> Unclaimed(const RangePlan& plan);

// Gives owner, which fetches nothing, its next part: the unclaimed span that starts at from
// when one does, otherwise the largest unclaimed span whole; when nothing is unclaimed, the
// back half of the largest part still being fetched, if that half is at least smallest bytes
// (its fetcher then stops where the half begins). Empty when nothing is left to take.
std::optional<Span> Claim(RangePlan* plan, int owner, std::int64_t smallest,
                          std::int64_t from = -1);

// Gives owner, which fetches nothing, the bytes of victim's part from `from` on; victim then
// stops there. Empty when victim fetches nothing or from is not inside what it has left.
std::optional<Span> TakeTail(RangePlan* plan, int owner, int victim, std::int64_t from);

// The part owner is fetching, or null.
RangePlan::Part* PartOf(RangePlan* plan, int owner);

// Lets owner's part run on into the unclaimed span that starts where it ends, up to limit:
// the connection fetches on rather than stop where nobody else carries on.
void Extend(RangePlan* plan, int owner, std::int64_t limit);

// Records that owner wrote count bytes at the next byte of its part.
void Wrote(RangePlan* plan, int owner, std::int64_t count);

// Ends owner's part, finished or not: what it did not bring is unclaimed again.
void Release(RangePlan* plan, int owner);

// True once every byte of the file is held.
bool Complete(const RangePlan& plan);

}  // namespace net
