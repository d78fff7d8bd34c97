/*
 * Adds up the time between activation and deactivation for each feature name and writes the totals
 * out on request.
 */
#include "ostreo/d2/gl/render_feature_stat_collector.h"

#include <utility>

#include "ostreo/r2/src/stat/velora_stat.h"

namespace d2 {

RenderFeatureStatCollector::RenderFeatureStatCollector(std::shared_ptr<const turbo::Clock> clock)
    : _clock(clock ? std::move(clock) : turbo::steadyClock()) {}

void RenderFeatureStatCollector::onFeatureActivated(const std::string& name) {
    std::lock_guard lock(_mutex);
    // A new name starts at 0, the same value that marks an inactive feature, so one test covers
    // both.
    int64_t& activated = _activatedUs[name];
    if (activated == 0) activated = _clock->nowUs();
}

void RenderFeatureStatCollector::onFeatureDeactivated(const std::string& name) {
    std::lock_guard lock(_mutex);
    auto it = _activatedUs.find(name);
    if (it == _activatedUs.end()) return;
    if (it->second > 0) _totalUs[name] += _clock->nowUs() - it->second;
    // Clearing the start makes a repeated deactivation add nothing.
    it->second = 0;
}

void RenderFeatureStatCollector::onCollectStat(velora::VeloraStat* stat) {
    if (stat == nullptr) return;
    std::map<std::string, int64_t> totals;
    {
        std::lock_guard lock(_mutex);
        // The copy lets setStat run without the mutex held. Totals are not cleared, so each
        // collection reports the sum so far.
        totals = _totalUs;
    }
    for (const auto& [name, totalUs] : totals) {
        if (totalUs < 1) continue;
        stat->setStat(kKeyPrefix + name, static_cast<long long>(totalUs / 1000), false);
    }
}

}  // namespace d2
