// One attempt at a download: what it holds while it runs, and what each way its chain of
// requests can end comes to.
#pragma once

#include <curl/curl.h>

#include <string>

#include "net/http/client.h"
#include "net/http/limits.h"
#include "net/segments.h"
#include "net/http/transfer.h"
#include "settings.h"
#include "utils/error.h"

namespace net {

// What one attempt at the file came to: its error, none once the file is in place; and for a
// failure that may pass (a cut, a time-out, a busy server), the cause to show and the wait in
// seconds that the server asked for, -1 when it named none. unreachable: the name did not
// resolve or the connection was refused, which passes only after an interruption. changed:
// the server had another version than the bytes held, which were dropped.
struct Attempt {
  utils::Error error;
  bool passing = false;
  std::string cause;
  int retry_after = -1;
  bool unreachable = false;
  bool changed = false;
};

// An attempt that ended with error, which does not pass.
Attempt Final(utils::Error error);

// What one attempt holds while it runs. The handle calls back into t until it is cleaned
// up, so t comes before it; the file comes last so that it is always closed before the
// response.
struct Run {
  std::string part_path;
  std::string record_path;
  char error_buffer[CURL_ERROR_SIZE] = "";
  Transfer t;
  CurlHandle curl;
  // Cleans up its connections (calling back into t) before t and the handle go.
  Segments segments;
  HeaderList headers;
  FileCloser file;
};

// Readies run for an attempt at url into path: the handle with the options every request
// shares, and what the partial file lets it carry on from (a range from the first byte
// missing, with the record that says what the file is, or else the whole file).
utils::Error Prepare(Run* run, const std::string& url, const std::string& path,
                     const Settings& settings, const HttpLimits& limits, ConnectionBudget* budget);

// A status that brings no file: the attempt ends, to be tried again when the server is only
// busy or failed for the moment.
Attempt Rejected(const Transfer& t, const std::string& path);

// What is held is of another version: it goes, and the next attempt starts over.
Attempt Changed(Run* run, const std::string& path);

// The server cannot give the rest of the file: what is held goes, and a new chain fetches
// the file whole. It asks no range, so this happens once an attempt.
void StartOver(Run* run, const std::string& path);

// The body's transfer ended, from current, with rc: the file goes in place, or the attempt
// ends with what is held kept for the next (when the body was cut off or stalled).
Attempt BodyEnded(Run* run, const std::string& path, const std::string& current, CURLcode rc);

// The request to current (through proxy) brought no usable answer: a time-out or a dropped
// connection passes; a name that does not resolve or a refused connection passes only after
// an interruption.
Attempt NoAnswer(Run* run, const std::string& current, const std::string& proxy, CURLcode rc);

// Where the redirect that answered request number `request` of a chain (to current, through
// proxy) leads; an error once the chain holds kMaxRequests.
utils::Result<std::string> RedirectTarget(CURL* curl, const std::string& current,
                                          const std::string& proxy, int request);

}  // namespace net
