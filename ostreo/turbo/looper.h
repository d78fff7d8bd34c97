#pragma once

// A named thread running tasks in due-time order, with removal by marker and
// id, waits and joins. Thread-safe: any thread posts; tasks run on the
// looper's thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/p_thread.h"

namespace turbo {

enum class TaskStatus : int32_t {
    Created = 0,
    Posted = 1,
    Running = 2,
    Rejected = 3,
    Removed = 4,
    Finished = 5,
};

// A named thread that runs tasks one at a time, ordered by due time (monotonic
// microseconds; 0 = as soon as possible). Always held by shared pointer.
class Looper {
public:
    using Function = std::move_only_function<void()>;

    struct Task {
        // Lets a poster follow its task; every change is made under its mutex.
        class StatusFuture {
        public:
            TaskStatus status() const;
            void setStatus(TaskStatus status, bool notify);
            // 0: the status at once. Otherwise waits until the status is final
            // or the time-out passes, and returns the status then.
            TaskStatus waitFor(int64_t timeoutUs);

        private:
            mutable std::mutex _mutex;
            std::condition_variable _condition;
            TaskStatus _status = TaskStatus::Created;
        };

        const char* file = nullptr;  // null turns slow-task timing off
        int32_t line = 0;
        int64_t marker = 0;
        int32_t taskId = 0;
        Function function;
        int64_t dueTimeUs = 0;
        int64_t intervalUs = 0;
        bool repeat = true;  // guarded by the looper lock once inserted
        // A detach's join task: it carries the queue's marker and id 0, but
        // removals by marker or id leave it, or the detach would return while
        // the queue's task still runs (and lose its finalizer).
        bool keptOnRemoval = false;
        std::shared_ptr<StatusFuture> statusFuture;

        // "file_line", or empty without a file.
        std::string getKey() const;
        // Runs the function; an empty one raises std::bad_function_call.
        void invokeCall();
    };

    struct State;

    static std::shared_ptr<Looper> create(std::string name, int64_t slowTaskThresholdUs,
                                          std::shared_ptr<const Clock> clock = nullptr);
    // The process-wide "velora_Main"; created once, never started here.
    static const std::shared_ptr<Looper>& defaultLooper();

    ~Looper();
    Looper(const Looper&) = delete;
    Looper& operator=(const Looper&) = delete;

    bool start();

    // Takes the looper lock and inserts the task; on success the task is taken,
    // on refusal it stays with the caller.
    bool postTask(std::unique_ptr<Task>& task, bool atFront);

    // Neither removes the join task of a detach in progress.
    void removePendingTasks(int64_t marker, int32_t taskId);
    void removeAllPendingTasks(int64_t marker, bool includeRepeated);

    // Removes every task of the marker and, when one of its tasks is running on
    // another thread, waits for it; the finalizer (may be empty) never runs at
    // the same time as a task of the marker.
    void joinWithFinalizer(const char* file, int line, int64_t marker, Function finalizer);

    void resetName(const std::string& name);
    std::string getName() const;
    // Leading run of ASCII letters and '_' of the name.
    std::string getSimplifiedName() const;

    // Reports the running task as slow (key + "_P") once it has run for the
    // threshold.
    void logSlowTaskIfNeeded(int64_t thresholdUs);

    bool isLooperThread() const;
    bool hasTask(int64_t marker, int32_t taskId) const;
    // Like hasTask, leaving out the task that is running now.
    bool hasPendingTask(int64_t marker, int32_t taskId) const;

    int64_t slowTaskThresholdUs() const;
    void setSlowTaskThresholdUs(int64_t thresholdUs);
    int64_t nowUs() const;
    const std::shared_ptr<const Clock>& clock() const;
    size_t pendingTaskCount() const;
    uint64_t threadId() const;

private:
    friend class TaskQueue;

    Looper(std::string name, int64_t slowTaskThresholdUs, std::shared_ptr<const Clock> clock);

    enum class QueuePost { Accepted, QueueNotRunning, LooperNotRunning };
    // Inserts a task of a task queue. The queue's flags are read under the
    // looper lock: a detach sets its flag before it removes the queue's tasks
    // under this lock, so no task of a detached queue lands after that
    // removal, and posters need no other lock. The wake-up is left to the
    // caller: when the loop must be woken, `wake` receives the state to pass
    // to wakeLoop. It keeps the state alive, as a task may drop the queue and
    // its looper as soon as it is inserted.
    QueuePost postQueueTask(std::unique_ptr<Task>& task, bool atFront, const std::atomic<bool>& queueStarted,
                            const std::atomic<bool>& queueDetached, std::shared_ptr<State>& wake);
    static void wakeLoop(const std::shared_ptr<State>& state);

    using TaskList = std::deque<std::unique_ptr<Task>>;

    // wakeLater: when given, the caller wakes the loop after unlocking.
    static bool postTaskLocked(Looper* looper, State& state, std::unique_ptr<Task>& task, bool atFront,
                               bool* wakeLater = nullptr);
    static void run(Looper* looper, std::shared_ptr<State> state);
    // Lock held; removed tasks are moved to `removed` so they are destroyed
    // after the lock is released (their bound objects may call back in).
    static void removeAllPendingTasksLocked(State& state, int64_t marker, bool includeRepeated, TaskList& removed);
    template <class Predicate>
    static void doRemoveTasks(State& state, Predicate predicate, TaskList& removed);
    static void logSlowTaskInternalLocked(State& state, const std::string& key, int64_t elapsedUs, int64_t thresholdUs);

    std::shared_ptr<State> _state;
};

// Process-wide record of slow tasks, read and emptied by the statistics.
class SlowTaskLogger {
public:
    struct SlowTaskInfo {
        int64_t totalElapsedUs = 0;
        int32_t count = 0;
    };

    static SlowTaskLogger& getInstance();

    void addSlowTask(const std::string& key, int64_t elapsedUs);
    std::map<std::string, SlowTaskInfo> takeAll();

private:
    std::mutex _mutex;
    std::map<std::string, SlowTaskInfo> _tasks;
};

}  // namespace turbo
