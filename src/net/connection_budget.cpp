// How many connections a download over several goes on with when the server turns some
// away or answers from another copy of the file, and what the log says of it.
#include <algorithm>

#include "net/segments.h"
#include "utils/log.h"

namespace net {

void FewerConnections(Segments* s) {
  s->budget->most = Live(*s);
  s->budget->tell_fewer = !s->budget->told_fewer;
}

void CopiesDiffer(Segments* s, PartFetch* f) {
  const bool again = f->proven && ++s->differing <= DifferingAnswers;
  if (again) {
    f->state = PartFetch::State::kIdle;
  } else {
    s->cause = "the server's copies of the file differ";
  }
  s->budget->most = std::min(s->budget->most, Live(*s) + (again ? 1 : 0));
  s->budget->tell_differ = !s->budget->told_differ;
}

void TellConnections(Segments* s) {
  if (!s->budget->tell_fewer && !s->budget->tell_differ) {
    return;
  }
  for (const auto& f : s->fetches) {
    if (f->state == PartFetch::State::kAsking) {
      return;
    }
  }
  const int live = Live(*s);
  if (live == 0) {
    return;
  }
  ConnectionBudget* b = s->budget;
  if (b->tell_fewer) {
    b->tell_fewer = false;
    b->told_fewer = true;
    utils::Print(utils::EraseLine);
    utils::Logf("[INFO] The server allows fewer connections; going on with %d.\n", live);
  }
  if (b->tell_differ) {
    b->tell_differ = false;
    b->told_differ = true;
    utils::Print(utils::EraseLine);
    utils::Logf("[INFO] The server's copies differ; going on with %d connection%s.\n", live,
                live == 1 ? "" : "s");
  }
}

}  // namespace net
