/*
 * Runs a function on a POSIX thread whose bookkeeping sits in a heap-allocated State, shared by
 * the handle and the running thread so that either may go away first. start() parks an extra
 * reference inside the state, and run() takes it over before calling the function. join() and
 * detach() compete for one claim, the finished flag, and the later call does nothing. The mutex is
 * released before the function runs and before a join blocks, so the body can use the accessors.
 */
#include "ostreo/turbo/p_thread.h"

#include <utility>

#include "ostreo/turbo/log.h"
#include "ostreo/turbo/platform/platform.h"

namespace turbo {

PThread::PThread() : _state(std::make_shared<State>()) {}

PThread::PThread(std::function<void()> function, std::string name) : PThread() {
    _state->function = std::move(function);
    _state->name = std::move(name);
}

bool PThread::start() {
    std::lock_guard lock(_state->mutex);
    // A repeated call after a successful start returns true without running the function again,
    // even once the thread was joined.
    if (_state->started || _state->hasHandle) {
        VLOGW("thread already started");
        return _state->started && _state->hasHandle;
    }
    // The new thread gets only a raw pointer, so this self-reference keeps the state alive if the
    // PThread is destroyed before run() gets going.
    _state->self = _state;
    pthread_t handle{};
    // The new thread locks the state first, so it sees the handle stored here.
    int rc = ::pthread_create(&handle, nullptr, &PThread::run, _state.get());
    _state->started = rc == 0;
    if (_state->started) {
        _state->handle = handle;
        _state->hasHandle = true;
    } else {
        // No thread will take the reference over, and the state would own itself forever. With
        // both flags still false, start() can be tried again.
        _state->self.reset();
    }
    return _state->started;
}

namespace {

// A copy for the moment it is used. The thread keeps none on its stack:
// pooled loopers run until the process ends, and a leak checker that misses
// such a thread's stack at exit would report a long name's copy as lost.
std::string currentName(const PThread::State& state) {
    std::lock_guard lock(state.mutex);
    return state.name;
}

}  // namespace

void* PThread::run(void* arg) {
    auto* raw = static_cast<State*>(arg);
    std::shared_ptr<State> state;
    int priority;
    {
        std::lock_guard lock(raw->mutex);
        // Moving the reference out ends the self-ownership; the local now holds the state until
        // run() returns.
        state = std::move(raw->self);
        priority = state->priority;
    }
    if (std::string name = currentName(*state); !name.empty()) platform::setCurrentThreadName(name);
    if (priority == 1) platform::raiseCurrentThreadToMaxPriority();
    uint64_t tid = platform::currentThreadId();
    bool finished;
    {
        std::lock_guard lock(state->mutex);
        state->tid = tid;
        finished = state->finished;
    }
    VLOGD("thread started, tid:%llu, name:%s, finished:%d", static_cast<unsigned long long>(tid),
          currentName(*state).c_str(), finished ? 1 : 0);
    // Called unlocked, since the mutex is not recursive and a body asking for its own name or tid
    // would deadlock.
    if (state->function) state->function();
    {
        std::lock_guard lock(state->mutex);
        finished = state->finished;
    }
    VLOGD("thread quit, tid:%llu, name:%s, finished:%d", static_cast<unsigned long long>(tid),
          currentName(*state).c_str(), finished ? 1 : 0);
    return nullptr;
}

void PThread::join() {
    pthread_t handle;
    {
        std::lock_guard lock(_state->mutex);
        if (!_state->hasHandle || _state->finished) return;
        // Claimed before blocking, so isFinished() can be true while the function is still
        // running.
        _state->finished = true;
        handle = _state->handle;
    }
    if (::pthread_equal(handle, ::pthread_self())) {
        ::pthread_detach(handle);
    } else {
        ::pthread_join(handle, nullptr);
    }
}

void PThread::detach() {
    pthread_t handle;
    {
        std::lock_guard lock(_state->mutex);
        if (!_state->hasHandle || _state->finished) return;
        _state->finished = true;
        handle = _state->handle;
    }
    ::pthread_detach(handle);
}

bool PThread::isStarted() const {
    std::lock_guard lock(_state->mutex);
    return _state->started;
}

bool PThread::isFinished() const {
    std::lock_guard lock(_state->mutex);
    return _state->finished;
}

bool PThread::isCurrentThread() const {
    std::lock_guard lock(_state->mutex);
    return _state->hasHandle && ::pthread_equal(_state->handle, ::pthread_self());
}

uint64_t PThread::tid() const {
    std::lock_guard lock(_state->mutex);
    // Zero until run() has stored the id, which may happen after start() returns.
    return _state->tid;
}

std::string PThread::name() const {
    std::lock_guard lock(_state->mutex);
    return _state->name;
}

void PThread::setName(std::string name) {
    std::lock_guard lock(_state->mutex);
    _state->name = std::move(name);
}

void PThread::setHighestPriority() {
    pthread_t handle;
    {
        std::lock_guard lock(_state->mutex);
        // After a join or detach the handle may no longer refer to a live thread.
        if (_state->finished) return;
        if (!_state->started) {
            _state->priority = 1;
            return;
        }
        handle = _state->handle;
    }
    int policy = 0;
    sched_param param{};
    if (::pthread_getschedparam(handle, &policy, &param) != 0) return;
    int maxPriority = ::sched_get_priority_max(policy);
    if (maxPriority < 0) return;
    param.sched_priority = maxPriority;
    ::pthread_setschedparam(handle, policy, &param);
}

}  // namespace turbo
