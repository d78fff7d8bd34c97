/*
 * Runs queued tasks on worker threads that are added as tasks arrive and end again when idle. A
 * task is pushed under the pool's mutex, after a worker is added if none is idle, and the worker
 * loop takes tasks from the front and calls them unlocked. The same mutex guards the queue, the
 * worker list, the idle count and the running flag, and one condition wakes sleepers both for new
 * work and for the stop. Stopping is final, as nothing sets the running flag again.
 */
#include "ostreo/turbo/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/log.h"

namespace turbo {

ThreadPool::ThreadPool(uint64_t startCount, uint64_t coreCount, uint64_t maxCount, uint64_t idleTimeoutMs) {
    // The maximum is settled first because it caps the other two: (3, 9, 4, 100) becomes maximum
    // 4, core 4, start 3.
    _maxCount = maxCount == 0 ? 1 : std::min(maxCount, kMaxWorkers);
    _coreCount = std::min(coreCount, _maxCount);
    _startCount = idleTimeoutMs == 0 ? 0 : std::min(startCount, _maxCount);
    _idleTimeoutMs = idleTimeoutMs;
    std::lock_guard lock(_mutex);
    _running = true;
    for (uint64_t i = 0; i < _startCount; ++i) createWorkerLocked();
    if (_workers.size() != _startCount) {
        VLOGW("%zu threads required, %zu created", static_cast<size_t>(_startCount), _workers.size());
    }
}

ThreadPool::~ThreadPool() {
    join();
    std::deque<Task> unrun;
    {
        std::lock_guard lock(_mutex);
        unrun.swap(_tasks);
    }
    // Destroyed unlocked: their bound objects may call back into the pool.
}

bool ThreadPool::enqueue(Task task) {
    std::unique_lock lock(_mutex);
    if (!_running) {
        VLOGW("thread pool is not running, task ignored");
        return false;
    }
    if (_idleWorkers == 0) {
        if (_workers.size() < _maxCount) {
            // A failed start refuses the task only when there is no worker at all; otherwise the
            // task waits for an existing one.
            if (!createWorkerLocked() && _workers.empty()) {
                VLOGW("failed to run task due to empty thread pool");
                lock.unlock();  // the task's bound objects go without the lock
                return false;
            }
        } else {
            VLOGI("no workers available! workerSize:%zu, pendingTasks:%zu", _workers.size(), _tasks.size());
        }
    }
    // The lock is held from the worker's creation to this push, so a new worker can't find the
    // queue empty and go idle, or end, before its task is in.
    _tasks.push_back(std::move(task));
    _condition.notify_one();
    return true;
}

bool ThreadPool::createWorkerLocked() {
    ++_workerNameCounter;
    PThread worker([this] { run(); }, "velora_pool" + std::to_string(_workerNameCounter));
    if (!worker.start()) {
        VLOGE("failed to create thread");
        return false;
    }
    _workers.push_back(std::move(worker));
    return true;
}

void ThreadPool::quitWorkerThreadLocked() {
    auto self =
        std::find_if(_workers.begin(), _workers.end(), [](const PThread& worker) { return worker.isCurrentThread(); });
    // Not found once join() has moved the workers out: the handle is then the joining thread's to
    // join, not to detach here.
    if (self == _workers.end()) return;
    self->detach();
    _workers.erase(self);
}

void ThreadPool::run() {
    std::unique_lock lock(_mutex);
    while (true) {
        if (!_running) {
            quitWorkerThreadLocked();
            return;
        }
        if (!_tasks.empty()) {
            Task task = std::move(_tasks.front());
            _tasks.pop_front();
            lock.unlock();
            task.function();
            // Drops the bound objects while the mutex is free, since their destructors may call
            // back into the pool.
            task.function = nullptr;
            lock.lock();
            continue;
        }
        auto woken = [this] { return !_tasks.empty() || !_running; };
        if (_idleWorkers < _coreCount) {
            ++_idleWorkers;
            _condition.wait(lock, woken);
            --_idleWorkers;
            continue;
        }
        if (_idleTimeoutMs == 0) {
            quitWorkerThreadLocked();
            return;
        }
        ++_idleWorkers;
        // Compared in milliseconds before multiplying, so the product can't overflow: 15000 gives
        // 15000000, and the largest uint64 gives kLongestWaitUs.
        const int64_t idleUs = _idleTimeoutMs > static_cast<uint64_t>(kLongestWaitUs / 1000)
                                   ? kLongestWaitUs
                                   : static_cast<int64_t>(_idleTimeoutMs) * 1000;
        bool gotWork = _condition.wait_for(lock, boundedWaitUs(idleUs), woken);
        --_idleWorkers;
        if (gotWork || _workers.size() < _coreCount) continue;
        quitWorkerThreadLocked();
        return;
    }
}

void ThreadPool::join() {
    std::vector<PThread> workers;
    {
        std::lock_guard lock(_mutex);
        if (!_running) return;
        _running = false;
        // Workers need the mutex to see the stop and return, so they are taken out here and joined
        // after it is released.
        workers = std::move(_workers);
        _workers.clear();
    }
    _condition.notify_all();
    for (PThread& worker : workers) {
        // join() detaches instead when the worker is the calling thread.
        worker.join();
    }
}

size_t ThreadPool::workerCount() const {
    std::lock_guard lock(_mutex);
    return _workers.size();
}

size_t ThreadPool::idleWorkerCount() const {
    std::lock_guard lock(_mutex);
    return _idleWorkers;
}

size_t ThreadPool::pendingTaskCount() const {
    std::lock_guard lock(_mutex);
    return _tasks.size();
}

}  // namespace turbo
