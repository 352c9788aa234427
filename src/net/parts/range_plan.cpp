// Which bytes of a file several connections fetch: what is held, what each connection is
// fetching, and which part a connection takes next.
#include "net/parts/range_plan.h"

#include <algorithm>

namespace net {

void AddSpan(std::vector<Span>* spans, Span span) {
  if (span.size() <= 0) {
    return;
  }
  // The first span that ends at or after the new one's start may touch it.
  auto it = std::lower_bound(spans->begin(), spans->end(), span.first,
                             [](const Span& s, std::int64_t first) { return s.end < first; });
  auto last = it;
  while (last != spans->end() && last->first <= span.end) {
    span.first = std::min(span.first, last->first);
    span.end = std::max(span.end, last->end);
    ++last;
  }
  it = spans->erase(it, last);
  spans->insert(it, span);
}

std::int64_t SpanBytes(const std::vector<Span>& spans) {
  std::int64_t total = 0;
  for (const Span& s : spans) {
    total += s.size();
  }
  return total;
}

std::vector<Span> Unclaimed(const RangePlan& plan) {
  std::vector<Span> taken = plan.held;
  for (const RangePlan::Part& p : plan.parts) {
    AddSpan(&taken, {p.next, p.end});
  }
  std::vector<Span> free;
  std::int64_t at = 0;
  for (const Span& s : taken) {
    if (s.first > at) {
      free.push_back({at, s.first});
    }
    at = std::max(at, s.end);
  }
  if (at < plan.length) {
    free.push_back({at, plan.length});
  }
  return free;
}

std::optional<Span> Claim(RangePlan* plan, int owner, std::int64_t smallest, std::int64_t from) {
  const std::vector<Span> free = Unclaimed(*plan);
  std::optional<Span> taken;
  for (const Span& s : free) {
    if (s.first == from) {
      taken = s;
      break;
    }
    if (!taken || s.size() > taken->size()) {
      taken = s;
    }
  }
  if (!taken) {
    RangePlan::Part* victim = nullptr;
    for (RangePlan::Part& p : plan->parts) {
      if (victim == nullptr || p.end - p.next > victim->end - victim->next) {
        victim = &p;
      }
    }
    const std::int64_t half = victim == nullptr ? 0 : (victim->end - victim->next) / 2;
    if (half <= 0 || half < smallest) {
      return std::nullopt;
    }
    taken = Span{victim->end - half, victim->end};
    victim->end = taken->first;
  }
  plan->parts.push_back({owner, taken->first, taken->end});
  return taken;
}

std::optional<Span> TakeTail(RangePlan* plan, int owner, int victim, std::int64_t from) {
  RangePlan::Part* part = PartOf(plan, victim);
  if (part == nullptr || owner == victim || from < part->next || from >= part->end) {
    return std::nullopt;
  }
  const Span taken{from, part->end};
  part->end = from;
  plan->parts.push_back({owner, taken.first, taken.end});
  return taken;
}

RangePlan::Part* PartOf(RangePlan* plan, int owner) {
  for (RangePlan::Part& p : plan->parts) {
    if (p.owner == owner) {
      return &p;
    }
  }
  return nullptr;
}

void Extend(RangePlan* plan, int owner, std::int64_t limit) {
  RangePlan::Part* part = PartOf(plan, owner);
  if (part == nullptr) {
    return;
  }
  for (const Span& s : Unclaimed(*plan)) {
    if (s.first == part->end) {
      part->end = std::max(part->end, std::min(s.end, limit));
      return;
    }
  }
}

void Wrote(RangePlan* plan, int owner, std::int64_t count) {
  RangePlan::Part* part = PartOf(plan, owner);
  if (part == nullptr || count <= 0) {
    return;
  }
  AddSpan(&plan->held, {part->next, part->next + count});
  part->next += count;
}

void Release(RangePlan* plan, int owner) {
  std::erase_if(plan->parts, [owner](const RangePlan::Part& p) { return p.owner == owner; });
}

bool Complete(const RangePlan& plan) {
  return plan.length == 0 ||
         (plan.held.size() == 1 && plan.held[0].first == 0 && plan.held[0].end >= plan.length);
}

}  // namespace net
