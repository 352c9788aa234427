// What the download tests share: one download with its output captured, and the settings
// that trust a loopback server.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "https_server.h"
#include "net/download_internal.h"
#include "net/parts/range_plan.h"
#include "settings.h"
#include "utils/error.h"

namespace testutil {

// What one download left behind: its error, its log lines and its standard output.
struct Outcome {
  utils::Error error;
  std::string log;
  std::string out;
};

// Downloads url to path with the given limits, capturing the log and the progress line.
Outcome Fetch(const std::string& url, const std::string& path, const Settings& settings,
              const net::HttpLimits& limits = {});

// True when text holds part.
inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// n bytes that look random, the same for the same seed.
std::string RandomBytes(size_t n, unsigned seed = 7);

// plain in gzip's format.
std::string Gzip(const std::string& plain);

// Settings whose only trusted authority is the one that signed server's certificate, with
// each second of the waits between attempts cut to kWaitSecond.
Settings Trusting(const testserver::HttpsServer& server);

// Trusting(server), with several connections from 1 MiB on, in parts of 256 KiB and up.
Settings Several(const testserver::HttpsServer& server);
inline constexpr std::chrono::milliseconds kWaitSecond{10};

// The User-Agent every request sends: this program's name and version, then the running
// client library's.
std::string UserAgent();

// The part a request asked as "bytes=first-last", as [first, last + 1); none for another
// form.
std::optional<net::Span> AskedPart(const testserver::Request& r);

}  // namespace testutil
