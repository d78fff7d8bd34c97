#include "ostreo/turbo/task_queue.h"

#include <atomic>

#include "ostreo/turbo/log.h"

namespace turbo {

namespace {
std::atomic<int64_t> gNextMarker{0};
std::atomic<int32_t> gNextTaskId{1};
}  // namespace

int64_t TaskQueue::nextMarker() { return gNextMarker.fetch_add(1, std::memory_order_relaxed); }

int32_t TaskQueue::generateTaskId() { return gNextTaskId.fetch_add(1, std::memory_order_relaxed); }

TaskQueue::TaskQueue(std::shared_ptr<Looper> looper)
    : _looper(std::move(looper)), _marker(nextMarker()) {}

TaskQueue::TaskQueue(TaskQueue&& other) noexcept
    : _looper(std::move(other._looper)),
      _detached(other._detached.load()),
      _marker(other._marker),
      _onFinished(std::move(other._onFinished)) {
    other._onFinished = nullptr;
}

TaskQueue::~TaskQueue() {
    detachFromLooper(TURBO_HERE);
    if (_onFinished) _onFinished(*this);
}

bool TaskQueue::start() {
    std::lock_guard lock(_mutex);
    if (_detached.load()) return false;
    if (!_started && _looper) _started = _looper->start();
    return _started;
}

void TaskQueue::logNotRunningLocked() const {
    VLOGW("TaskQueue(%p) is not running, task ignored, looper:%s(%p), _started:%d, _detached:%d",
          static_cast<const void*>(this), _looper ? _looper->getName().c_str() : "",
          static_cast<const void*>(_looper.get()), _started ? 1 : 0, _detached.load() ? 1 : 0);
}

bool TaskQueue::postTask(const char* file, int line, int32_t taskId, bool atFront, int64_t delayUs,
                         int64_t intervalUs, std::shared_ptr<StatusFuture>* statusOut,
                         Looper::Function function) {
    // Built before the queue lock, which then covers only the check and the
    // insertion; a refused task (and its bound arguments) goes after the lock.
    auto task = std::make_unique<Looper::Task>();
    task->file = file;
    task->line = line;
    task->taskId = taskId;
    task->function = std::move(function);
    task->intervalUs = intervalUs;
    if (statusOut != nullptr) task->statusFuture = std::make_shared<StatusFuture>();
    bool accepted = false;
    std::shared_ptr<Looper::State> wake;
    {
        std::lock_guard lock(_mutex);
        if (!_started || _detached.load() || !_looper) {
            logNotRunningLocked();
            return false;
        }
        task->marker = _marker;
        task->dueTimeUs = delayUs < 0 ? 0 : _looper->nowUs() + delayUs;
        std::shared_ptr<StatusFuture> future = task->statusFuture;
        if (future) {
            *statusOut = future;
            future->setStatus(TaskStatus::Posted, false);
        }
        accepted = _looper->postTaskDeferWake(task, atFront, wake);
        if (!accepted && future) future->setStatus(TaskStatus::Rejected, true);
    }
    // Woken after the queue lock too: posters on the same queue do not wait
    // for the wake-up call. Nothing of the queue is touched from here on: the
    // task may already have destroyed it.
    if (wake) Looper::wakeLoop(wake);
    return accepted;
}

TaskStatus TaskQueue::postAndWaitTask(const char* file, int line, int64_t timeoutUs,
                                      Looper::Function function) {
    std::shared_ptr<StatusFuture> future;
    if (!postTask(file, line, 0, false, -1, 0, &future, std::move(function)) && !future) {
        return TaskStatus::Rejected;
    }
    return future->waitFor(timeoutUs);
}

void TaskQueue::detachFromLooper(const char* file, int line) { detachWith(file, line, nullptr); }

void TaskQueue::detachWith(const char* file, int line, Looper::Function finalizer) {
    {
        std::lock_guard lock(_mutex);
        if (_detached.load()) return;
        _detached.store(true);
        // Never started: nothing of this queue can be on the looper, and the
        // finalizer is dropped unrun.
        if (!_started || !_looper) return;
    }
    VLOGD("TaskQueue(%p) detaching from looper:%s(%p)", static_cast<const void*>(this),
          _looper->getName().c_str(), static_cast<const void*>(_looper.get()));
    _looper->joinWithFinalizer(file, line, _marker, std::move(finalizer));
}

void TaskQueue::removePendingTasks(int32_t taskId) {
    if (_detached.load() || !_looper) return;
    _looper->removePendingTasks(_marker, taskId);
}

void TaskQueue::removeAllPendingTasks(bool includeRepeated) {
    if (_detached.load() || !_looper) return;
    _looper->removeAllPendingTasks(_marker, includeRepeated);
}

bool TaskQueue::hasTask(int32_t taskId) const {
    if (_detached.load() || !_looper) return false;
    return _looper->hasTask(_marker, taskId);
}

bool TaskQueue::isLooperThread() const { return _looper && _looper->isLooperThread(); }

}  // namespace turbo
