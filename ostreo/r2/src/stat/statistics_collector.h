#pragma once

// Collects the counters of a play's components when statistics are taken.
// Thread-safe: registration and collection take the collector's lock.

#include <memory>
#include <mutex>
#include <vector>

namespace velora {

class VeloraStat;
class StatisticsCollector;

// Components that hand their counters over only when statistics are taken.
// Held through shared pointers so the collector can refer to them weakly.
class CollectStatisticsListener {
public:
    virtual void onCollectStat(VeloraStat* stat) = 0;
    // The play's statistics are over: forget this collector.
    virtual void onStatEnd(StatisticsCollector* collector) = 0;

protected:
    ~CollectStatisticsListener() = default;
};

class StatisticsCollector {
public:
    StatisticsCollector() = default;
    virtual ~StatisticsCollector() = default;
    StatisticsCollector(const StatisticsCollector&) = delete;
    StatisticsCollector& operator=(const StatisticsCollector&) = delete;

    // No duplicate or expiry test: a listener added twice is called twice.
    void addCollectStatListener(std::weak_ptr<CollectStatisticsListener> listener);
    // Calls every live listener in registration order, no lock held.
    void collectStatisticsData(VeloraStat* stat);
    // Takes the whole list out and tells every live listener the play ended.
    void onStatEnd();

private:
    std::mutex _listenersLock;
    std::vector<std::weak_ptr<CollectStatisticsListener>> _listeners;
};

}  // namespace velora
