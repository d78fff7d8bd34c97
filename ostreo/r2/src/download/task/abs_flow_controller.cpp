#include "ostreo/r2/src/download/task/abs_flow_controller.h"

#include <algorithm>
#include <utility>

#include "ostreo/turbo/log.h"

AbsFlowController::AbsFlowController(std::shared_ptr<turbo::Looper> looper) : _taskQueue(std::move(looper)) {
    _taskQueue.start();
}

AbsFlowController::~AbsFlowController() {
    {
        std::lock_guard lock(_mutex);
        cancelTimersLocked();
        _waitingReceivers.clear();
    }
    // A pending timer holds a shared pointer to this controller, so none can
    // be left on the loop here; the detach only waits for a running one.
    _taskQueue.detachFromLooper(TURBO_HERE);
}

void AbsFlowController::cancelTimersLocked() {
    if (_armedTimers == 0) return;
    _armedTimers = 0;
    _taskQueue.removeAllPendingTasks(true);
}

void AbsFlowController::addWaitingReceiver(const std::shared_ptr<WaitingFlowControlReceiverInterface>& receiver,
                                           int64_t delayMs) {
    if (!receiver) return;
    std::lock_guard lock(_mutex);
    _waitingReceivers.emplace_back(receiver);
    if (delayMs >= 0) setNotifyTimerLocked(delayMs, receiver);
}

void AbsFlowController::setNotifyTimerLocked(int64_t delayMs,
                                             const std::weak_ptr<WaitingFlowControlReceiverInterface>& receiver) {
    std::shared_ptr<AbsFlowController> self;
    try {
        self = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        VLOGE("flow controller %p is not owned by a shared pointer, no timer armed", static_cast<void*>(this));
        return;
    }
    _armedTimers += 1;
    const int64_t delayUs = std::max<int64_t>(delayMs, 0) * 1000;
    const bool posted = _taskQueue.postRepeatedInternal(TURBO_HERE, 0, delayUs, 0,
                                                        [self, receiver] { self->onTimerNotify(receiver.lock()); });
    // A dropped post never fires; the count must not wait for it.
    if (!posted) _armedTimers -= 1;
}

void AbsFlowController::onTimerNotify(const std::shared_ptr<WaitingFlowControlReceiverInterface>& receiver) {
    TURBO_ASSERT_ON_LOOP(_taskQueue);
    {
        std::lock_guard lock(_mutex);
        if (_armedTimers > 0) _armedTimers -= 1;
        auto it = std::find_if(_waitingReceivers.begin(), _waitingReceivers.end(), [&](const auto& weak) {
            if (receiver) return weak.lock() == receiver;
            return weak.expired();
        });
        if (it != _waitingReceivers.end()) _waitingReceivers.erase(it);
    }
    if (receiver) receiver->onNotify();
}

void AbsFlowController::notifyAllWaitingReceiver() {
    // Removed timers release their hold on this controller; a caller with a
    // plain pointer must not see it destroyed under its own lock.
    const auto keep = weak_from_this().lock();
    std::list<std::weak_ptr<WaitingFlowControlReceiverInterface>> moved;
    {
        std::lock_guard lock(_mutex);
        moved.swap(_waitingReceivers);
        cancelTimersLocked();
    }
    for (const auto& weak : moved) {
        if (auto receiver = weak.lock()) receiver->onNotify();
    }
}

size_t AbsFlowController::waitingReceiverCount() const {
    std::lock_guard lock(_mutex);
    return _waitingReceivers.size();
}

int32_t AbsFlowController::armedTimerCount() const {
    std::lock_guard lock(_mutex);
    return _armedTimers;
}
