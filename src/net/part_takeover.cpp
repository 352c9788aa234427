// Keeping a slow or stalled connection from holding up the end of a download over several:
// which part a connection with nothing left takes, and when a silent one gives its part up.
#include <algorithm>
#include <chrono>

#include "net/http/client.h"
#include "net/segments.h"

namespace net {

namespace {

using Clock = utils::progressReader::Clock;

// For how many windows the pace of an answer that brought its whole part counts as the
// best seen.
constexpr int kPaceMemory = 5;

// How long f would take to bring the rest of its part at the pace of its answer so far;
// empty when it cannot be told yet.
std::optional<double> SecondsLeft(Segments* s, const PartFetch& f, Clock::time_point now) {
  const RangePlan::Part* part = PartOf(&s->plan, f.id);
  const double elapsed = std::chrono::duration<double>(now - f.began).count();
  if (part == nullptr || f.state != PartFetch::State::kFetching || f.brought <= 0 || elapsed <= 0) {
    return std::nullopt;
  }
  const double rate = static_cast<double>(f.brought) / elapsed;
  return static_cast<double>(part->end - part->next) / rate;
}

}  // namespace

std::optional<Span> ClaimNext(Segments* s, PartFetch* f) {
  if (std::optional<Span> span = Claim(&s->plan, f->id, s->settings->SmallestPart)) {
    return span;
  }
  // Nothing is left by the usual rule: the slowest part's back half, when its connection
  // would take a while yet. Each split halves the time, so the splits soon stop.
  const Clock::time_point now = Clock::now();
  const PartFetch* slowest = nullptr;
  double longest = std::chrono::duration<double>(s->settings->SplitTailFrom).count();
  for (const auto& other : s->fetches) {
    const std::optional<double> left = SecondsLeft(s, *other, now);
    if (other.get() != f && left && *left > longest) {
      slowest = other.get();
      longest = *left;
    }
  }
  if (slowest == nullptr) {
    return std::nullopt;
  }
  const RangePlan::Part* part = PartOf(&s->plan, slowest->id);
  const std::int64_t half = (part->end - part->next) / 2;
  if (half <= 0) {
    return std::nullopt;
  }
  return TakeTail(&s->plan, f->id, slowest->id, part->end - half);
}

void NoteFinishedPace(Segments* s, const PartFetch& f) {
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - f.began).count();
  if (seconds > 0) {
    s->finished_rate = static_cast<double>(f.brought) / seconds;
    s->finished_at = now;
  }
}

void HandOverSlow(Segments* s) {
  const Clock::time_point now = Clock::now();
  const auto window = s->settings->RateWindow;
  double best = 0;
  for (const auto& f : s->fetches) {
    if (f->state == PartFetch::State::kFetching && now - f->window_at >= window) {
      const double seconds = std::chrono::duration<double>(now - f->window_at).count();
      f->rate = static_cast<double>(f->brought - f->window_from) / seconds;
      f->window_at = now;
      f->window_from = f->brought;
    }
    best = std::max(best, f->state == PartFetch::State::kFetching ? f->rate : 0.0);
  }
  // An answer that ended lately counts too (all the live connections may have landed on the
  // slow mirror); one from long ago says little of the line now.
  if (now - s->finished_at <= kPaceMemory * window) {
    best = std::max(best, s->finished_rate);
  }
  const double window_seconds = std::chrono::duration<double>(window).count();
  for (const auto& f : s->fetches) {
    const RangePlan::Part* part = PartOf(&s->plan, f->id);
    if (s->slow_handovers >= s->settings->SlowHandOvers) {
      return;
    }
    if (f->state != PartFetch::State::kFetching || f->rate < 0 || part == nullptr ||
        f->rate * s->settings->SlowShare >= best) {
      continue;
    }
    // It gives way only when that saves time: the rest at its pace takes longer than at the
    // best pace after a window in which a new connection shows its own.
    const auto left = static_cast<double>(part->end - part->next);
    if (left / std::max(f->rate, 1.0) <= left / best + 2 * window_seconds) {
      continue;
    }
    Detach(s, f.get());
    Release(&s->plan, f->id);
    f->state = PartFetch::State::kClosed;
    ++s->slow_handovers;
    // As after a cut, but bytes did move: a connection opens in its place, at the original
    // address, whose next answer may come from a faster mirror.
    s->cause = "far slower than the other connections";
    s->held_at_cut = SpanBytes(s->plan.held);
    s->moved_since_cut = true;
  }
}

void HandOverStalled(Segments* s) {
  const Clock::time_point now = Clock::now();
  const auto after = s->settings->HandOverAfter;
  bool others_move = false;
  for (const auto& f : s->fetches) {
    others_move |= f->state == PartFetch::State::kFetching && now - f->moved < after;
  }
  if (!others_move) {
    return;  // all are silent: the network, not one connection; the time limits decide
  }
  for (const auto& f : s->fetches) {
    if (f->state == PartFetch::State::kFetching && now - f->moved >= after) {
      // Its answer ends here; what it did not bring is free for the others, and a new
      // connection opens in its place as after a cut.
      Detach(s, f.get());
      Release(&s->plan, f->id);
      f->state = PartFetch::State::kClosed;
      NoteCut(s, LimitCause("no data received", after));
    }
  }
}

}  // namespace net
