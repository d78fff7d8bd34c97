#pragma once

// Task queues on loopers shared and recycled by name, with idle limits.
// Thread-safe singleton. Before the process exits (main returning) its host
// shuts the process-wide helper down, so that the idle threads end while the
// libraries they used are still whole; the GL test programs do it at the end
// of their run (testing/looper_pool_shutdown_at_end.cpp).

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/task_queue.h"

namespace turbo {

// Hands out task queues on loopers shared and recycled by name, so threads are
// reused across players instead of being started and joined per component.
class TaskQueueHelper {
public:
    static constexpr int64_t kDefaultIdleTimeUs = 20000000;
    static constexpr int32_t kDefaultIdleCount = 6;
    static constexpr int32_t kDefaultIdleMaxCount = 20;
    static constexpr int64_t kSlowTaskThresholdUs = 6000000;

    static TaskQueueHelper& getInstance();

    // Each stores a value above 0 and ignores the rest.
    static void setThreadIdleTimeUs(int64_t idleTimeUs);
    static void setThreadIdleCount(int32_t idleCount);
    static void setThreadIdleMaxCount(int32_t idleMaxCount);

    // A separate helper with its own clock, its release checks on looper
    // (null: the default looper); the process uses getInstance().
    explicit TaskQueueHelper(std::shared_ptr<const Clock> clock, std::shared_ptr<Looper> looper = nullptr);
    ~TaskQueueHelper();
    TaskQueueHelper(const TaskQueueHelper&) = delete;
    TaskQueueHelper& operator=(const TaskQueueHelper&) = delete;

    // A queue (not started) on a looper chosen by obtainLooper; destroying the
    // queue returns the looper.
    TaskQueue createTaskQueue(std::string name, bool share, bool slowTask);
    std::shared_ptr<Looper> obtainLooper(std::string name, bool share, bool slowTask);
    void onTaskQueueFinished(const TaskQueue& queue);
    void releaseLooper();

    // Joins the idle loopers and keeps none idle from then on: a looper whose
    // last queue finishes later ends with that queue. Queues in use go on and
    // new ones are still handed out. Any thread. Not done by an exit handler:
    // one registered when the helper is made runs after the clean-up of a
    // library first used later (a TLS library's per-thread state, which a
    // thread ending after it leaks), so the host calls it before exit.
    void shutdown();

    // Snapshot of the helper's books.
    size_t idleLooperCount() const;
    size_t usedLooperCount() const;
    int32_t useCountOf(const std::shared_ptr<Looper>& looper) const;
    std::shared_ptr<Looper> sharedLooper(const std::string& name) const;

private:
    struct AddressLess {
        bool operator()(const std::shared_ptr<Looper>& a, const std::shared_ptr<Looper>& b) const {
            return std::less<const Looper*>()(a.get(), b.get());
        }
    };

    // Lock held: arms a release check for dueUs unless one is armed as soon.
    void armReleaseCheckLocked(int64_t dueUs, int64_t nowUs);
    void onReleaseCheck(int64_t dueUs);

    std::map<std::shared_ptr<Looper>, int32_t, AddressLess> _useCounts;
    std::map<std::string, std::shared_ptr<Looper>> _sharedLoopers;
    std::list<std::pair<std::shared_ptr<Looper>, int64_t>> _idleLoopers;
    std::shared_ptr<const Clock> _clock;
    int64_t _releaseCheckDueUs = 0;  // of the armed release check; 0 when none (under _mutex)
    bool _shutDown = false;          // shutdown() ran: no looper is kept idle (under _mutex)
    TaskQueue _taskQueue;            // runs the delayed release checks, at most one armed
    mutable std::mutex _mutex;
};

}  // namespace turbo
