#pragma once

// Batches the small body chunks of one range task into larger data messages:
// a batch holds at most `capacity` bytes and waits at most `maxDelayMs` after
// its first byte (a timer on the task's queue flushes it). Owned by its task;
// putBytes comes from the request thread, flush from the task's flow-control
// path and the timer from the task's queue: all calls are serialised by the
// controller's lock, and delivery to the listener happens under it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ostreo/turbo/clock.h"

namespace turbo {
class TaskQueue;
}

namespace dl {

// The side that turns a batch into a message (the range task).
class DLTaskByteBufferControllerListener {
public:
    virtual ~DLTaskByteBufferControllerListener() = default;
    virtual bool shouldCallbackDataAsSoonAsPossible() = 0;
    // copy false: the listener takes over `data` (allocated with malloc).
    virtual void onCallbackByteBuffer(uint8_t* data, size_t size, size_t networkBytes, bool copy) = 0;
};

class DLTaskByteBufferController {
public:
    // Task-queue event id of the pending flush timer.
    static const int32_t TASK_QUEUE_EVENT_ID_FLUSH_PENDING;

    // maxDelayMs < 0: no timer, batches wait for the capacity or a flush.
    // The queue's tasks must end before the controller does: the task owns
    // both and detaches its queue first.
    DLTaskByteBufferController(size_t capacity, int32_t maxDelayMs,
                               std::weak_ptr<DLTaskByteBufferControllerListener> listener, turbo::TaskQueue* queue,
                               std::shared_ptr<const turbo::Clock> clock);
    ~DLTaskByteBufferController();
    DLTaskByteBufferController(const DLTaskByteBufferController&) = delete;
    DLTaskByteBufferController& operator=(const DLTaskByteBufferController&) = delete;

    // flushNow: the buffered bytes and these go out at once.
    void putBytes(const uint8_t* data, size_t length, size_t networkBytes, bool flushNow);
    void flush();
    void flushIfExceedMaxDelayTimeMs();

    size_t bufferedSize() const;
    size_t capacity() const { return _capacity; }

private:
    // Lock held.
    void handOverLocked(DLTaskByteBufferControllerListener& listener);
    void armTimerLocked();
    int64_t nowMs() const { return _clock->nowUs() / 1000; }

    mutable std::mutex _mutex;
    uint8_t* _buffer = nullptr;
    size_t _size = 0;
    size_t _networkBytes = 0;
    const size_t _capacity;
    int64_t _batchStartTimeMs = -1;
    const int32_t _maxDelayMs;
    std::weak_ptr<DLTaskByteBufferControllerListener> _listener;
    turbo::TaskQueue* _queue;
    std::shared_ptr<const turbo::Clock> _clock;
};

}  // namespace dl
