#include "ostreo/r2/src/action/velora_action_manager.h"

#include "ostreo/turbo/listener/log_listener.h"
#include "ostreo/turbo/log.h"

namespace r2 {

VeloraActionManager& VeloraActionManager::getInstance() {
    static VeloraActionManager& instance = []() -> VeloraActionManager& {
        static VeloraActionManager& created =
            *new VeloraActionManager();  // never destroyed: threads may use it during exit
        // The log listener sits below the registry and finds its action here.
        turbo::VeloraLogListenerManager::setDefaultActionFinder([] {
            return created.getAction(d2::VeloraActionTypeDefinitions::GLOBAL_GROUP_ID,
                                     d2::VeloraActionTypeDefinitions::NOTIFY_VELORA_LOG);
        });
        return created;
    }();
    return instance;
}

bool VeloraActionManager::setAction(const std::string& groupId, const std::string& name,
                                    std::shared_ptr<IVeloraAction> action) {
    if (!action) return false;
    VLOGI("set action: type=%s, groupId=%s", name.c_str(), groupId.c_str());
    std::shared_ptr<IVeloraAction> replaced;  // released after the lock: its destructor may call back in
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto& group = _groups[groupId];
        if (!group) group = std::make_unique<Group>();
        auto& slot = (*group)[name];
        replaced = std::move(slot);
        slot = std::move(action);
    }
    return true;
}

bool VeloraActionManager::removeAction(const std::string& groupId, const std::string& name) {
    std::shared_ptr<IVeloraAction> removed;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _groups.find(groupId);
        if (it != _groups.end()) {
            auto found = it->second->find(name);
            if (found != it->second->end()) {
                removed = std::move(found->second);
                it->second->erase(found);
            }
        }
    }
    return true;
}

void VeloraActionManager::clearActions(const std::string& groupId) {
    std::unique_ptr<Group> removed;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _groups.find(groupId);
        if (it == _groups.end()) return;
        removed = std::move(it->second);
        _groups.erase(it);
    }
}

std::shared_ptr<IVeloraAction> VeloraActionManager::getAction(const std::string& groupId, const std::string& name) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _groups.find(groupId);
    if (it == _groups.end()) return nullptr;
    auto found = it->second->find(name);
    return found == it->second->end() ? nullptr : found->second;
}

}  // namespace r2
