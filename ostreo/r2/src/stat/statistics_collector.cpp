/*
 * Both rounds copy or take the listener list under the lock and call back after releasing it, so a
 * callback may register listeners without deadlocking.
 */
#include "ostreo/r2/src/stat/statistics_collector.h"

#include <utility>

namespace velora {

void StatisticsCollector::addCollectStatListener(std::weak_ptr<CollectStatisticsListener> listener) {
    std::lock_guard lock(_listenersLock);
    _listeners.push_back(std::move(listener));
}

void StatisticsCollector::collectStatisticsData(VeloraStat* stat) {
    std::vector<std::weak_ptr<CollectStatisticsListener>> listeners;
    {
        std::lock_guard lock(_listenersLock);
        listeners = _listeners;
    }
    for (const auto& weak : listeners) {
        // The shared pointer keeps the listener alive through its callback.
        if (auto listener = weak.lock()) listener->onCollectStat(stat);
    }
}

void StatisticsCollector::onStatEnd() {
    std::vector<std::weak_ptr<CollectStatisticsListener>> listeners;
    {
        std::lock_guard lock(_listenersLock);
        // Leaves the member empty, so a second end reaches nobody.
        listeners.swap(_listeners);
    }
    for (const auto& weak : listeners) {
        if (auto listener = weak.lock()) listener->onStatEnd(this);
    }
}

}  // namespace velora
