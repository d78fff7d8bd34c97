/*
 * Parks paused tasks in a map ordered by parking time, so the first entry is the next to be
 * stopped, whether for size or for age. recycle shrinks the map, pauses the task, adds it and arms
 * a timer for the oldest entry; the timer's run stops what is due and arms the next one. obtain
 * takes an entry out again. One lock guards the map, and the methods ending in Locked expect it
 * held.
 */
#pragma once

// Definitions of BasicDLTaskPool, for the .cpp files that instantiate it.

#include <cinttypes>
#include <utility>

#include "ostreo/r2/src/download/task/dl_task_pool.h"
#include "ostreo/r2/src/download/dl_types.h"
#include "ostreo/turbo/log.h"

namespace dl {

template <class Task>
const int32_t BasicDLTaskPool<Task>::TASK_TAG_STOP_EXCCED_MAX_KEEP_DLTASKS = turbo::TaskQueue::generateTaskId();

template <class Task>
BasicDLTaskPool<Task>::BasicDLTaskPool(std::shared_ptr<turbo::Looper> looper) : _taskQueue(std::move(looper)) {
    _taskQueue.start();
}

template <class Task>
BasicDLTaskPool<Task>::~BasicDLTaskPool() {
    // Detached before the lock is taken: the timer's callback needs the same lock, so waiting for
    // a running callback with it held would deadlock.
    _taskQueue.detachFromLooper(TURBO_HERE);
    std::lock_guard lock(_mutex);
    _tasks.clear();
}

template <class Task>
std::shared_ptr<Task> BasicDLTaskPool<Task>::obtain(const std::string& url, int64_t rangeStart, int64_t rangeEnd) {
    std::lock_guard lock(_mutex);
    for (auto it = _tasks.begin(); it != _tasks.end(); ++it) {
        const std::shared_ptr<Task>& task = it->second;
        if (task->getUrl() != url) continue;
        const int64_t processed = task->getLastProcessedByte();
        if (processed > rangeStart) continue;
        // With 9,999 bytes processed and a tolerance of 10,240, a start up to 20,239 is in reach.
        if (processed + task->getContinueReadToleranceWhenReschedule() < rangeStart) continue;
        const int64_t end = task->readEndPosition();
        // A negative end means open; a task ending exactly at rangeStart still has that one byte
        // to give.
        if (end >= 0 && end < rangeStart) continue;
        if (task->getErrorCode() != 0) continue;
        VLOGD("taskId:%d, rangeStart:%" PRId64 ", rangeEnd:%" PRId64 ", taskStartPosition:%" PRId64
              ", taskProcessedPosition:%" PRId64,
              task->getTaskId(), rangeStart, rangeEnd, task->readStartPosition(), processed);
        // `task` refers into the map, so a copy must be made before the entry is erased.
        std::shared_ptr<Task> found = task;
        _tasks.erase(it);
        found->notifyReused();
        return found;
    }
    return nullptr;
}

template <class Task>
void BasicDLTaskPool<Task>::recycle(const std::shared_ptr<Task>& task) {
    if (!task) return;
    // Takes the lock itself, so it has to run before the lock below. Shrinking to one first leaves
    // two after the park.
    resizePoolIfNeeded(kMaxPoolSizeBeforePark);
    task->pause(true, velora::kDLTaskPauseReasonNone);
    VLOGD("taskId:%d, start:%" PRId64 ", end:%" PRId64 " task:%p", task->getTaskId(), task->readStartPosition(),
          task->readEndPosition(), static_cast<void*>(task.get()));
    std::lock_guard lock(_mutex);
    const int64_t now = _taskQueue.looper()->nowUs();
    _tasks.emplace(ParkKey{now, _nextSequence++}, task);
    armKeepTimerLocked(now);
}

template <class Task>
void BasicDLTaskPool<Task>::resizePoolIfNeeded(int32_t maxSize) {
    std::lock_guard lock(_mutex);
    while (_tasks.size() > static_cast<size_t>(std::max(maxSize, 0))) stopOldestLocked();
}

template <class Task>
void BasicDLTaskPool<Task>::stopOldestLocked() {
    auto oldest = _tasks.begin();
    // An unknown remainder is -1 and does not count as waste.
    if (oldest->second->getRemainingNetworkBytes() > 0) _wastedTaskCount += 1;
    oldest->second->stop();
    _tasks.erase(oldest);
}

template <class Task>
void BasicDLTaskPool<Task>::stopExceedKeepTimeDLTasks() {
    std::lock_guard lock(_mutex);
    const int64_t now = _taskQueue.looper()->nowUs();
    while (!_tasks.empty() && now - _tasks.begin()->first.parkedUs >= kKeepTimeUs) stopOldestLocked();
    armKeepTimerLocked(now);
}

template <class Task>
void BasicDLTaskPool<Task>::armKeepTimerLocked(int64_t nowUs) {
    // Callers must not leave this out after parking or expiring: an empty pool needs no timer,
    // otherwise the pending one is replaced.
    if (_tasks.empty()) return;
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(TASK_TAG_STOP_EXCCED_MAX_KEEP_DLTASKS);
    // Parked at 0 s and looked at after 40 s, the oldest task leaves a delay of 20 s.
    const int64_t delayUs = _tasks.begin()->first.parkedUs + kKeepTimeUs - nowUs;
    _taskQueue.postRepeatedInternal(TURBO_HERE, TASK_TAG_STOP_EXCCED_MAX_KEEP_DLTASKS, delayUs, 0,
                                    [this] { stopExceedKeepTimeDLTasks(); });
}

template <class Task>
void BasicDLTaskPool<Task>::stop() {
    _taskQueue.detachFromLooper(TURBO_HERE);
    std::lock_guard lock(_mutex);
    for (auto& entry : _tasks) entry.second->stop();
    _tasks.clear();
}

template <class Task>
size_t BasicDLTaskPool<Task>::parkedCount() const {
    std::lock_guard lock(_mutex);
    return _tasks.size();
}

template <class Task>
int32_t BasicDLTaskPool<Task>::wastedTaskCount() const {
    std::lock_guard lock(_mutex);
    return _wastedTaskCount;
}

}  // namespace dl
