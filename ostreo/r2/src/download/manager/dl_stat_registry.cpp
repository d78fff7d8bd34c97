// DLStatRegistry: the collector set and the user types under one leaf lock.

#include "ostreo/r2/src/download/manager/dl_stat_registry.h"

namespace dl {

void DLStatRegistry::add(velora::StatisticsCollector* collector) {
    std::lock_guard guard(_lock);
    // The set holds one entry per pointer, so a collector added twice is gone after one remove;
    // erase and clear do not delete it.
    _collectors.insert(collector);
}

void DLStatRegistry::remove(velora::StatisticsCollector* collector) {
    std::lock_guard guard(_lock);
    _collectors.erase(collector);
}

void DLStatRegistry::clear() {
    std::lock_guard guard(_lock);
    _collectors.clear();
}

void DLStatRegistry::appendUserType(const std::string& type) {
    std::lock_guard guard(_lock);
    // "a" then "b" gives "a|b"; a type that comes twice is listed twice.
    if (!_userTypes.empty()) _userTypes += "|";
    _userTypes += type;
}

std::string DLStatRegistry::userTypes() const {
    std::lock_guard guard(_lock);
    return _userTypes;
}

}  // namespace dl
