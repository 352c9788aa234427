// One download over several connections at once: opening the connections, handing out the
// parts as connections finish or fail, and keeping the record of what is held.
#include "net/segments.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "net/failure.h"
#include "utils/interrupt.h"
#include "utils/io.h"
#include "utils/log.h"

namespace net {

int Live(const Segments& s) {
  int live = 0;
  for (const auto& f : s.fetches) {
    live += f->state == PartFetch::State::kAsking || f->state == PartFetch::State::kFetching;
  }
  return live;
}

void Detach(Segments* s, PartFetch* f) {
  if (f->in_multi) {
    curl_multi_remove_handle(s->multi, f->curl);
    f->in_multi = false;
  }
}

void NoteCut(Segments* s, const std::string& cause) {
  s->cause = cause;
  const std::int64_t held = SpanBytes(s->plan.held);
  s->moved_since_cut = held > s->held_at_cut;
  s->held_at_cut = held;
}

namespace {

PartFetch* FetchOf(Segments* s, CURL* curl) {
  for (const auto& f : s->fetches) {
    if (f->curl == curl) {
      return f.get();
    }
  }
  return nullptr;
}

// Brings the record up to what is held: the bytes reach the disk first, then the record
// that names them.
utils::Error Record(Segments* s) {
  const std::vector<Span> held = s->plan.held;
  if (utils::RetryOnEintr([&] { return s->limits->sync_part(s->fd); }) != 0) {
    return utils::Error::Format("sync %s: %s", s->part_path->c_str(), std::strerror(errno));
  }
  s->record.held = held;
  if (utils::Error error = ReplacePartRecord(*s->record_path, s->record)) {
    return error;
  }
  s->recorded_bytes = SpanBytes(held);
  s->recorded_at = utils::progressReader::Clock::now();
  return {};
}

void RecordWhenDue(Segments* s) {
  const std::int64_t held = SpanBytes(s->plan.held);
  const bool due =
      held - s->recorded_bytes >= s->settings->RecordEveryBytes ||
      (held != s->recorded_bytes &&
       utils::progressReader::Clock::now() - s->recorded_at >= s->settings->RecordEvery);
  if (due) {
    s->error = Record(s);
  }
}

// Why a connection's request ended without its part.
std::string CauseOf(const PartFetch& f, CURLcode rc) {
  const Transfer& t = *f.t;
  if (!t.timeout.empty()) {
    return t.timeout;
  }
  if (f.answer == PartFetch::Answer::kFewer && t.head.code != 0) {
    return "HTTP status " + t.head.status_text;
  }
  if (rc != CURLE_OK) {
    return CurlCause(rc, t.error_buffer);
  }
  return "the answer ended before its part";
}

// A connection's request ended: its part is done, or given back.
void Finished(Segments* s, PartFetch* f, CURLcode rc) {
  Detach(s, f);
  // A proxy that cannot be reached: the part is asked again at once, where the request went,
  // through the route's next one.
  if (f->state == PartFetch::State::kAsking && rc != CURLE_OK && CannotReach(f->curl, rc, *f->t) &&
      PassOver(s, f->url, f->proxy)) {
    const RangePlan::Part* part = PartOf(&s->plan, f->id);
    if (part == nullptr) {
      f->state = PartFetch::State::kIdle;  // another connection's answer runs on through it
    } else if (utils::Error error = Ask(s, f, {part->next, part->end})) {
      s->error = error;
    }
    return;
  }
  const bool elsewhere = f->answer == PartFetch::Answer::kAgain ||
                         (f->answer == PartFetch::Answer::kRedirect && rc == CURLE_OK);
  if (elsewhere && PartOf(&s->plan, f->id) == nullptr) {
    f->state = PartFetch::State::kIdle;  // another connection brought its part meanwhile
    return;
  }
  if (elsewhere && AskElsewhere(s, f)) {
    return;
  }
  const RangePlan::Part* part = PartOf(&s->plan, f->id);
  const bool whole = part == nullptr || part->next == part->end;
  const bool fetching = f->state == PartFetch::State::kFetching;
  Release(&s->plan, f->id);
  f->state = PartFetch::State::kClosed;
  if (f->write_failed) {
    s->error = f->t->error;
  } else if (f->answer == PartFetch::Answer::kDiffer) {
    CopiesDiffer(s, f);
  } else if (fetching && whole) {
    NoteFinishedPace(s, *f);
    f->state = PartFetch::State::kIdle;
  } else if (fetching || (f->proven && f->answer == PartFetch::Answer::kNone)) {
    // Cut, stalled, or gone between parts: the part goes back to the others.
    NoteCut(s, CauseOf(*f, rc));
  } else {
    s->cause = CauseOf(*f, rc);
    FewerConnections(s);
  }
}

// Gives the connections between parts their next one, and opens more while the server
// allows and something is left to take.
void Schedule(Segments* s) {
  // All claims first, so that each request asks for its part as the later claims left it.
  std::vector<PartFetch*> asking;
  for (const auto& f : s->fetches) {
    if (f->state == PartFetch::State::kIdle) {
      f->state = PartFetch::State::kClosed;
      if (ClaimNext(s, f.get())) {
        f->state = PartFetch::State::kAsking;
        asking.push_back(f.get());
      }
    }
  }
  // A cut connection is replaced only when some connection brought bytes since the cut
  // before; when none did, the attempt ends once the others have.
  const bool may_open = s->moved_since_cut || SpanBytes(s->plan.held) > s->held_at_cut;
  while (may_open && Live(*s) < s->budget->most) {
    utils::Result<PartFetch*> f = SpareFetch(s);
    if (f.error) {
      s->error = f.error;
      return;
    }
    if (!ClaimNext(s, f.value)) {
      break;
    }
    f.value->state = PartFetch::State::kAsking;
    asking.push_back(f.value);
  }
  for (PartFetch* f : asking) {
    const RangePlan::Part* part = PartOf(&s->plan, f->id);
    if (utils::Error error = Ask(s, f, {part->next, part->end})) {
      s->error = error;
      return;
    }
  }
  if (!s->told_several && Live(*s) > 1) {
    s->told_several = true;
    utils::Logf("[INFO] Downloading over %d connections\n", Live(*s));
  }
}

// Ends every connection; the record says what is held unless the file is complete or no
// longer to be kept.
CURLcode End(Segments* s) {
  for (const auto& f : s->fetches) {
    Detach(s, f.get());
    Release(&s->plan, f->id);
    f->state = PartFetch::State::kClosed;
  }
  if (Complete(s->plan) && !s->error) {
    return CURLE_OK;
  }
  if (!s->error) {
    s->error = Record(s);
  }
  return CURLE_RECV_ERROR;
}

// Acts on each request that ended since the last look: a part's, or the first connection's
// (primary) while the parts have not begun, whose result goes to primary_rc.
void TakeFinished(Segments* s, CURL* primary, std::optional<CURLcode>* primary_rc) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(s->multi, &left)) {
    if (msg->msg != CURLMSG_DONE) {
      continue;
    }
    CURL* done = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    if (PartFetch* f = s->begun ? FetchOf(s, done) : nullptr) {
      Finished(s, f, rc);
    } else if (done == primary) {
      curl_multi_remove_handle(s->multi, done);
      s->primary_in_multi = false;
      *primary_rc = rc;
    }
  }
}

}  // namespace

Segments::~Segments() {
  for (const auto& f : fetches) {
    Detach(this, f.get());
  }
  if (primary_in_multi) {
    curl_multi_remove_handle(multi, primary);
  }
  // The connections kept alive close now, calling back into the fetches' transfers.
  if (multi != nullptr) {
    curl_multi_cleanup(multi);
  }
}

CURLcode Perform(Segments* s, CURL* curl) {
  s->primary = curl;
  if (curl_multi_add_handle(s->multi, curl) != CURLM_OK) {
    return CURLE_FAILED_INIT;
  }
  s->primary_in_multi = true;
  // An interruption ends the run only once the record says what the connections hold.
  struct Hold {
    Hold() { utils::HoldInterruptions(true); }
    ~Hold() { utils::HoldInterruptions(false); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
  } hold;
  std::optional<CURLcode> primary_rc;
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(s->multi, &running); mc != CURLM_OK) {
      utils::Error error =
          utils::Error::Format("the HTTP client failed: %s", curl_multi_strerror(mc));
      if (!s->begun) {
        return CURLE_FAILED_INIT;
      }
      s->error = error;
    }
    TakeFinished(s, curl, &primary_rc);
    if (s->begun) {
      // The first connection's handle is one of the fetches from here on.
      s->primary_in_multi = false;
      if (!s->error) {
        HandOverStalled(s);
        HandOverSlow(s);
        Schedule(s);
      }
      if (!s->error) {
        RecordWhenDue(s);
      }
      TellConnections(s);
      if (s->error || Complete(s->plan) || Live(*s) == 0) {
        return End(s);
      }
    } else if (primary_rc) {
      return *primary_rc;
    }
    if (const int signal_number = utils::PendingInterruption(); signal_number != 0) {
      if (s->begun) {
        End(s);
      }
      utils::EndByInterruption(signal_number);
    }
    curl_multi_poll(s->multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace net
