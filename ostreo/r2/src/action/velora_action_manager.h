#pragma once

// The process-wide registry of actions by group and name. Thread-safe: calls
// take the registry lock; a looked-up action runs outside it.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/r2/src/action/velora_action.h"

namespace r2 {

// Process-wide registry of actions by group id and name. Player actions use
// the player's instance id as group; process-wide ones the global group.
// Callers run a looked-up action themselves, outside the registry lock.
class VeloraActionManager {
public:
    static VeloraActionManager& getInstance();

    // False for an empty action (an existing one stays); otherwise stores or
    // replaces it and returns true.
    bool setAction(const std::string& groupId, const std::string& name, std::shared_ptr<IVeloraAction> action);
    // Always true; the group stays even when it becomes empty.
    bool removeAction(const std::string& groupId, const std::string& name);
    void clearActions(const std::string& groupId);
    std::shared_ptr<IVeloraAction> getAction(const std::string& groupId, const std::string& name);

    VeloraActionManager() = default;
    VeloraActionManager(const VeloraActionManager&) = delete;
    VeloraActionManager& operator=(const VeloraActionManager&) = delete;

private:
    using Group = std::map<std::string, std::shared_ptr<IVeloraAction>>;

    std::mutex _mutex;
    std::map<std::string, std::unique_ptr<Group>> _groups;
};

}  // namespace r2
