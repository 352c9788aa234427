// The first connection of an attempt acting on its answer: a redirect or refusal ends the
// request; a body begins the partial file or carries it on, over one connection or several.
#include <memory>
#include <utility>
#include <vector>

#include "net/body_writer.h"
#include "net/decide.h"
#include "net/segments.h"
#include "utils/log.h"
#include "utils/text.h"

namespace net {

namespace {

// A 206 that carries on the partial file: the rest of the body is added to it, after the
// bytes held, or in the parts missing when the file goes on over several connections.
bool StartAppending(Transfer* t, const FirstAnswer& answer) {
  OpenPartToAppend(t);
  if (t->outcome != Transfer::Outcome::kNone) {
    return false;
  }
  if (t->record.length != answer.length) {
    // The file came compressed before, of a length not known: the range's answer names it.
    t->record.length = answer.length;
    if (utils::Error error =
            answer.several ? utils::Error() : ReplacePartRecord(*t->record_path, t->record)) {
      t->error = error;
      t->outcome = Transfer::Outcome::kCreateFailed;
      return false;
    }
  }
  std::vector<Span> held;
  if (t->record.held) {
    held = *t->record.held;
  } else if (t->resume_from > 0) {
    held.push_back({0, t->resume_from});
  }
  const double total_mb = static_cast<double>(t->record.length) / utils::BytesPerMB;
  utils::Logf("[INFO] Total size: %.2f MB\n", total_mb);
  utils::Logf("[INFO] Resuming download at %.2f MB of %.2f MB\n",
              static_cast<double>(SpanBytes(held)) / utils::BytesPerMB, total_mb);
  t->outcome = Transfer::Outcome::kBody;
  t->progress = std::make_unique<utils::progressReader>(t->record.length,
                                                        utils::progressReader::Clock::now());
  t->progress->bytesRead = SpanBytes(held);
  return !answer.several || BeginSegments(t, std::move(held), answer.end);
}

// A 200: the whole file, into a new partial file with the record that answer made.
bool StartFromStart(Transfer* t, const FirstAnswer& answer) {
  t->changed = t->changed || answer.changed;
  const std::int64_t length = answer.record.length;
  if (length < 0) {
    utils::Log("[WARN] Downloading file of unknown size\n");
  } else {
    utils::Logf("[INFO] Total size: %.2f MB\n", static_cast<double>(length) / utils::BytesPerMB);
  }
  t->record = answer.record;
  t->resume_from = 0;
  CreatePart(t, t->record);
  if (t->outcome == Transfer::Outcome::kCreateFailed) {
    return false;
  }
  t->outcome = Transfer::Outcome::kBody;
  t->progress =
      std::make_unique<utils::progressReader>(length, utils::progressReader::Clock::now());
  return !answer.several || BeginSegments(t, {}, length);
}

}  // namespace

void AnswerAsFirst(Transfer* t, Segments* s) {
  t->owner = s;
  t->headers_ended = FirstHeadersEnded;
  t->take_body = WriteBody;
}

bool FirstHeadersEnded(Transfer* t) {
  const auto* s = static_cast<const Segments*>(t->owner);
  const FirstAnswer answer = DecideFirstAnswer(
      t->head, Asked{*t->url, t->ranged, t->resume_from, t->record}, *s->settings);
  switch (answer.action) {
    case FirstAnswer::Action::kRedirect:
      t->outcome = Transfer::Outcome::kRedirect;
      return true;
    case FirstAnswer::Action::kRejected:
      t->outcome = Transfer::Outcome::kRejected;
      return false;
    case FirstAnswer::Action::kRestart:
      t->outcome = Transfer::Outcome::kRestart;
      return false;
    case FirstAnswer::Action::kChanged:
      t->changed = true;
      t->outcome = Transfer::Outcome::kChanged;
      return false;
    case FirstAnswer::Action::kContinue:
      return StartAppending(t, answer);
    case FirstAnswer::Action::kFromStart:
      return StartFromStart(t, answer);
  }
  return false;
}

}  // namespace net
