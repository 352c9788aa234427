// Tests for sharing a file out among connections: claims, steals, and what is left.
#include "net/parts/range_plan.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using net::RangePlan;
using net::Span;

// One step of a case: a connection claims (from: the span start it asks for, -1 for any),
// writes count bytes of its part, or releases its part.
struct Step {
  enum { kClaim, kWrite, kRelease, kExtend } op;
  int owner;
  std::int64_t value;               // from, or count
  std::optional<Span> expect = {};  // what a claim gets
};

struct Case {
  const char* name;
  std::int64_t length;
  std::vector<Span> held;
  std::vector<Step> steps;
  std::vector<Span> unclaimed;  // afterwards
  bool complete = false;
};

std::string Show(const std::optional<Span>& s) {
  return s ? std::to_string(s->first) + "-" + std::to_string(s->end) : "none";
}

TEST(RangePlanTest, ClaimsStealsAndReleases) {
  constexpr std::int64_t kSmallest = 10;
  const Case cases[] = {
      {"four connections share a fresh file in quarters",
       100,
       {},
       {{Step::kClaim, 0, 0, Span{0, 100}},
        {Step::kClaim, 1, -1, Span{50, 100}},
        {Step::kClaim, 2, -1, Span{25, 50}},
        {Step::kClaim, 3, -1, Span{75, 100}}},
       {}},
      {"no part smaller than the smallest is split off",
       30,
       {},
       {{Step::kClaim, 0, 0, Span{0, 30}},
        {Step::kClaim, 1, -1, Span{15, 30}},
        {Step::kClaim, 2, -1, std::nullopt}},
       {}},
      {"the half is of what is still to come",
       100,
       {},
       {{Step::kClaim, 0, 0, Span{0, 100}},
        {Step::kWrite, 0, 40},
        {Step::kClaim, 1, -1, Span{70, 100}}},
       {}},
      {"unclaimed spans go whole, the asked one first, before any steal",
       100,
       {{0, 10}, {50, 60}},
       {{Step::kClaim, 0, 10, Span{10, 50}},
        {Step::kClaim, 1, -1, Span{60, 100}},
        {Step::kClaim, 2, -1, Span{30, 50}}},
       {}},
      {"a part given back is unclaimed from where it stopped",
       100,
       {},
       {{Step::kClaim, 0, 0, Span{0, 100}}, {Step::kWrite, 0, 30}, {Step::kRelease, 0, 0}},
       {{30, 100}}},
      {"a finished connection takes half of the slow one's rest",
       100,
       {},
       {{Step::kClaim, 0, 0, Span{0, 100}},
        {Step::kClaim, 1, -1, Span{50, 100}},
        {Step::kWrite, 1, 10},
        {Step::kWrite, 0, 50},
        {Step::kRelease, 0, 0},
        {Step::kClaim, 0, -1, Span{80, 100}}},
       {}},
      {"a part runs on into what another gave back, as far as its request asked",
       100,
       {},
       {{Step::kClaim, 0, 0, Span{0, 100}},
        {Step::kClaim, 1, -1, Span{50, 100}},
        {Step::kRelease, 1, 0},
        {Step::kWrite, 0, 50},
        {Step::kExtend, 0, 55},
        {Step::kWrite, 0, 5},
        {Step::kExtend, 0, 100},
        {Step::kClaim, 1, -1, Span{78, 100}}},
       {}},
      {"every byte written completes the file",
       40,
       {{0, 10}},
       {{Step::kClaim, 0, 10, Span{10, 40}},
        {Step::kClaim, 1, -1, Span{25, 40}},
        {Step::kWrite, 1, 15},
        {Step::kWrite, 0, 15},
        {Step::kRelease, 0, 0},
        {Step::kRelease, 1, 0},
        {Step::kClaim, 2, -1, std::nullopt}},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangePlan plan;
    plan.length = c.length;
    plan.held = c.held;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Step::kClaim:
          EXPECT_EQ(Show(net::Claim(&plan, step.owner, kSmallest, step.value)), Show(step.expect))
              << "claim by " << step.owner;
          break;
        case Step::kWrite:
          net::Wrote(&plan, step.owner, step.value);
          break;
        case Step::kRelease:
          net::Release(&plan, step.owner);
          break;
        case Step::kExtend:
          net::Extend(&plan, step.owner, step.value);
          break;
      }
    }
    EXPECT_EQ(net::Unclaimed(plan), c.unclaimed);
    EXPECT_EQ(net::Complete(plan), c.complete);
  }
}

TEST(RangePlanTest, SpansMergeWhereTheyTouch) {
  std::vector<Span> spans;
  for (const Span& s : {Span{20, 30}, Span{0, 5}, Span{5, 10}, Span{40, 50}, Span{25, 45}}) {
    net::AddSpan(&spans, s);
  }
  EXPECT_EQ(spans, (std::vector<Span>{{0, 10}, {20, 50}}));
  EXPECT_EQ(net::SpanBytes(spans), 40);
}

}  // namespace
