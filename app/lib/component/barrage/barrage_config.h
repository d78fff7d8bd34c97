#pragma once

// The user's danmaku preferences: the show settings record (opacity bound,
// font size, share of the video height, speed) with its JSON form, and the
// process-wide holder that reads the three preference keys once. The
// system reads these keys and never writes them. UI thread only.
//
//   auto config = BarrageShowConfig::fromJson(R"({"alpha": 1, "speed": 2})");
//   BarrageConfigManager::getInstance().apply(preferences);   // the store's "getAll"

#include <functional>
#include <optional>
#include <string>

#include "app/lib/core/future.h"
#include "plugins/embedding/value.h"

namespace app {

struct BarrageShowConfig {
    std::optional<double> alpha;
    std::optional<double> fontSize;
    std::optional<double> areaRatio;
    std::optional<double> speed;

    static BarrageShowConfig makeDefault() { return {0.85, 16.0, 0.4, 1.0}; }
    // A missing key is an absent field; a value that is not a number, or
    // one outside its range (alpha and area ratio in (0, 1], font size and
    // speed above 0), fails the reading.
    static std::optional<BarrageShowConfig> fromJson(const std::string& text);
    std::string toJson() const;
    std::string toString() const;
    bool operator==(const BarrageShowConfig&) const = default;
};

inline constexpr const char* kBarrageRememberKey = "key_barrage_remember";
inline constexpr const char* kBarrageSwitchKey = "key_barrage_switch";
inline constexpr const char* kBarrageConfigKey = "key_barrage_config";

class BarrageConfigManager {
public:
    // The process's manager; the first call starts reading from the source
    // installed with setSource (none: the fields stay absent).
    static BarrageConfigManager& getInstance();
    using Source = std::function<Future<embedding::ValueMap>()>;
    static void setSource(Source source);

    // The reading over the store's entries: a flag of the wrong type counts
    // as absent, an unreadable settings text gives the defaults.
    void apply(const embedding::ValueMap& preferences);

    std::optional<bool> remember;
    std::optional<bool> barrageSwitch;
    std::optional<BarrageShowConfig> barrageConfig;

private:
    void startReading();
    bool _reading = false;
};

}  // namespace app
