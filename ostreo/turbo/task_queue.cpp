#include "ostreo/turbo/task_queue.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include "ostreo/turbo/log.h"

namespace turbo {

namespace {
std::atomic<int64_t> gNextMarker{0};
std::atomic<int32_t> gNextTaskId{1};
}  // namespace

int64_t TaskQueue::nextMarker() { return gNextMarker.fetch_add(1, std::memory_order_relaxed); }

int32_t TaskQueue::generateTaskId() { return gNextTaskId.fetch_add(1, std::memory_order_relaxed); }

TaskQueue::TaskQueue(std::shared_ptr<Looper> looper) : _looper(std::move(looper)), _marker(nextMarker()) {}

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
    if (!_started.load() && _looper) _started.store(_looper->start());
    return _started.load();
}

void TaskQueue::logNotRunning() const {
    VLOGW("TaskQueue(%p) is not running, task ignored, looper:%s(%p), _started:%d, _detached:%d",
          static_cast<const void*>(this), _looper ? _looper->getName().c_str() : "",
          static_cast<const void*>(_looper.get()), _started.load() ? 1 : 0, _detached.load() ? 1 : 0);
}

bool TaskQueue::postTask(const char* file, int line, int32_t taskId, bool atFront, int64_t delayUs, int64_t intervalUs,
                         std::shared_ptr<StatusFuture>* statusOut, Looper::Function function) {
    // Built before any lock, which then covers only the check and the
    // insertion; a refused task (and its bound arguments) goes after it.
    auto task = std::make_unique<Looper::Task>();
    task->file = file;
    task->line = line;
    task->taskId = taskId;
    task->function = std::move(function);
    task->intervalUs = intervalUs;
    task->marker = _marker;
    if (!_looper) {
        logNotRunning();
        return false;
    }
    // A delay beyond the clock's range is due never, not in the past.
    task->dueTimeUs = delayUs < 0 ? 0 : saturatingAddUs(_looper->nowUs(), delayUs);
    std::shared_ptr<StatusFuture> future;
    std::shared_ptr<StatusFuture> previous;
    if (statusOut != nullptr) {
        future = std::make_shared<StatusFuture>();
        future->setStatus(TaskStatus::Posted, false);
        task->statusFuture = future;
        // Handed out before the insertion, so the task may read it.
        previous = std::exchange(*statusOut, future);
    }
    // The queue lock is not taken here: the looper checks the queue's flags
    // under its own lock, which keeps the detach guarantee (Looper::postQueueTask)
    // with one lock per post instead of two nested ones.
    std::shared_ptr<Looper::State> wake;
    const Looper::QueuePost result = _looper->postQueueTask(task, atFront, _started, _detached, wake);
    if (result == Looper::QueuePost::QueueNotRunning) {
        if (statusOut != nullptr) *statusOut = std::move(previous);
        logNotRunning();
        return false;
    }
    if (result == Looper::QueuePost::LooperNotRunning) {
        if (future) future->setStatus(TaskStatus::Rejected, true);
        return false;
    }
    // Woken after the looper lock: the loop does not wake into a held lock.
    // Nothing of the queue is touched from here on: the task may already
    // have destroyed it.
    if (wake) Looper::wakeLoop(wake);
    return true;
}

TaskStatus TaskQueue::postAndWaitTask(const char* file, int line, int64_t timeoutUs, Looper::Function function) {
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
        if (!_started.load() || !_looper) return;
    }
    VLOGD("TaskQueue(%p) detaching from looper:%s(%p)", static_cast<const void*>(this), _looper->getName().c_str(),
          static_cast<const void*>(_looper.get()));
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

bool TaskQueue::hasPendingTask(int32_t taskId) const {
    if (_detached.load() || !_looper) return false;
    return _looper->hasPendingTask(_marker, taskId);
}

bool TaskQueue::isLooperThread() const { return _looper && _looper->isLooperThread(); }

}  // namespace turbo

namespace turbo {

void failOffLoop(const char* file, int line) {
    VLOGE("%s:%d must run on its queue's loop thread", file, line);
    std::abort();
}

}  // namespace turbo
