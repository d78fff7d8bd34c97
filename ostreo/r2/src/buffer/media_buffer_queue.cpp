/*
 * Passes buffers from producers to consumers under one mutex, with put waiting on _notFull and get
 * on _notEmpty. Data buffers are added to the byte, duration, data and key totals on put and taken
 * off again on removal, while markers travel through uncounted. Separate flags stop the put side,
 * the get side or the whole queue, and the waits check them again after each wake-up. In sorted
 * mode the queue orders pictures by time, and getNoBlock holds some back so that late ones can
 * still move ahead.
 */
#include "ostreo/r2/src/buffer/media_buffer_queue.h"

#include <algorithm>

#include "ostreo/turbo/log.h"

namespace velora {

using BufferRef = turbo::refcount_ptr<MediaBuffer>;

MediaBufferQueue::MediaBufferQueue(uint64_t maxLength, uint64_t maxSizeBytes, int64_t maxTimeUs)
    : _maxLength(maxLength), _maxSizeBytes(maxSizeBytes), _maxTimeUs(maxTimeUs) {}

MediaBufferQueue::~MediaBufferQueue() {
    std::lock_guard<std::mutex> lock(_mutex);
    _buffers.clear();
}

bool MediaBufferQueue::less_second(const BufferRef& a, const BufferRef& b) { return a->_timeUs < b->_timeUs; }

// A limit of 0 is off. Length and bytes are full on reaching the limit, time only beyond it: with
// 100000 us allowed and exactly 100000 queued, one more buffer still fits. Markers count towards
// the length only.
bool MediaBufferQueue::_isFull() const {
    if (_maxLength != 0 && _buffers.size() >= _maxLength) return true;
    if (_maxSizeBytes != 0 && _totalBytes >= _maxSizeBytes) return true;
    return _maxTimeUs > 0 && _totalDurationUs > _maxTimeUs;
}

// Exact reverse of addDataBufferLocked. Size, duration and key state must answer as they did on
// put, or the totals drift; a duration changed while queued has to be corrected in
// _totalDurationUs too.
void MediaBufferQueue::onDataBufferErasedLocked(const BufferRef& buffer) {
    _totalBytes -= buffer->getDataSize();
    _totalDurationUs -= buffer->_durationUs;
    _dataCount.fetch_sub(1, std::memory_order_relaxed);
    if (buffer->isKeyPacket()) --_keyCount;
}

void MediaBufferQueue::addDataBufferLocked(const BufferRef& buffer) {
    _lastPutTimeUs = buffer->_timeUs;
    _totalBytes += buffer->getDataSize();
    _totalDurationUs += buffer->_durationUs;
    _dataCount.fetch_add(1, std::memory_order_relaxed);
    if (buffer->isKeyPacket()) ++_keyCount;
    // Runs before the push, while back() is still the predecessor. A previous buffer at 0 lasting
    // 40000 us, followed by one at 100000, is stretched to 100000 and the total grows by 60000. A
    // gap above four durations, here 160000, is taken as a jump and left alone. In sorted mode the
    // last buffer need not be the neighbour in time.
    if (_fixDuration && !_sortByTime && !_buffers.empty() && _buffers.back()->isDataBuffer()) {
        MediaBuffer& previous = *_buffers.back();
        int64_t gap = buffer->_timeUs - previous._timeUs;
        if (gap != previous._durationUs && gap > 0 && gap <= 4 * previous._durationUs) {
            _totalDurationUs += gap - previous._durationUs;
            previous._durationUs = gap;
        }
    }
}

// Returns nothing to the caller, so a buffer refused by a stop or by the drop point is left out
// without notice. With noWait the limits are not checked and the queue may grow past them.
void MediaBufferQueue::put(const BufferRef& buffer, bool noWait) {
    std::unique_lock<std::mutex> lock(_mutex);
    // Live catch-up: data that ends before the drop point is discarded.
    auto discardedByDropPoint = [&]() {
        if (!buffer->isDataBuffer() || _dropUntilUs <= 0) return false;
        // With a drop point of 1000000, a buffer at 950000 lasting 40000 is dropped; one ending
        // exactly at 1000000 is kept and ends the dropping for all that follow.
        if (buffer->_timeUs + buffer->_durationUs < _dropUntilUs) {
            buffer->dropFrame();
            return true;
        }
        _dropUntilUs = 0;
        return false;
    };
    // Checked before waiting, so that data to be discarded does not block on a full queue.
    if (discardedByDropPoint()) return;

    bool putSideStopped = _putStopped;
    if (!noWait) {
        while (!_putStopped && _isFull()) {
            if (_workingStopped) return;
            _notFull.wait(lock);
        }
        // Read again because the lock was released during the wait.
        putSideStopped = _putStopped;
    }
    if (putSideStopped) {
        // One put is refused per stop of the put side.
        if (!_workingStopped) _putStopped = false;
        return;
    }
    if (_workingStopped) return;

    if (buffer->isDataBuffer()) {
        // The drop point may have been set while this put was waiting.
        if (discardedByDropPoint()) return;
        addDataBufferLocked(buffer);
    }
    _buffers.push_back(buffer);

    if (_sortByTime) {
        // A marker's place in the queue carries meaning; sorted by its own time it could overtake
        // pictures it must follow. One marker therefore suspends sorting of the whole queue.
        bool hasMarker = false;
        for (const auto& queued : _buffers) {
            if (queued->_flags != 0) {
                VLOGD("====  put MediaBufferQueue  hasOtherBuffer ");
                hasMarker = true;
            }
        }
        if (!hasMarker) std::sort(_buffers.begin(), _buffers.end(), less_second);
    }
    _notEmpty.notify_all();
}

// Needs the lock held and a queue that is not empty. A head refused by the filter stays queued,
// and the caller gets a marker instead.
BufferRef MediaBufferQueue::doGetBufferBlocked(const Filter& filter) {
    if (filter != nullptr && !filter(*_buffers.front())) {
        return MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_NO_BUFFER, 0);
    }
    BufferRef head = std::move(_buffers.front());
    _buffers.erase(_buffers.begin());
    if (head->isDataBuffer()) {
        _lastGotTimeUs = head->_timeUs;
        onDataBufferErasedLocked(head);
    }
    _notFull.notify_all();
    return head;
}

// Waits only while the queue is empty: a refusal by the filter comes back at once as a NO_BUFFER
// marker. The hold-back of sorted queues is not applied here, only in getNoBlock.
BufferRef MediaBufferQueue::get(const Filter& filter) {
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_getStopped) {
        // A stopped queue answers a marker even while buffers remain.
        if (_workingStopped) break;
        if (!_buffers.empty()) return doGetBufferBlocked(filter);
        _notEmpty.wait(lock);
    }
    return MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_NO_BUFFER, 0);
}

bool MediaBufferQueue::hasPlayableBuffersLocked() const {
    if (!_sortByTime) return !_buffers.empty();
    if (_buffers.size() >= 3) return true;
    // A sorted picture queue holds back its last two pictures unless a marker
    // says nothing more comes.
    return std::any_of(_buffers.begin(), _buffers.end(), [](const BufferRef& b) { return b->_flags != 0; });
}

BufferRef MediaBufferQueue::getNoBlock(const Filter& filter) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_buffers.empty() || _getStopped) return MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_NO_BUFFER, 0);
    if (!_sortByTime) return doGetBufferBlocked(filter);
    if (_buffers.size() < 3) {
        if (!hasPlayableBuffersLocked()) return MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_NO_BUFFER, 0);
        return doGetBufferBlocked(filter);
    }
    BufferRef head = _buffers[0];
    const BufferRef& next = _buffers[1];
    // 0 means the picture interval is not known yet; the gap between the first two pictures serves
    // as the first estimate.
    if (_ptsDurationUs == 0) {
        _ptsDurationUs = next->_timeUs - head->_timeUs;
    } else {
        if (!head->_lostPts) {
            // A head with a real stamp updates the interval: 120000 after a head at 80000 gives
            // 40000.
            int64_t d = head->_timeUs - _lastHeadTimeUs;
            if (d != _ptsDurationUs) _ptsDurationUs = d;
        }
        // A head without its own pts may be stamped too early. At an interval of 40000, a next
        // picture less than 60000 later goes first.
        if (head->_lostPts && next->_timeUs - head->_timeUs < _ptsDurationUs * 3 / 2) {
            VLOGD("==== MediaBufferQueue swap buf1->getTimeUs() = %lld buf->getTimeUs() = %lld _ptsDurationUs = %lld",
                  static_cast<long long>(next->_timeUs), static_cast<long long>(head->_timeUs),
                  static_cast<long long>(_ptsDurationUs));
            // Cleared so that this picture is not passed over a second time.
            head->_lostPts = false;
            std::swap(_buffers[0], _buffers[1]);
        }
    }
    _lastHeadTimeUs = head->_timeUs;
    return doGetBufferBlocked(filter);
}

// Reserves no room: with several producers the queue can be full again by the time the caller
// puts.
void MediaBufferQueue::waitForNotFull() {
    std::unique_lock<std::mutex> lock(_mutex);
    _notFull.wait(lock, [this] { return !_isFull() || _putStopped || _workingStopped; });
}

bool MediaBufferQueue::hasKeyPacketInQueueHead(int32_t n) {
    // A negative n would turn into a huge size_t below.
    if (n < 1) return false;
    std::lock_guard<std::mutex> lock(_mutex);
    size_t count = std::min(_buffers.size(), static_cast<size_t>(n));
    for (size_t i = 0; i < count; ++i) {
        if (_buffers[i]->isKeyPacket()) return true;
    }
    return false;
}

// Removes markers as well as data and resets the totals with them. Limits and stop flags stay as
// set.
void MediaBufferQueue::clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _buffers.clear();
    _totalBytes = 0;
    _totalDurationUs = 0;
    _lastGotTimeUs = 0;
    _lastPutTimeUs = 0;
    _dataCount.store(0, std::memory_order_relaxed);
    _keyCount = 0;
    _notFull.notify_all();
}

// Lowering the limit drops nothing; puts that wait for room just block until the queue has drained
// below it.
void MediaBufferQueue::setMaxLength(uint64_t n) {
    std::lock_guard<std::mutex> lock(_mutex);
    _maxLength = n;
    if (!_isFull()) _notFull.notify_all();
}

void MediaBufferQueue::setMaxSizeBytes(uint64_t n) {
    std::lock_guard<std::mutex> lock(_mutex);
    _maxSizeBytes = n;
    if (!_isFull()) _notFull.notify_all();
}

void MediaBufferQueue::setMaxTimeUs(int64_t us) {
    // The fixed mark is set once by the owner before the queue is shared.
    if (_maxTimeFixed) return;
    std::lock_guard<std::mutex> lock(_mutex);
    _maxTimeUs = us;
    if (!_isFull()) _notFull.notify_all();
}

int64_t MediaBufferQueue::getMaxTimeUs() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _maxTimeUs;
}

// Holds until it is reset, unlike a put stop, which a refused put uses up.
void MediaBufferQueue::setGetStopped(bool stopped) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_getStopped == stopped) return;
    _getStopped = stopped;
    _notEmpty.notify_all();
}

void MediaBufferQueue::setPutStopped(bool stopped) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_putStopped == stopped) return;
    _putStopped = stopped;
    _notFull.notify_all();
}

void MediaBufferQueue::setWorkingStopped(bool stopped) {
    std::lock_guard<std::mutex> lock(_mutex);
    _workingStopped = stopped;
    if (stopped) {
        // Every waiter, not one per side: several threads may block on one queue.
        _notEmpty.notify_all();
        _notFull.notify_all();
    }
}

int64_t MediaBufferQueue::getBufferTimeUs() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!hasPlayableBuffersLocked()) return 0;
    // The last got time is no use when it is 0, as after a clear or a drop, or when it lies ahead
    // of the last put. It is then replaced by the first queued data time before the last put: with
    // buffers from 300000 to 500000 the answer is 200000.
    if (_lastPutTimeUs < _lastGotTimeUs || (_lastGotTimeUs == 0 && _lastPutTimeUs != 0)) {
        for (const auto& buffer : _buffers) {
            if (!buffer->isDataBuffer()) continue;
            _lastGotTimeUs = buffer->_timeUs;
            if (buffer->_timeUs < _lastPutTimeUs) break;
        }
    }
    return _lastPutTimeUs - _lastGotTimeUs;
}

// Drops from the old end until about maxUs of the newest data remains, and answers the count and
// duration dropped. Key-aware dropping cuts only where a group starts, so that what remains can be
// decoded from a key packet.
std::pair<uint32_t, int64_t> MediaBufferQueue::dropBufferUntilMeetMaxDurationUs(int64_t maxUs, bool keyAware,
                                                                                Mode mode) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_buffers.empty() || _totalDurationUs <= maxUs) return {0, 0};
    uint32_t droppedCount = 0;
    int64_t droppedUs = 0;
    if (keyAware) {
        if (_keyCount <= 0) return {0, 0};
        // Groups newest first: (index of the group's first buffer, its duration).
        std::vector<std::pair<size_t, int64_t>> groups;
        int64_t sum = 0;
        for (size_t i = _buffers.size(); i-- > 0;) {
            sum += _buffers[i]->_durationUs;
            if (_buffers[i]->isKeyPacket()) {
                groups.emplace_back(i, sum);
                sum = 0;
            }
        }
        // Packets ahead of the first key form a group of their own; choosing it means dropping
        // nothing.
        if (!_buffers.front()->isKeyPacket()) groups.emplace_back(0, sum);

        int64_t cumulative = 0;
        int64_t previous = 0;
        size_t chosen = groups.size();
        for (size_t g = 0; g < groups.size(); ++g) {
            previous = cumulative;
            cumulative += groups[g].second;
            if (cumulative >= maxUs) {
                chosen = g;
                break;
            }
        }
        if (chosen == groups.size()) return {0, 0};
        // With groups of 2 s each and maxUs at 2.5 s, the second group reaches the limit at 4 s.
        // Below goes back to 2 s, and so does Nearest, as 0.5 is less than 1.5; a tie keeps the
        // longer span. The newest group is never given up.
        if (chosen > 0) {
            if (mode == Below) {
                --chosen;
            } else if (mode == Nearest && maxUs - previous < cumulative - maxUs) {
                --chosen;
            }
        }
        size_t target = groups[chosen].first;
        size_t index = 0;
        // walked counts the original positions, index the current one. Markers are stepped over
        // and survive; after an erase the next buffer has moved to index.
        for (size_t walked = 0; walked < target; ++walked) {
            const BufferRef& buffer = _buffers[index];
            if (!buffer->isDataBuffer()) {
                ++index;
                continue;
            }
            droppedUs += buffer->_durationUs;
            ++droppedCount;
            // Must come before the erase, since buffer refers to the slot itself.
            onDataBufferErasedLocked(buffer);
            _buffers.erase(_buffers.begin() + static_cast<std::ptrdiff_t>(index));
        }
    } else {
        // With ten buffers of 100 ms and a limit of 250 ms, the sum reaches 300 at index 7, so the
        // seven older ones go. Unlike the key-aware way, this removes and counts markers too.
        int64_t sum = 0;
        size_t target = _buffers.size();
        for (size_t i = _buffers.size(); i-- > 0;) {
            sum += _buffers[i]->_durationUs;
            if (sum >= maxUs) {
                target = i;
                break;
            }
        }
        if (target == _buffers.size() || target == 0) return {0, 0};
        for (size_t i = 0; i < target; ++i) {
            const BufferRef& buffer = _buffers[i];
            if (buffer->isDataBuffer()) {
                droppedUs += buffer->_durationUs;
                onDataBufferErasedLocked(buffer);
            }
            ++droppedCount;
        }
        _buffers.erase(_buffers.begin(), _buffers.begin() + static_cast<std::ptrdiff_t>(target));
    }
    if (droppedCount > 0) {
        // Makes getBufferTimeUs measure from the new front.
        _lastGotTimeUs = 0;
        _notFull.notify_one();
    }
    return {droppedCount, droppedUs};
}

// Skips markers. 0 is also the answer when no data is queued, so it cannot be told from a buffer
// at time 0.
int64_t MediaBufferQueue::getFirstDataBufferTimeUs() {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& buffer : _buffers) {
        if (buffer->isDataBuffer()) return buffer->_timeUs;
    }
    return 0;
}

}  // namespace velora
