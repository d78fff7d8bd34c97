#pragma once

// The flow controller a download manager hands to all its range tasks: it
// asks the controllers added to it in order and grants the smallest answer,
// stopping at the first refusal. It never refuses by itself. Thread-safe:
// queries come from the tasks' reading threads, changes of the list from the
// manager's loop, and a query never runs beside a change.
//
//   auto manager = std::make_shared<FlowControlManager>();
//   manager->addFlowController(memoryController.get());  // not owned
//   task->setFlowController(manager.get());
//   ...
//   manager->removeFlowController(memoryController.get());  // before it goes

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/task/abs_flow_controller.h"

class FlowControlManager final : public AbsFlowController {
public:
    FlowControlManager() = default;
    ~FlowControlManager() override;

    // The manager does not own the controllers: the caller removes one before
    // it is destroyed. Null is ignored; remove drops every entry equal to it.
    void addFlowController(AbsFlowController* controller);
    void removeFlowController(AbsFlowController* controller);

    // tokens with no controller; else the smallest grant, or the first answer
    // below 1 (the later controllers are not asked then).
    int64_t queryTokens(int64_t tokens, int64_t readSize, const std::map<std::string, std::string>& extras,
                        std::shared_ptr<WaitingFlowControlReceiverInterface>& receiver) override;

    size_t controllerCount() const;

private:
    mutable std::mutex _controllersMutex;
    std::vector<AbsFlowController*> _controllers;
};
