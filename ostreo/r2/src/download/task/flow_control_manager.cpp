/*
 * Folds the answers of several controllers into one by passing the grant so far from one
 * controller to the next, with a single mutex guarding the list for queries, changes and the
 * count.
 */
#include "ostreo/r2/src/download/task/flow_control_manager.h"

#include <algorithm>

FlowControlManager::~FlowControlManager() {
    std::lock_guard lock(_controllersMutex);
    _controllers.clear();
}

void FlowControlManager::addFlowController(AbsFlowController* controller) {
    if (controller == nullptr) return;
    std::lock_guard lock(_controllersMutex);
    _controllers.push_back(controller);
}

void FlowControlManager::removeFlowController(AbsFlowController* controller) {
    if (controller == nullptr) return;
    std::lock_guard lock(_controllersMutex);
    std::erase(_controllers, controller);
}

int64_t FlowControlManager::queryTokens(int64_t tokens, int64_t readSize,
                                        const std::map<std::string, std::string>& extras,
                                        std::shared_ptr<WaitingFlowControlReceiverInterface>& receiver) {
    // Held while the controllers answer, so a controller must not call back into this manager from
    // its queryTokens: the mutex is not recursive.
    std::lock_guard lock(_controllersMutex);
    int64_t grant = tokens;
    for (AbsFlowController* controller : _controllers) {
        const int64_t answer = controller->queryTokens(grant, readSize, extras, receiver);
        if (answer < 1) return answer;
        // A controller may answer more than it was offered: when 65536 is offered and 100000 comes
        // back, the grant stays 65536.
        grant = std::min(grant, answer);
    }
    return grant;
}

size_t FlowControlManager::controllerCount() const {
    std::lock_guard lock(_controllersMutex);
    return _controllers.size();
}
