#pragma once

// Bounded blocking FIFO of media buffers between two threads (demux to
// decoder, decoder to player), limited by count, bytes and duration, with
// stop flags on each side. Every operation is thread-safe (one mutex); a get
// that cannot deliver answers a flag-4 marker buffer, never an empty handle.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/refcount_ptr.h"

namespace velora {

class MediaBufferQueue {
public:
    // Where a key-packet-aware drop stops.
    enum Mode : int32_t { Below = 0, AtLeast = 1, Nearest = 2 };
    // A visitor of iterateWithRemoval answers one of these per buffer.
    enum VisitAction : int32_t { VISIT_KEEP = 0, VISIT_REMOVE = 1, VISIT_STOP = 2 };
    using Filter = bool (*)(const MediaBuffer&);

    // Limits of 0 (0 or less for the duration) mean none.
    MediaBufferQueue(uint64_t maxLength, uint64_t maxSizeBytes, int64_t maxTimeUs);
    ~MediaBufferQueue();
    MediaBufferQueue(const MediaBufferQueue&) = delete;
    MediaBufferQueue& operator=(const MediaBufferQueue&) = delete;

    // Blocks while full unless noWait; a buffer may be refused or discarded silently.
    void put(const turbo::refcount_ptr<MediaBuffer>& buffer, bool noWait = false);
    turbo::refcount_ptr<MediaBuffer> get(const Filter& filter = nullptr);
    turbo::refcount_ptr<MediaBuffer> getNoBlock(const Filter& filter = nullptr);
    void waitForNotFull();
    bool hasKeyPacketInQueueHead(int32_t n);
    void clear();

    void setMaxLength(uint64_t n);
    void setMaxSizeBytes(uint64_t n);
    void setMaxTimeUs(int64_t us);
    void setGetStopped(bool stopped);
    void setPutStopped(bool stopped);
    // With true, releases every blocked putter and getter.
    void setWorkingStopped(bool stopped);

    int64_t getBufferTimeUs();
    int64_t getMaxTimeUs();
    // (buffers dropped, duration dropped in us)
    std::pair<uint32_t, int64_t> dropBufferUntilMeetMaxDurationUs(int64_t maxUs, bool keyAware, Mode mode);
    int64_t getFirstDataBufferTimeUs();
    uint32_t getDataBufferCount() const { return _dataCount; }

    // Walks from the head under the lock; the visitor (callable on
    // `const refcount_ptr<MediaBuffer>&`) answers a VisitAction per buffer.
    template <class Visitor>
    void iterateWithRemoval(Visitor visitor) {
        std::lock_guard<std::mutex> lock(_mutex);
        bool removed = false;
        for (auto it = _buffers.begin(); it != _buffers.end();) {
            VisitAction action = visitor(static_cast<const turbo::refcount_ptr<MediaBuffer>&>(*it));
            if (action == VISIT_STOP) break;
            if (action == VISIT_REMOVE) {
                if ((*it)->isDataBuffer()) onDataBufferErasedLocked(*it);
                it = _buffers.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
        if (removed) _notFull.notify_one();
    }

    static bool less_second(const turbo::refcount_ptr<MediaBuffer>& a, const turbo::refcount_ptr<MediaBuffer>& b);

    // Caller holds _mutex.
    bool _isFull() const;
    bool hasPlayableBuffersLocked() const;
    void onDataBufferErasedLocked(const turbo::refcount_ptr<MediaBuffer>& buffer);

    // Settings written by the queue's users, under _mutex or before the queue is shared.
    std::string _name;
    std::vector<turbo::refcount_ptr<MediaBuffer>> _buffers;
    std::mutex _mutex;
    std::condition_variable _notEmpty;
    std::condition_variable _notFull;
    uint64_t _maxLength = 0;
    uint64_t _maxSizeBytes = 0;
    int64_t _maxTimeUs = 0;
    bool _maxTimeFixed = false;
    bool _getStopped = false;
    bool _putStopped = false;
    bool _workingStopped = false;
    int64_t _lastGotTimeUs = 0;
    int64_t _lastPutTimeUs = 0;
    uint64_t _totalBytes = 0;
    int64_t _totalDurationUs = 0;
    std::atomic<uint32_t> _dataCount{0};
    uint32_t _keyCount = 0;
    bool _sortByTime = false;
    int64_t _ptsDurationUs = 0;
    int64_t _lastHeadTimeUs = 0;
    int64_t _dropUntilUs = 0;
    bool _fixDuration = false;

private:
    turbo::refcount_ptr<MediaBuffer> doGetBufferBlocked(const Filter& filter);
    void addDataBufferLocked(const turbo::refcount_ptr<MediaBuffer>& buffer);
};

}  // namespace velora
