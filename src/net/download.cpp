// Fetching a file over HTTP(S) into place: the attempts, and the chain of requests that
// follows redirects in each.
#include "net/download.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "net/attempt.h"
#include "net/download_internal.h"
#include "net/failure.h"
#include "net/http/client.h"
#include "net/http/transfer.h"
#include "net/parts/part_record.h"
#include "net/segments.h"
#include "utils/exe_path.h"
#include "utils/interrupt.h"
#include "utils/log.h"
#include "utils/text.h"

namespace net {

namespace {

// A download cut off, or turned away for the moment, is tried again in the same run; so is
// an attempt after such a one that could not resolve the name or connect, as a network that
// dropped may take a moment to come back. At most this many attempts at one file...
constexpr int kDownloadAttempts = 5;
// ...after a wait of this many seconds before the second attempt, doubled before each later
// one, unless the server named a wait in seconds (Retry-After), which is granted up to
// kLongestRetryAfterSeconds.
constexpr int kFirstRetryWaitSeconds = 1;

// One attempt at the file: the chain of requests from url, resuming what the partial file
// holds when its record allows.
Attempt FetchOnce(const std::string& url, const std::string& path, const Settings& settings,
                  const HttpLimits& limits, ConnectionBudget* budget) {
  Run run;
  if (utils::Error error = Prepare(&run, url, path, settings, limits, budget)) {
    return Final(error.Wrap("failed to make HTTP GET request"));
  }
  Transfer& t = run.t;
  std::string current = url;
  for (int request = 1;; ++request) {
    const std::string range = t.ranged ? std::to_string(t.resume_from) + "-" : "";
    const std::string proxy = ProxyFor(&run.segments, current);
    if (utils::Error error = SetUpRequest(run.curl.get(), &t, current, proxy, range,
                                          t.record.validator, &run.headers)) {
      return Final(error.Wrap("failed to make HTTP GET request"));
    }
    run.segments.url = current;
    const CURLcode rc = Perform(&run.segments, run.curl.get());

    // Over several connections, the parts decide how the body went.
    switch (run.segments.begun ? Transfer::Outcome::kBody : t.outcome) {
      case Transfer::Outcome::kRejected:
        return Rejected(t, path);
      case Transfer::Outcome::kChanged:
        return Changed(&run, path);
      case Transfer::Outcome::kRestart:
        StartOver(&run, path);
        current = url;
        request = 0;
        continue;
      case Transfer::Outcome::kCreateFailed:
        return Final(t.error.Wrap("failed to create target file"));
      case Transfer::Outcome::kBody:
        return BodyEnded(&run, path, current, rc);
      case Transfer::Outcome::kRedirect:
        if (rc == CURLE_OK) {
          break;
        }
        [[fallthrough]];
      case Transfer::Outcome::kNone:
        if (rc != CURLE_OK && TryTicketInstead(&run.segments, current, proxy, run.curl.get())) {
          --request;  // the same request, with the user's ticket in place of the password
          continue;
        }
        if (rc != CURLE_OK && CannotReach(run.curl.get(), rc, t) &&
            PassOver(&run.segments, current, proxy)) {
          --request;  // the same request, through the route's next proxy, at once
          continue;
        }
        return NoAnswer(&run, current, proxy, rc);
    }
    utils::Result<std::string> next = RedirectTarget(run.curl.get(), current, proxy, request);
    if (next.error) {
      return Final(next.error.Wrap("failed to make HTTP GET request"));
    }
    current = next.value;
  }
}

}  // namespace

utils::Error downloadWithLimits(const std::string& url, const std::string& path,
                                const Settings& settings, const HttpLimits& limits) {
  int backoff = kFirstRetryWaitSeconds;
  ConnectionBudget budget{settings.DownloadConnections};
  for (int attempt = 1;; ++attempt) {
    const Attempt result = FetchOnce(url, path, settings, limits, &budget);
    // Every attempt after the first follows an interruption: a network that dropped may not
    // be back yet. The first one fails at once on an address that leads nowhere.
    const bool passing = result.passing || (result.unreachable && attempt > 1);
    if (passing && attempt == kDownloadAttempts && result.changed) {
      // Every attempt may find another version: the last one did too.
      return utils::Error::Format("the file kept changing on the server (%d attempts)",
                                  kDownloadAttempts)
          .Wrap("failed to download file");
    }
    if (!result.error || !passing || attempt == kDownloadAttempts) {
      return result.error;
    }
    const int wait = result.retry_after >= 0 ? result.retry_after : backoff;
    backoff *= 2;
    WarnInterrupted(url, path, result.cause, wait, attempt + 1, kDownloadAttempts);
    utils::SleepUnlessInterrupted(settings.DownloadWaitSecond * wait);
  }
}

utils::Error extractDownloadFile(const std::string& url, const std::string& path,
                                 const Settings& settings) {
  // An interruption, also in a wait between attempts, ends the run once the record of what
  // arrived is written, and says what is kept.
  const utils::HeldInterruptions held([&] { return KeptWarning(url, path); });
  return downloadWithLimits(url, path, settings, HttpLimits{});
}

std::string DownloadDir(const Settings& settings) {
  return settings.DownloadDir.empty() ? utils::GetExecutePath() : settings.DownloadDir;
}

std::string DownloadPath(const Settings& settings, const std::string& url) {
  const std::string dir = DownloadDir(settings);
  const std::size_t slash = url.rfind('/');
  const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  // The executable may sit in the root directory, whose path already ends in "/".
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

}  // namespace net
