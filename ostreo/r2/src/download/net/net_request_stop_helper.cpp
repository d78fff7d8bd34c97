/*
 * Provides the shared worker pool on which requests are torn down and the per-request loop they
 * work on. One mutex orders start against teardown: a start either finishes first, and its loop is
 * then detached, or finds the destroyed mark and returns false.
 */
#include "ostreo/r2/src/download/net/net_request_stop_helper.h"

#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace net::qo {

turbo::ThreadPool& NetRequestStopHelper::threadPool() {
    static turbo::ThreadPool& pool =
        *new turbo::ThreadPool(0, 0, 6, 15000);  // never destroyed: threads may use it during exit
    return pool;
}

RequestTaskLoop::RequestTaskLoop(std::string looperName)
    : _queue(turbo::TaskQueueHelper::getInstance().createTaskQueue(std::move(looperName), false, false)) {}

bool RequestTaskLoop::start(turbo::Looper::Function whileLocked) {
    std::lock_guard lock(_startMutex);
    if (_destroyed) return false;
    if (!_loopStarted) _loopStarted = _queue.start();
    if (_loopStarted && whileLocked) whileLocked();
    return _loopStarted;
}

void RequestTaskLoop::teardown(turbo::Looper::Function finalizer) {
    bool started = false;
    {
        std::lock_guard lock(_startMutex);
        if (_destroyed) return;
        _destroyed = true;
        started = _loopStarted;
    }
    // Runs after the mutex is released, so a task or finalizer that calls start or isDestroyed
    // does not deadlock.
    if (started) {
        _queue.detachFromLooperWithFinalizer(TURBO_HERE, std::move(finalizer));
    } else if (finalizer) {
        finalizer();
    }
}

bool RequestTaskLoop::isDestroyed() const {
    std::lock_guard lock(_startMutex);
    return _destroyed;
}

}  // namespace net::qo
