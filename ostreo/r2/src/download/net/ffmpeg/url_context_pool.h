#pragma once

// Idle kept-alive connections of the URL layer, per origin, so the next
// request to the same origin sends its GET on an open connection. At most 20
// idle, 6 per origin, each closed 30 s after it was given back. Thread-safe;
// requests call in from their own loops, the sweep runs on the pool's looper,
// which holds at most one sweep of the pool at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/net/interrupt_callback_opaque.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/task_queue.h"

namespace net::urllayer {
struct URLContext;
}

namespace net::qo {

class FFmpegNetRequest;

// The interrupt-hook value of one connection: the request using it, if any.
// Touched only by the connection's current owner.
class UrlContextOpaque final : public r2::InterruptCallbackOpaque {
public:
    explicit UrlContextOpaque(std::weak_ptr<FFmpegNetRequest> request) : request(std::move(request)) {}
    int32_t getType() const override { return 1; }

    std::weak_ptr<FFmpegNetRequest> request;
};

// One connection. Dropping the object does not close the connection; only
// FFmpegUrlContextPool::destroyUrlContextEntry does.
struct UrlContextEntry {
    std::string origin;
    // The proxy the connection runs through; empty when direct.
    std::string proxy;
    urllayer::URLContext* context = nullptr;
    std::unique_ptr<UrlContextOpaque> opaque;
    int64_t expiryMs = 0;  // steady clock, set when the entry enters the pool
    std::string peerAddress;
};

class FFmpegUrlContextPool {
public:
    static constexpr size_t kMaxEntries = 20;
    static constexpr size_t kMaxEntriesPerOrigin = 6;
    static constexpr int64_t kIdleMs = 30000;

    static FFmpegUrlContextPool& getInstance();

    // A pool whose sweeps run on looper and whose expiry reads clock (tests).
    FFmpegUrlContextPool(std::shared_ptr<turbo::Looper> looper, std::shared_ptr<const turbo::Clock> clock);
    // Closes the idle connections (the process's pool is never destroyed).
    ~FFmpegUrlContextPool();
    FFmpegUrlContextPool(const FFmpegUrlContextPool&) = delete;
    FFmpegUrlContextPool& operator=(const FFmpegUrlContextPool&) = delete;

    // Takes out the first idle entry of url's origin reached the same way
    // (direct, or through the same proxy), expired or not; empty when there
    // is none.
    std::shared_ptr<UrlContextEntry> obtainUrlContext(const std::string& url, const std::string& proxy = {});
    // True when the pool took the entry; false leaves it with the caller.
    bool recycleUrlContext(const std::shared_ptr<UrlContextEntry>& entry);
    // Closes the connection and frees the opaque; any thread.
    static void destroyUrlContextEntry(const std::shared_ptr<UrlContextEntry>& entry);

    size_t idleCount() const;

private:
    void delayReleasedIfNeeded();
    void armSweepLocked(int64_t delayUs);
    int64_t nowMs() const;

    std::shared_ptr<const turbo::Clock> _clock;
    mutable std::mutex _mutex;
    std::vector<std::shared_ptr<UrlContextEntry>> _entries;
    bool _sweepArmed = false;     // under _mutex
    turbo::TaskQueue _taskQueue;  // last: its tasks capture this
};

}  // namespace net::qo
