// DLSourceSwitch: the switch state machine's transitions and the check task's slot.

#include "ostreo/r2/src/download/manager/dl_source_switch.h"

#include <utility>

namespace dl {

// Only Switching leads back to Requested or Comparing, for a variant check or a retried
// comparison. Values above Failed are accepted from any state, while negative ones are refused.
bool DLSourceSwitch::allowed(int32_t from, int32_t to) {
    if (to == from) return true;
    switch (to) {
        case kDLSwitchStateIdle:
            return from != kDLSwitchStateChecking && from != kDLSwitchStateSwitching;
        case kDLSwitchStateRequested:
            return from == kDLSwitchStateIdle || from == kDLSwitchStateSwitching;
        case kDLSwitchStateChecking:
            return from == kDLSwitchStateRequested;
        case kDLSwitchStateComparing:
            return from == kDLSwitchStateChecking || from == kDLSwitchStateSwitching;
        case kDLSwitchStateSwitching:
            return from == kDLSwitchStateComparing;
        case kDLSwitchStateSucceeded:
            return from == kDLSwitchStateSwitching;
        case kDLSwitchStateFailed:
            return from == kDLSwitchStateChecking || from == kDLSwitchStateSwitching;
        default:
            return to > kDLSwitchStateFailed;
    }
}

bool DLSourceSwitch::moveTo(int32_t to) {
    if (!allowed(state.load(), to)) return false;
    state.store(to);
    return true;
}

// The caller must not hold stateLock, since it is taken here and std::mutex is not recursive.
void DLSourceSwitch::dropTask(std::mutex& stateLock) {
    std::shared_ptr<DLTask> dropped;
    {
        std::lock_guard guard(stateLock);
        dropped = std::move(task);
        task.reset();
        taskPtr.store(nullptr);
    }
    // Stopping happens after the lock is released, and the local shared_ptr keeps the task alive
    // until stop returns.
    if (dropped) dropped->stop();
}

void DLSourceSwitch::setTask(std::shared_ptr<DLTask> checkTask) {
    // The raw pointer is read before the move, because checkTask is null afterwards.
    taskPtr.store(checkTask.get());
    task = std::move(checkTask);
}

}  // namespace dl
