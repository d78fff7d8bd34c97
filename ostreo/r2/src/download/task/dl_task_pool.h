#pragma once

// Keeps range tasks that their owner no longer needs, paused with their
// connection open, for up to 60 s, and hands one back when a new range of the
// same URL starts within the task's reach. At most two tasks are parked. The
// owner (the download manager) calls obtain, recycle and stop on its loop;
// the keep-time timer runs on the pool's own queue. Thread-safe; the pool's
// lock is taken before any task lock, never the reverse.
//
//   if (auto task = pool.obtain(url, start, end)) {
//       if (end >= 1 && (task->readEndPosition() < 0 || task->readEndPosition() > end)) task->setSoftRangeEnd(end);
//       task->pause(false, velora::kDLTaskPauseReasonNone);
//   }
//   ...
//   pool.recycle(task);  // instead of task->stop()

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/task_queue.h"

namespace dl {

class DLTask;

// Task: the range task type (dl::DLTask; tests use a stand-in with the same
// operations). The definitions are in dl_task_pool_impl.h.
template <class Task>
class BasicDLTaskPool {
public:
    static constexpr int64_t kKeepTimeUs = 60000000;
    // Pool size a recycle shrinks to before it parks a task.
    static constexpr int32_t kMaxPoolSizeBeforePark = 1;
    // Tag of the keep-time timer on the pool's queue.
    static const int32_t TASK_TAG_STOP_EXCCED_MAX_KEEP_DLTASKS;

    // looper: where the keep-time timer runs and whose clock times the pool.
    explicit BasicDLTaskPool(std::shared_ptr<turbo::Looper> looper = turbo::Looper::defaultLooper());
    // Releases the parked tasks without stopping them.
    ~BasicDLTaskPool();
    BasicDLTaskPool(const BasicDLTaskPool&) = delete;
    BasicDLTaskPool& operator=(const BasicDLTaskPool&) = delete;

    // The oldest parked task of this URL (after its redirects) that can read
    // on to rangeStart; empty when none fits. rangeEnd is only logged: the
    // owner applies it as the soft range end.
    std::shared_ptr<Task> obtain(const std::string& url, int64_t rangeStart, int64_t rangeEnd);
    // Pauses the task and parks it, stopping the oldest parked task first when
    // another one is already waiting.
    void recycle(const std::shared_ptr<Task>& task);
    // Stops the oldest parked tasks until at most maxSize remain.
    void resizePoolIfNeeded(int32_t maxSize);
    // Stops every task parked for kKeepTimeUs or longer; re-arms the timer.
    void stopExceedKeepTimeDLTasks();
    // Detaches the pool's queue and stops every parked task.
    void stop();

    size_t parkedCount() const;
    // Parked tasks stopped while bytes of their range were still to fetch.
    int32_t wastedTaskCount() const;

private:
    // The sequence number keeps two tasks parked in the same microsecond
    // apart; ordered by parking time, then by arrival.
    struct ParkKey {
        int64_t parkedUs;
        uint64_t sequence;
        auto operator<=>(const ParkKey&) const = default;
    };

    // Lock held.
    void stopOldestLocked();
    void armKeepTimerLocked(int64_t nowUs);

    mutable std::mutex _mutex;
    std::map<ParkKey, std::shared_ptr<Task>> _tasks;
    uint64_t _nextSequence = 0;
    int32_t _wastedTaskCount = 0;
    // Last member: the timer captures `this`, so the queue goes first.
    turbo::TaskQueue _taskQueue;
};

using DLTaskPool = BasicDLTaskPool<DLTask>;
extern template class BasicDLTaskPool<DLTask>;

}  // namespace dl
