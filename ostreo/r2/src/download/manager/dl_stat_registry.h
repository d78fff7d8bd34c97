#pragma once

// The statistics collectors a download manager reports to and the user
// types it names in its reports. Registered and read from any thread; its
// lock is a leaf lock.
//
//   registry.add(collector);
//   registry.withCollectors([&](const auto& set) { writer->setStatisticsCollector(set); });

#include <mutex>
#include <set>
#include <string>

#include "ostreo/r2/src/stat/statistics_collector.h"

namespace dl {

class DLStatRegistry {
public:
    using Collectors = std::set<velora::StatisticsCollector*>;

    void add(velora::StatisticsCollector* collector);
    void remove(velora::StatisticsCollector* collector);
    void clear();
    // fn sees the registered set under the lock: keep it short.
    template <class Fn>
    void withCollectors(Fn&& fn) const {
        std::lock_guard guard(_lock);
        fn(_collectors);
    }
    // Joined with "|" in the order they came.
    void appendUserType(const std::string& type);
    std::string userTypes() const;

private:
    mutable std::mutex _lock;
    Collectors _collectors;
    std::string _userTypes;
};

}  // namespace dl
