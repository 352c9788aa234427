// Fetching a file over HTTP(S) into place: the chain of requests that follows redirects.
#include "net/download.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "net/body_writer.h"
#include "net/client.h"
#include "net/download_internal.h"
#include "net/part_record.h"
#include "net/proxy.h"
#include "net/transfer.h"
#include "utils/exe_path.h"
#include "utils/log.h"
#include "utils/text.h"

namespace net {

namespace {

// One chain holds the first request and at most this many more that follow redirects.
constexpr int kMaxRequests = 10;

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// Where an earlier run's partial file lets this download carry on: the byte to ask the
// rest from, with the record that says what the file is; 0 to fetch it whole.
std::int64_t PlanResume(const std::string& url, const std::string& path, PartRecord* record) {
  utils::Result<PartRecord> found = ReadPartRecord(RecordPath(path));
  struct stat st {};
  if (found.error || ::stat(PartPath(path).c_str(), &st) != 0) {
    return 0;
  }
  *record = found.value;
  return ResumeOffset(found.value, url, static_cast<std::int64_t>(st.st_size));
}

// The options that change from one request to the next: the address, the proxy, and when
// resuming the range of the file still missing. A range is asked only if the file is
// unchanged, and never in a compressed form, whose bytes would not be the file's.
utils::Error SetRequestOptions(CURL* curl, const std::string& url, const std::string& proxy,
                               std::int64_t resume_from, const PartRecord& record,
                               HeaderList* headers) {
  const bool ranged = resume_from > 0;
  const std::string range = ranged ? std::to_string(resume_from) + "-" : "";
  headers->reset(ranged ? curl_slist_append(nullptr, ("If-Range: " + record.validator).c_str())
                        : nullptr);
  if (ranged && !*headers) {
    return utils::Error("cannot make the If-Range header");
  }
  utils::Error error = SetOption(curl, CURLOPT_URL, "CURLOPT_URL", url.c_str());
  if (!error) {
    error = SetOption(curl, CURLOPT_PROXY, "CURLOPT_PROXY", proxy.c_str());
  }
  if (!error) {
    error = SetOption(curl, CURLOPT_RANGE, "CURLOPT_RANGE", ranged ? range.c_str() : nullptr);
  }
  if (!error) {
    error = SetOption(curl, CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers->get());
  }
  if (!error) {
    error = SetOption(curl, CURLOPT_ACCEPT_ENCODING, "CURLOPT_ACCEPT_ENCODING",
                      ranged ? nullptr : "gzip");
  }
  return error;
}

}  // namespace

utils::Error downloadWithLimits(const std::string& url, const std::string& path,
                                const Settings& settings, const HttpLimits& limits) {
  InitClientOnce(settings);
  const std::string part_path = PartPath(path);
  const std::string record_path = RecordPath(path);
  // The handle calls back into t until it is cleaned up, so t is made first; the file is
  // made last so that it is always closed before the response.
  char error_buffer[CURL_ERROR_SIZE] = "";
  Transfer t;
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) {
    return utils::Error("failed to make HTTP GET request: cannot start the HTTP client");
  }
  HeaderList headers;
  FileCloser file;
  t.curl = curl.get();
  t.part_path = &part_path;
  t.record_path = &record_path;
  t.file = &file;
  t.url = &url;
  t.limits = &limits;
  t.resume_from = PlanResume(url, path, &t.record);
  if (utils::Error error = SetCommonOptions(curl.get(), settings, &t, error_buffer); error) {
    return error.Wrap("failed to make HTTP GET request");
  }

  std::string current = url;
  for (int request = 1;; ++request) {
    const std::string proxy = proxyForUrl(current, ProcessEnv);
    if (utils::Error error =
            SetRequestOptions(curl.get(), current, proxy, t.resume_from, t.record, &headers)) {
      return error.Wrap("failed to make HTTP GET request");
    }
    error_buffer[0] = '\0';
    t.outcome = Transfer::Outcome::kNone;
    t.in_headers = false;
    StartRequest(&t);
    const CURLcode rc = curl_easy_perform(curl.get());

    switch (t.outcome) {
      case Transfer::Outcome::kRejected:
        RemovePartial(path);
        return utils::Error::Format("failed to download file: HTTP status %s",
                                    t.status_text.c_str());
      case Transfer::Outcome::kRestart:
        // The file changed, or the server cannot give the rest of it: what is held goes,
        // and a new chain fetches the file whole.
        file.Close();
        RemovePartial(path);
        t.resume_from = 0;
        current = url;
        request = 0;
        continue;
      case Transfer::Outcome::kCreateFailed:
        return t.error.Wrap("failed to create target file");
      case Transfer::Outcome::kBody: {
        utils::Error failure;
        if (t.write_failed) {
          failure = t.error;
        } else {
          utils::Print(t.progress->Read(0, true, progressReader::Clock::now()));
          if (rc != CURLE_OK) {
            failure = utils::Error::Format("read %s: %s", current.c_str(),
                                           CurlCause(rc, error_buffer).c_str());
          }
        }
        if (!failure) {
          failure = PutInPlace(&t, path);
        } else if (!file.Close()) {
          // The bytes kept for the next run may not all have reached the disk.
          RemovePartial(path);
        }
        utils::Print(utils::EraseLine);
        if (failure) {
          return failure.Wrap("failed to copy file to target file");
        }
        utils::Logf("[INFO] Successfully downloaded %.2f MB to %s\n",
                    static_cast<double>(t.progress->bytesRead) / utils::BytesPerMB, path.c_str());
        return utils::Error();
      }
      case Transfer::Outcome::kRedirect:
        if (rc == CURLE_OK) {
          break;
        }
        [[fallthrough]];
      case Transfer::Outcome::kNone:
        if (!t.timeout.empty()) {
          return RequestError(current, proxy, t.timeout).Wrap("failed to make HTTP GET request");
        }
        if (rc != CURLE_OK) {
          return RequestError(current, proxy, CurlCause(rc, error_buffer))
              .Wrap("failed to make HTTP GET request");
        }
        return RequestError(current, proxy, "the server sent no response")
            .Wrap("failed to make HTTP GET request");
    }

    char* target = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &target);
    if (target == nullptr) {
      return RequestError(current, proxy, "redirect to an address that cannot be followed")
          .Wrap("failed to make HTTP GET request");
    }
    const std::string next = target;
    if (request == kMaxRequests) {
      return utils::Error::Format("GET %s: stopped after %d redirects", next.c_str(), kMaxRequests)
          .Wrap("failed to make HTTP GET request");
    }
    current = next;
  }
}

utils::Error extractDownloadFile(const std::string& url, const std::string& path,
                                 const Settings& settings) {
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
