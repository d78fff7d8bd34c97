#pragma once

// A pool of worker threads that grows on demand and shrinks when idle, with
// tasks removable by marker. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "ostreo/turbo/p_thread.h"

namespace turbo {

// Worker threads that grow on demand up to a maximum and end again after an
// idle time-out once there are more than the core count.
class ThreadPool {
public:
    struct Task {
        void* marker = nullptr;  // stored, not interpreted
        int32_t identity = 0;
        std::move_only_function<void()> function;
    };

    static constexpr uint64_t kMaxWorkers = 1024;

    ThreadPool(uint64_t startCount, uint64_t coreCount, uint64_t maxCount, uint64_t idleTimeoutMs);
    // Joins; tasks still queued are destroyed unrun.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    template <class F, class... Args>
    bool executeWithMarkerAndIdentity(void* marker, int32_t identity, F&& function, Args&&... args) {
        Task task;
        task.marker = marker;
        task.identity = identity;
        task.function = std::bind_front(std::forward<F>(function), std::forward<Args>(args)...);
        return enqueue(std::move(task));
    }

    template <class F, class... Args>
    bool execute(F&& function, Args&&... args) {
        return executeWithMarkerAndIdentity(nullptr, 0, std::forward<F>(function), std::forward<Args>(args)...);
    }

    // Stops the pool and joins its workers; queued tasks never run.
    void join();

    uint64_t maxCount() const { return _maxCount; }
    uint64_t coreCount() const { return _coreCount; }
    uint64_t startCount() const { return _startCount; }
    size_t workerCount() const;
    size_t idleWorkerCount() const;
    size_t pendingTaskCount() const;

private:
    bool enqueue(Task task);
    bool createWorkerLocked();
    void quitWorkerThreadLocked();
    void run();

    uint64_t _startCount;
    uint64_t _coreCount;
    uint64_t _maxCount;
    uint64_t _idleTimeoutMs;
    bool _running = false;
    uint64_t _idleWorkers = 0;
    std::deque<Task> _tasks;
    uint32_t _workerNameCounter = 0;
    std::vector<PThread> _workers;
    mutable std::mutex _mutex;
    std::condition_variable _condition;
};

}  // namespace turbo
