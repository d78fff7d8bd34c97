/*
 * Keeps idle connections in one list so a later request to the same origin and proxy can take one
 * over. Obtaining removes an entry from the list, recycling puts it back unless a limit is
 * reached, and a refused entry stays with the caller. One mutex guards the list and the sweep
 * flag. A delayed task on the looper removes entries past their expiry, then arms itself again for
 * the earliest one left.
 */
#include "ostreo/r2/src/download/net/ffmpeg/url_context_pool.h"

#include <algorithm>

#include "ostreo/r2/src/download/net/ffmpeg/url_layer.h"
#include "ostreo/r2/src/download/net/net_request_stop_helper.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"

namespace net::qo {

FFmpegUrlContextPool& FFmpegUrlContextPool::getInstance() {
    // Kept until exit: idle entries are then released without being closed.
    static auto* pool = new FFmpegUrlContextPool(turbo::Looper::defaultLooper(), turbo::steadyClock());
    return *pool;
}

FFmpegUrlContextPool::FFmpegUrlContextPool(std::shared_ptr<turbo::Looper> looper,
                                           std::shared_ptr<const turbo::Clock> clock)
    : _clock(std::move(clock)), _taskQueue(std::move(looper)) {
    _taskQueue.start();
}

FFmpegUrlContextPool::~FFmpegUrlContextPool() {
    // The sweep reaches this pool through a plain pointer, so the queue is detached before the
    // entries are taken apart.
    _taskQueue.detachFromLooper(TURBO_HERE);
    // Only pools made for a narrower scope end; their idle connections close with them.
    for (const auto& entry : _entries) destroyUrlContextEntry(entry);
}

int64_t FFmpegUrlContextPool::nowMs() const { return _clock->nowUs() / 1000; }

std::shared_ptr<UrlContextEntry> FFmpegUrlContextPool::obtainUrlContext(const std::string& url,
                                                                        const std::string& proxy) {
    const std::string origin = dl::URLUtils::getOriginFromURL(url);
    std::shared_ptr<UrlContextEntry> found;
    {
        std::lock_guard lock(_mutex);
        for (auto it = _entries.begin(); it != _entries.end(); ++it) {
            if ((*it)->origin == origin && (*it)->proxy == proxy) {
                found = *it;
                _entries.erase(it);
                break;
            }
        }
    }
    if (found) {
        VLOGD("obtainUrlContext origin:%s, results:%p", origin.c_str(), static_cast<void*>(found->context));
    }
    return found;
}

bool FFmpegUrlContextPool::recycleUrlContext(const std::shared_ptr<UrlContextEntry>& entry) {
    if (!entry) return false;
    // Held from the counts to the insertion, so two threads recycling at once cannot both take the
    // last place.
    std::lock_guard lock(_mutex);
    if (_entries.size() >= kMaxEntries) return false;
    size_t sameOrigin = 0;
    for (const auto& e : _entries) {
        if (e->origin == entry->origin) ++sameOrigin;
    }
    if (sameOrigin >= kMaxEntriesPerOrigin) return false;
    // Hooks called while idle reach no request.
    if (entry->opaque) entry->opaque->request.reset();
    entry->expiryMs = nowMs() + kIdleMs;
    _entries.push_back(entry);
    // One sweep armed at a time: a timer per recycle piles up on the shared
    // loop, and every removal of tasks there walks all of them.
    if (!_sweepArmed) armSweepLocked(kIdleMs * 1000);
    return true;
}

// Call with _mutex held. The flag takes the result of the post, so a post that yields false leaves
// the next recycle to try again.
void FFmpegUrlContextPool::armSweepLocked(int64_t delayUs) {
    _sweepArmed =
        _taskQueue.postRepeatedInternal(TURBO_HERE, 0, delayUs, 0, &FFmpegUrlContextPool::delayReleasedIfNeeded, this);
}

void FFmpegUrlContextPool::destroyUrlContextEntry(const std::shared_ptr<UrlContextEntry>& entry) {
    if (!entry) return;
    if (entry->context != nullptr) {
        urllayer::ffurl_close(entry->context);
        // Makes a later call on the same entry skip the close.
        entry->context = nullptr;
    }
    entry->opaque.reset();
}

void FFmpegUrlContextPool::delayReleasedIfNeeded() {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    std::lock_guard lock(_mutex);
    const int64_t now = nowMs();
    for (auto it = _entries.begin(); it != _entries.end();) {
        if ((*it)->expiryMs < now) {
            // The task's own copy keeps the entry alive after the erase, and the close is left to
            // the thread pool instead of being done here under the lock.
            NetRequestStopHelper::threadPool().execute([entry = *it] { destroyUrlContextEntry(entry); });
            it = _entries.erase(it);
        } else {
            ++it;
        }
    }
    _sweepArmed = false;
    if (_entries.empty()) return;
    // Example: an entry given back at 5,000,400 us expires at 35,000 ms. A sweep at 35,000,400 us
    // still reads 35,000 ms and keeps it, then arms the next one for 600 us later, when 35,001 ms
    // is reached.
    int64_t earliestMs = _entries.front()->expiryMs;
    for (const auto& entry : _entries) earliestMs = std::min(earliestMs, entry->expiryMs);
    // An entry goes once its expiry millisecond has passed.
    armSweepLocked(std::max<int64_t>((earliestMs + 1) * 1000 - _clock->nowUs(), 0));
}

size_t FFmpegUrlContextPool::idleCount() const {
    std::lock_guard lock(_mutex);
    return _entries.size();
}

}  // namespace net::qo
