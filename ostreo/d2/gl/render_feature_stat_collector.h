#pragma once

// How long each named rendering feature (a filter, high-frame-rate
// rendering) was in effect, written to the statistics as "an_ft_dur_<name>"
// in milliseconds. Any thread; one mutex guards the maps.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/turbo/clock.h"

namespace velora {
class VeloraStat;
}

namespace d2 {

class RenderFeatureStatCollector {
public:
    static constexpr const char* kKeyPrefix = "an_ft_dur_";

    explicit RenderFeatureStatCollector(std::shared_ptr<const turbo::Clock> clock = nullptr);

    // A second activation keeps the first start.
    void onFeatureActivated(const std::string& name);
    void onFeatureDeactivated(const std::string& name);
    // Intervals still open are not counted: callers close them first.
    void onCollectStat(velora::VeloraStat* stat);

private:
    std::shared_ptr<const turbo::Clock> _clock;
    std::mutex _mutex;
    std::map<std::string, int64_t> _activatedUs;  // 0 while inactive
    std::map<std::string, int64_t> _totalUs;
};

}  // namespace d2
