// What the sandbox's mirror sends for a download: the file, its byte ranges, and the faults
// that tests ask for (cuts, a hold, a damaged copy, a network that drops).
#include "mirror_stream.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "machine.h"

namespace sandbox {

namespace {

// The appliance with one byte of its disk changed, as a faulty server or disk would give it:
// in the first part of the file, which the first connection of a download fetches.
std::string Damaged(std::string appliance) {
  appliance[appliance.size() / 8] ^= 0x01;
  return appliance;
}

// True when the download that asks now is to be cut off: cuts counts those still to be,
// below 0 for every one.
bool TakeCut(std::atomic<int>* cuts) {
  int left = cuts->load();
  while (left > 0 && !cuts->compare_exchange_weak(left, left - 1)) {
  }
  return left != 0;
}

}  // namespace

testserver::Handler Streamer(const std::shared_ptr<const std::string>& whole, bool slow,
                             const std::shared_ptr<std::atomic<int>>& cut,
                             const std::shared_ptr<Gate>& hold,
                             const std::shared_ptr<std::atomic<bool>>& damage, std::int64_t rate,
                             const std::function<void()>& on_cut,
                             const std::shared_ptr<std::atomic<std::int64_t>>& down_until) {
  auto damaged = damage ? std::make_shared<const std::string>(Damaged(*whole)) : whole;
  return [whole, damaged, slow, cut, hold, damage, rate, on_cut, down_until](
             const testserver::Request& request, testserver::Connection& conn) {
    const auto& body = damage && damage->exchange(false) ? damaged : whole;
    const std::string etag = "\"mirror-" + std::to_string(body->size()) + "\"";
    const std::string range = request.Header("Range");
    const bool ranged = range.rfind("bytes=", 0) == 0 && request.Header("If-Range") == etag;
    size_t from = 0;
    size_t until = body->size();
    if (ranged) {
      char* dash = nullptr;
      from = std::min<size_t>(std::strtoull(range.c_str() + 6, &dash, 10), body->size());
      if (*dash == '-' && dash[1] != '\0') {
        until = std::clamp<size_t>(std::strtoull(dash + 1, nullptr, 10) + 1, from, body->size());
      }
    }
    const std::string status = ranged ? "206 Partial Content" : "200 OK";
    std::string head =
        "HTTP/1.1 " + status +
        "\r\nContent-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nETag: " + etag +
        "\r\nContent-Length: " + std::to_string(until - from) + "\r\n";
    if (ranged) {
      head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(until - 1) +
              "/" + std::to_string(body->size()) + "\r\n";
    }
    conn.Send(head + "\r\n");
    // Where this answer may be cut: half way through the file, or through the part when the
    // half is not in it. The count is taken when an answer gets there.
    const size_t half = body->size() / 2;
    const size_t cut_at = from < half && until > half ? half : from + (until - from) / 2;
    bool cut_checked = false;
    const size_t chunk = size_t{64} << 10;
    const auto pause = std::chrono::milliseconds(2000) * chunk / std::max<size_t>(until, 1);
    bool held = false;
    const auto began = std::chrono::steady_clock::now();
    for (size_t at = from; at < until;) {
      if (rate > 0) {
        std::this_thread::sleep_until(
            began +
            std::chrono::microseconds(static_cast<std::int64_t>(at - from) * 1000000 / rate));
      }
      if (hold && !held && at >= half) {
        held = true;
        // A byte every 50 ms: the installer's progress line keeps being redrawn.
        while (hold->Held(std::chrono::milliseconds(50))) {
          if (!conn.Send(std::string_view(*body).substr(at++, 1))) return;
        }
      }
      if (!cut_checked && at >= cut_at) {
        cut_checked = true;
        if (cut && TakeCut(cut.get())) {
          if (on_cut) on_cut();
          conn.CloseAfter();
          return;
        }
      }
      if (down_until &&
          std::chrono::steady_clock::now().time_since_epoch().count() < down_until->load()) {
        conn.CloseAfter();
        return;
      }
      size_t n = std::min(chunk, until - at);
      if (at < cut_at) n = std::min(n, cut_at - at);
      if (!conn.Send(std::string_view(*body).substr(at, n))) return;
      at += n;
      if (slow) std::this_thread::sleep_for(pause);
    }
  };
}

}  // namespace sandbox
