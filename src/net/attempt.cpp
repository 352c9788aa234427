// One attempt at a download: what it holds while it runs, and what each way its chain of
// requests can end comes to.
#include "net/attempt.h"

#include <sys/stat.h>

#include <utility>

#include "net/body_writer.h"
#include "net/failure.h"
#include "net/http/proxy_auth.h"
#include "net/parts/part_record.h"
#include "utils/log.h"
#include "utils/text.h"

namespace net {

namespace {

// Where an earlier run's partial file lets this download carry on: t asks a range from the
// first byte missing, with the record that says what the file is, or else the whole file.
void PlanResume(const std::string& url, const std::string& path, Transfer* t) {
  t->ranged = false;
  t->resume_from = 0;
  utils::Result<PartRecord> found = ReadPartRecord(RecordPath(path));
  struct stat st {};
  if (found.error || ::stat(PartPath(path).c_str(), &st) != 0) {
    return;
  }
  const std::int64_t from = ResumeOffset(found.value, url, static_cast<std::int64_t>(st.st_size));
  if (from >= 0) {
    t->record = found.value;
    t->ranged = true;
    t->resume_from = from;
  }
}

}  // namespace

Attempt Final(utils::Error error) { return {std::move(error), false, "", -1, false, false}; }

// Readies run for an attempt at url into path: the handle with the options every request
// shares, and what the partial file lets it carry on from.
utils::Error Prepare(Run* run, const std::string& url, const std::string& path,
                     const Settings& settings, const HttpLimits& limits, ConnectionBudget* budget) {
  InitClientOnce(settings);
  run->part_path = PartPath(path);
  run->record_path = RecordPath(path);
  run->curl.reset(curl_easy_init());
  Segments& segments = run->segments;
  segments.multi = curl_multi_init();
  if (!run->curl || segments.multi == nullptr) {
    return utils::Error("cannot start the HTTP client");
  }
  // Several connections to one server are separate connections, also over HTTP/2, where
  // streams that share a connection share its window too.
  curl_multi_setopt(segments.multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  segments.settings = &settings;
  segments.limits = &limits;
  segments.budget = budget;
  segments.origin = url;
  // What the server allowed in the attempt before does not carry over.
  budget->most = settings.DownloadConnections;
  Transfer& t = run->t;
  t.curl = run->curl.get();
  t.part_path = &run->part_path;
  t.record_path = &run->record_path;
  t.file = &run->file;
  t.url = &url;
  t.limits = &limits;
  AnswerAsFirst(&t, &segments);
  PlanResume(url, path, &t);
  return SetCommonOptions(run->curl.get(), settings, &t, run->error_buffer);
}

// A status that brings no file: the attempt ends, to be tried again when the server is only
// busy or failed for the moment.
Attempt Rejected(const Transfer& t, const std::string& path) {
  const std::string cause = "HTTP status " + t.head.status_text;
  const utils::Error error = utils::Error(cause).Wrap("failed to download file");
  if (PassingStatus(t.head.code)) {
    // The file is still to be had there.
    return {error, true, cause, RetryAfterSeconds(t.head.retry_after), false};
  }
  RemovePartial(path);
  return Final(error);
}

// What is held is of another version: it goes, and the next attempt starts over.
Attempt Changed(Run* run, const std::string& path) {
  run->file.Close();
  RemovePartial(path);
  const std::string cause = "the file changed on the server";
  return {utils::Error(cause).Wrap("failed to download file"), true, cause, -1, false, true};
}

// The server cannot give the rest of the file: what is held goes, and a new chain fetches
// the file whole. It asks no range, so this happens once an attempt.
void StartOver(Run* run, const std::string& path) {
  run->file.Close();
  RemovePartial(path);
  run->segments.begun = false;
  AnswerAsFirst(&run->t, &run->segments);
  run->t.ranged = false;
  run->t.resume_from = 0;
}

// The body's transfer ended, from current, with rc: the file goes in place, or the attempt
// ends with what is held kept for the next (when the body was cut off or stalled).
Attempt BodyEnded(Run* run, const std::string& path, const std::string& current, CURLcode rc) {
  Transfer& t = run->t;
  const Segments& segments = run->segments;
  utils::Error failure;
  std::string cause;  // of a read that failed: the body was cut off or stalled
  if (t.write_failed || segments.error) {
    failure = segments.begun ? segments.error : t.error;
  } else {
    utils::Print(t.progress->Read(0, true, utils::progressReader::Clock::now()));
    if (rc != CURLE_OK) {
      cause = segments.begun      ? segments.cause
              : t.timeout.empty() ? CurlCause(rc, run->error_buffer)
                                  : t.timeout;
      failure = utils::Error::Format("read %s: %s", current.c_str(), cause.c_str());
    }
  }
  if (!failure) {
    failure = PutInPlace(&t, path);
  } else if (!run->file.Close()) {
    // The bytes kept for the next run may not all have reached the disk.
    RemovePartial(path);
    cause.clear();
  }
  utils::Print(utils::EraseLine);
  if (failure) {
    return {failure.Wrap("failed to copy file to target file"),
            !cause.empty(),
            cause,
            -1,
            false,
            t.changed};
  }
  utils::Logf("[INFO] Successfully downloaded %.2f MB to %s\n",
              static_cast<double>(t.progress->bytesRead) / utils::BytesPerMB, path.c_str());
  return {};
}

// The request to current (through proxy) brought no usable answer: a time-out or a dropped
// connection passes; a name that does not resolve or a refused connection passes only after
// an interruption.
Attempt NoAnswer(Run* run, const std::string& current, const std::string& proxy, CURLcode rc) {
  const Transfer& t = run->t;
  std::string cause = t.timeout.empty() ? ProxySignInCause(run->curl.get(), proxy,
                                                           TicketInstead(run->segments, current))
                                        : t.timeout;
  if (cause.empty()) {
    cause = rc != CURLE_OK ? CurlCause(rc, run->error_buffer) : "the server sent no response";
  }
  const utils::Error error =
      RequestError(current, proxy, cause).Wrap("failed to make HTTP GET request");
  if (!t.timeout.empty() || (rc != CURLE_OK && DroppedBeforeTheAnswer(run->curl.get(), rc))) {
    return {error, true, cause, -1, false};
  }
  return {error, false, cause, -1, Unreachable(run->curl.get(), rc)};
}

// Where the redirect that answered request number `request` (to current, through proxy)
// leads, within the chain's limit.
utils::Result<std::string> RedirectTarget(CURL* curl, const std::string& current,
                                          const std::string& proxy, int request) {
  char* target = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
  if (target == nullptr) {
    return {"", RequestError(current, proxy, "redirect to an address that cannot be followed")};
  }
  if (request == kMaxRequests) {
    return {"", utils::Error::Format("GET %s: stopped after %d redirects", target, kMaxRequests)};
  }
  return {target, {}};
}

}  // namespace net
