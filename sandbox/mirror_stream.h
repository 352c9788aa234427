// What the sandbox's mirror sends for a download: the file, its byte ranges, and the faults
// that tests ask for (cuts, a hold, a damaged copy, a network that drops).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "https_server.h"

namespace sandbox {

class Gate;

// Serves body with its length and an ETag, and the bytes N to M (or to the end) to a request
// for "bytes=N-M" (or "bytes=N-") that names that ETag; paced for a watching person when slow,
// cut off half way through the file (or through the part asked, when the half is not in it)
// while cut (the answers still to cut, below 0 for every one) says so, and held half way at
// the gate hold when there is one. While damage is set, the next request gets a damaged copy under
// the same ETag, once. Each answer goes at most rate bytes a second (0: as fast as it can), as over
// a link that caps each connection. on_cut, when given, runs at each cut before the connection
// ends; until the steady clock reaches down_until, every answer is cut, as by a network that
// dropped.
testserver::Handler Streamer(
    const std::shared_ptr<const std::string>& whole, bool slow,
    const std::shared_ptr<std::atomic<int>>& cut, const std::shared_ptr<Gate>& hold = nullptr,
    const std::shared_ptr<std::atomic<bool>>& damage = nullptr, std::int64_t rate = 0,
    const std::function<void()>& on_cut = nullptr,
    const std::shared_ptr<std::atomic<std::int64_t>>& down_until = nullptr);

}  // namespace sandbox
