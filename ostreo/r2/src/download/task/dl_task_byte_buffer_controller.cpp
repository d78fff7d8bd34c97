/*
 * Collects body chunks in one malloc'd batch and hands it to the listener when the next chunk
 * would not fit, when the delay timer fires or on a flush. Every entry point first turns the weak
 * listener into a shared reference, then locks, and does nothing once the listener is gone. Chunks
 * that bypass the buffer leave only after the bytes already waiting, so order holds on each path.
 */
#include "ostreo/r2/src/download/task/dl_task_byte_buffer_controller.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue.h"

namespace dl {

const int32_t DLTaskByteBufferController::TASK_QUEUE_EVENT_ID_FLUSH_PENDING = turbo::TaskQueue::generateTaskId();

DLTaskByteBufferController::DLTaskByteBufferController(size_t capacity, int32_t maxDelayMs,
                                                       std::weak_ptr<DLTaskByteBufferControllerListener> listener,
                                                       turbo::TaskQueue* queue,
                                                       std::shared_ptr<const turbo::Clock> clock)
    : _capacity(capacity),
      _maxDelayMs(maxDelayMs),
      _listener(std::move(listener)),
      _queue(queue),
      _clock(std::move(clock)) {}

DLTaskByteBufferController::~DLTaskByteBufferController() {
    // Bytes never handed over are dropped with the task.
    std::free(_buffer);
}

size_t DLTaskByteBufferController::bufferedSize() const {
    std::lock_guard lock(_mutex);
    return _size;
}

void DLTaskByteBufferController::handOverLocked(DLTaskByteBufferControllerListener& listener) {
    if (_buffer == nullptr || _size == 0) return;
    uint8_t* buffer = _buffer;
    const size_t size = _size;
    const size_t networkBytes = _networkBytes;
    // The listener owns the block from here on. With the pointer cleared, the next buffered chunk
    // allocates a new one and so starts its own delay and timer.
    _buffer = nullptr;
    _size = 0;
    _networkBytes = 0;
    listener.onCallbackByteBuffer(buffer, size, networkBytes, false);
}

void DLTaskByteBufferController::armTimerLocked() {
    if (_maxDelayMs < 0 || _queue == nullptr || _queue->isDetached()) return;
    // Drops the timer of an earlier batch, so at most one flush stays pending.
    _queue->removePendingTasks(TASK_QUEUE_EVENT_ID_FLUSH_PENDING);
    _queue->postRepeatedInternal(TURBO_HERE, TASK_QUEUE_EVENT_ID_FLUSH_PENDING, int64_t{_maxDelayMs} * 1000, 0,
                                 [this] { flushIfExceedMaxDelayTimeMs(); });
}

void DLTaskByteBufferController::putBytes(const uint8_t* data, size_t length, size_t networkBytes, bool flushNow) {
    // The listener reference is taken before the lock and dropped after it:
    // the last reference may be this one, and the task owns this controller.
    auto listener = _listener.lock();
    if (!listener) return;
    std::lock_guard lock(_mutex);
    if (listener->shouldCallbackDataAsSoonAsPossible() || flushNow) {
        handOverLocked(*listener);
        listener->onCallbackByteBuffer(const_cast<uint8_t*>(data), length, networkBytes, true);
        return;
    }
    // With capacity 4096 and 4000 bytes waiting, a 200-byte chunk sends the 4000 out and starts a
    // new batch; a 96-byte chunk fits exactly and stays.
    if (_size + length > _capacity && _size > 0) handOverLocked(*listener);
    // Must come before the loop below, which would never end if it advanced by 0.
    if (_capacity == 0) {
        listener->onCallbackByteBuffer(const_cast<uint8_t*>(data), length, networkBytes, true);
        return;
    }
    // A chunk larger than a batch (received blocks can be) goes out as whole
    // batches; what is left of it starts the next one.
    while (length > _capacity) {
        // The first batch carries the whole network count and later ones 0, so the sum stays
        // right.
        listener->onCallbackByteBuffer(const_cast<uint8_t*>(data), _capacity, std::exchange(networkBytes, 0), true);
        data += _capacity;
        length -= _capacity;
    }
    if (_buffer == nullptr) {
        _buffer = static_cast<uint8_t*>(std::malloc(_capacity == 0 ? 1 : _capacity));
        if (_buffer == nullptr) {
            VLOGE("byte buffer allocation of %zu failed", _capacity);
            // The pointer stays null, so the next chunk tries the allocation again.
            listener->onCallbackByteBuffer(const_cast<uint8_t*>(data), length, networkBytes, true);
            return;
        }
        _batchStartTimeMs = nowMs();
        armTimerLocked();
    }
    std::memcpy(_buffer + _size, data, length);
    _size += length;
    _networkBytes += networkBytes;
}

void DLTaskByteBufferController::flush() {
    auto listener = _listener.lock();
    if (!listener) return;
    std::lock_guard lock(_mutex);
    handOverLocked(*listener);
}

void DLTaskByteBufferController::flushIfExceedMaxDelayTimeMs() {
    auto listener = _listener.lock();
    if (!listener) return;
    std::lock_guard lock(_mutex);
    // While this call waited for the lock, its batch may have gone out and a younger one begun;
    // that one keeps its full delay.
    if (_batchStartTimeMs + _maxDelayMs > nowMs()) return;
    handOverLocked(*listener);
}

}  // namespace dl
