// One connection of a download over several: whether a download may use several, how a
// connection asks for a part, and how the answer is judged and written.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "net/decide.h"
#include "net/segments.h"
#include "utils/io.h"
#include "utils/log.h"

namespace net {

namespace {

// Lets f's answer run on past the end of its part, up to the end of what it asked: into
// bytes nobody fetches, and into the part of a connection still waiting for its answer.
// Those bytes then come without another request; the waiting connection's answer finds its
// part gone, writes nothing, and the connection takes another part.
void RunOn(Segments* s, PartFetch* f) {
  for (;;) {
    Extend(&s->plan, f->id, f->asked.end);
    const std::int64_t end = PartOf(&s->plan, f->id)->end;
    PartFetch* waiting = nullptr;
    for (const auto& other : s->fetches) {
      const RangePlan::Part* next = PartOf(&s->plan, other->id);
      if (other.get() != f && other->state == PartFetch::State::kAsking && next != nullptr &&
          next->next == end && next->end <= f->asked.end) {
        waiting = other.get();
      }
    }
    if (waiting == nullptr) {
      return;
    }
    const std::int64_t until = PartOf(&s->plan, waiting->id)->end;
    Release(&s->plan, waiting->id);
    PartOf(&s->plan, f->id)->end = until;
  }
}

// Where a connection that opens now starts: after a cut, at the original address, which
// leads to a redirect's target afresh; before, where the last part was answered.
std::string StartAddress(const Segments& s) { return s.held_at_cut >= 0 ? s.origin : s.url; }

// The answer to f's part ends at end, which may come before the part's end: the rest is
// free for the connections again, and f takes another part once this answer is done.
void EndsAt(Segments* s, PartFetch* f, std::int64_t end) {
  f->asked.end = std::min(f->asked.end, end);
  RangePlan::Part* part = PartOf(&s->plan, f->id);
  if (part != nullptr && part->end > end) {
    part->end = std::max(part->next, end);
  }
}

// Makes t the connection of f: its answers are those to f's parts.
void AnswerAsPart(Transfer* t, PartFetch* f) {
  t->owner = f;
  t->headers_ended = PartHeadersEnded;
  t->take_body = WritePart;
}

// A new attempt's state of s, from what the first answer began: the record, the held ranges
// and the partial file that t opened.
void StartAttempt(Segments* s, Transfer* t, std::vector<Span> held) {
  s->begun = true;
  s->differing = 0;
  s->slow_handovers = 0;
  s->finished_rate = 0;
  s->error = {};
  s->cause.clear();
  s->told_several = false;
  s->held_at_cut = -1;
  s->moved_since_cut = true;
  s->record = t->record;
  s->record.held = held;
  s->plan = RangePlan{};
  s->plan.length = t->record.length;
  s->plan.held = std::move(held);
  s->record_path = t->record_path;
  s->part_path = t->part_path;
  s->fd = t->file->get();
  s->progress = t->progress.get();
}

// The first connection, whose request is already under way, as the first fetch of s.
PartFetch* AdoptFirstConnection(Segments* s, Transfer* t) {
  if (s->fetches.empty()) {
    s->fetches.push_back(std::make_unique<PartFetch>());
  }
  PartFetch* f = s->fetches[0].get();
  f->segments = s;
  f->id = 0;
  f->curl = t->curl;
  f->t = t;
  f->url = s->url;
  f->requests = 1;
  f->sent_back = false;
  f->state = PartFetch::State::kFetching;
  f->answer = PartFetch::Answer::kNone;
  f->in_multi = true;
  f->proven = true;
  f->stopped = false;
  f->write_failed = false;
  f->began = f->moved = f->window_at = utils::progressReader::Clock::now();
  f->window_from = 0;
  f->rate = -1;
  f->brought = 0;
  return f;
}

}  // namespace

bool BeginSegments(Transfer* t, std::vector<Span> held, std::int64_t end) {
  auto* s = static_cast<Segments*>(t->owner);
  StartAttempt(s, t, std::move(held));
  PartFetch* f = AdoptFirstConnection(s, t);
  // The request asked everything from resume_from on; it fetches the gap that starts there.
  const std::optional<Span> first =
      Claim(&s->plan, f->id, s->settings->SmallestPart, t->resume_from);
  utils::Error error;
  if (!first || first->first != t->resume_from) {
    error = utils::Error::Format("no part of %s is missing at byte %lld", t->part_path->c_str(),
                                 static_cast<long long>(t->resume_from));
  } else if (!s->plan.held.empty() &&
             utils::RetryOnEintr([&] { return s->limits->sync_part(s->fd); }) != 0) {
    // The record vouches for bytes an earlier run wrote: they reach the disk first.
    error = utils::Error::Format("sync %s: %s", t->part_path->c_str(), std::strerror(errno));
  } else {
    f->asked = *first;
    EndsAt(s, f, end);
    AnswerAsPart(t, f);
    error = ReplacePartRecord(*t->record_path, s->record);
  }
  if (error) {
    s->begun = false;
    AnswerAsFirst(t, s);
    t->error = error;
    t->outcome = Transfer::Outcome::kCreateFailed;
    return false;
  }
  s->recorded_bytes = SpanBytes(s->plan.held);
  s->recorded_at = utils::progressReader::Clock::now();
  return true;
}

namespace {

// Asks for span on f's connection at url, as the next request of its chain.
utils::Error AskAt(Segments* s, PartFetch* f, Span span, const std::string& url) {
  const std::string range = std::to_string(span.first) + "-" + std::to_string(span.end - 1);
  const std::string proxy = ProxyFor(s, url);
  if (utils::Error error =
          SetUpRequest(f->curl, f->t, url, proxy, range, s->record.validator, &f->headers)) {
    return error;
  }
  f->url = url;
  f->proxy = proxy;
  ++f->requests;
  f->asked = span;
  f->state = PartFetch::State::kAsking;
  f->answer = PartFetch::Answer::kNone;
  f->stopped = false;
  f->moved = utils::progressReader::Clock::now();
  f->brought = 0;
  if (curl_multi_add_handle(s->multi, f->curl) != CURLM_OK) {
    return utils::Error("cannot start another connection");
  }
  f->in_multi = true;
  return {};
}

}  // namespace

utils::Error Ask(Segments* s, PartFetch* f, Span span) {
  f->requests = 0;
  f->sent_back = false;
  return AskAt(s, f, span, std::string(f->url));
}

bool AskElsewhere(Segments* s, PartFetch* f) {
  std::string next = s->origin;
  if (f->answer == PartFetch::Answer::kAgain) {
    f->sent_back = true;
  } else {
    char* target = nullptr;
    curl_easy_getinfo(f->curl, CURLINFO_REDIRECT_URL, &target);
    if (target == nullptr || f->requests >= kMaxRequests) {
      return false;
    }
    next = target;
  }
  const RangePlan::Part* part = PartOf(&s->plan, f->id);
  if (utils::Error error = AskAt(s, f, {part->next, part->end}, next)) {
    s->error = error;
  }
  return true;
}

utils::Result<PartFetch*> SpareFetch(Segments* s) {
  for (const auto& f : s->fetches) {
    if (f->state == PartFetch::State::kClosed) {
      f->proven = false;  // what it brought before says nothing of where it lands now
      f->url = StartAddress(*s);
      return {f.get(), {}};
    }
  }
  auto f = std::make_unique<PartFetch>();
  f->segments = s;
  f->id = static_cast<int>(s->fetches.size());
  f->own_transfer = std::make_unique<Transfer>();
  f->own_curl.reset(curl_easy_init());
  if (!f->own_curl) {
    return {nullptr, utils::Error("cannot start another connection")};
  }
  f->t = f->own_transfer.get();
  f->curl = f->own_curl.get();
  f->url = StartAddress(*s);
  f->t->curl = f->curl;
  f->t->limits = s->limits;
  AnswerAsPart(f->t, f.get());
  if (utils::Error error = SetCommonOptions(f->curl, *s->settings, f->t, f->error_buffer)) {
    return {nullptr, error};
  }
  s->fetches.push_back(std::move(f));
  return {s->fetches.back().get(), {}};
}

bool PartHeadersEnded(Transfer* t) {
  auto* f = static_cast<PartFetch*>(t->owner);
  switch (DecidePartAnswer(t->head, f->segments->record, f->asked)) {
    case PartAnswer::kDiffer:
      f->answer = PartFetch::Answer::kDiffer;
      return false;
    case PartAnswer::kFewer:
      f->answer = PartFetch::Answer::kFewer;
      return false;
    case PartAnswer::kRedirect:
      // Its body is dropped; the part is asked where it leads once it has ended.
      f->answer = PartFetch::Answer::kRedirect;
      t->outcome = Transfer::Outcome::kRedirect;
      return true;
    case PartAnswer::kGone: {
      // A redirect's target that no longer answers (a signed address past its time) sends the
      // part back to the original address, once, before the refusal counts.
      const bool again = f->url != f->segments->origin && !f->sent_back;
      f->answer = again ? PartFetch::Answer::kAgain : PartFetch::Answer::kFewer;
      return false;
    }
    case PartAnswer::kBody:
      break;
  }
  Segments* s = f->segments;
  s->url = f->url;
  EndsAt(s, f, PartEnd(t->head, f->asked.first, s->record.length));
  t->outcome = Transfer::Outcome::kBody;
  f->state = PartFetch::State::kFetching;
  f->proven = true;
  f->began = f->moved = f->window_at = utils::progressReader::Clock::now();
  f->window_from = 0;
  f->rate = -1;
  return true;
}

size_t WritePart(Transfer* t, char* data, size_t n) {
  auto* f = static_cast<PartFetch*>(t->owner);
  Segments* s = f->segments;
  if (t->outcome != Transfer::Outcome::kBody) {
    return n;  // a redirect's body is dropped
  }
  RangePlan::Part* part = PartOf(&s->plan, f->id);
  if (part != nullptr && part->end - part->next < static_cast<std::int64_t>(n)) {
    RunOn(s, f);
    part = PartOf(&s->plan, f->id);
  }
  const std::int64_t room = part == nullptr ? 0 : part->end - part->next;
  const std::int64_t take = std::min(static_cast<std::int64_t>(n), room);
  if (take > 0) {
    if (utils::Error error = utils::WriteAllAt(
            s->fd, std::string_view(data, static_cast<size_t>(take)), part->next)) {
      t->error = error.Wrap("write " + *s->part_path);
      f->write_failed = true;
      return 0;
    }
    Wrote(&s->plan, f->id, take);
    t->body_moved = f->moved = utils::progressReader::Clock::now();
    f->brought += take;
    utils::Print(s->progress->Read(take, false, t->body_moved));
  }
  if (take < static_cast<std::int64_t>(n)) {
    // The part ends here (another connection took the rest of it): this answer is done with.
    f->stopped = true;
    return 0;
  }
  return n;
}

}  // namespace net
