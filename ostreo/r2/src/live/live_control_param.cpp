/*
 * Holds the buffer thresholds of live play and decides when to drop media or change speed to catch
 * up. The manager builds a set from the settings, or hands out a copy of one stored earlier for
 * the same live type. During play the set is raised, lowered or brought back within its bounds,
 * and decideLiveCatchUp compares queue lengths with it without changing anything. Only the
 * manager's stored sets are guarded by a lock; a set in use is its holder's to protect.
 */
#include "ostreo/r2/src/live/live_control_param.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

int64_t scaled(int64_t value, double ratio) { return static_cast<int64_t>(static_cast<double>(value) * ratio); }

void logThresholds(const LiveControlParam& p) {
    VLOGD("liveType:%d ,firstMs:%lld, playMs:%lld, _speedupMs:%lld, dropMs:%lld", p.liveType,
          static_cast<long long>(p.firstUs / 1000), static_cast<long long>(p.playUs / 1000),
          static_cast<long long>(p.speedupUs / 1000), static_cast<long long>(p.dropUs / 1000));
}

}  // namespace

// One threshold below its maximum is enough; those already there stay put when the others grow.
bool LiveControlParam::canIncreaseLiveBufferThreshold() const {
    return firstUs < firstMaxUs || playUs < playMaxUs || speedupUs < speedupMaxUs || dropUs < dropMaxUs;
}

bool LiveControlParam::canDecreaseLiveBufferThreshold() const {
    // After an increase this way down is closed; canRecoverLiveBufferThreshold covers the return
    // to the original values.
    if (increased) return false;
    return firstUs > firstMinUs || playUs > playMinUs || speedupUs > speedupMinUs || dropUs > dropMinUs;
}

bool LiveControlParam::canRecoverLiveBufferThreshold() const {
    return firstUs > firstOrigUs || playUs > playOrigUs || speedupUs > speedupOrigUs || dropUs > dropOrigUs;
}

bool LiveControlParam::atOriginalThresholds() const {
    return firstUs == firstOrigUs && playUs == playOrigUs && speedupUs == speedupOrigUs && dropUs == dropOrigUs;
}

void LiveControlParam::increaseLiveBufferThreshold() {
    // The original value is applied last, so a maximum below it cannot pull a threshold under its
    // start. With a ratio of 1.5 and a maximum of 2 s, 1 s grows to 1.5 s and then to 2 s, not
    // 2.25 s.
    auto grow = [&](int64_t value, int64_t orig, int64_t max) {
        int64_t next = scaled(value, increaseRatio);
        if (next > max) next = max;
        if (next < orig) next = orig;
        return next;
    };
    firstUs = grow(firstUs, firstOrigUs, firstMaxUs);
    playUs = grow(playUs, playOrigUs, playMaxUs);
    speedupUs = grow(speedupUs, speedupOrigUs, speedupMaxUs);
    dropUs = grow(dropUs, dropOrigUs, dropMaxUs);
    // The interval grows with the same ratio but has no upper bound.
    decIntervalUs = scaled(decIntervalUs, increaseRatio);
    increased = true;
    logThresholds(*this);
}

// May go below the original values, down to the minimums; recovery stops at the originals.
void LiveControlParam::decreaseLiveBufferThreshold() {
    firstUs = std::max(firstMinUs, scaled(firstUs, decreaseRatio));
    playUs = std::max(playMinUs, scaled(playUs, decreaseRatio));
    speedupUs = std::max(speedupMinUs, scaled(speedupUs, decreaseRatio));
    dropUs = std::max(dropMinUs, scaled(dropUs, decreaseRatio));
    logThresholds(*this);
}

// With a ratio of 0.8 and an original of 1 s, 1.5 s falls to 1.2 s and then to 1 s, as 0.96 s
// would be too low.
void LiveControlParam::recoverLiveBufferThreshold() {
    firstUs = std::max(firstOrigUs, scaled(firstUs, decreaseRatio));
    playUs = std::max(playOrigUs, scaled(playUs, decreaseRatio));
    speedupUs = std::max(speedupOrigUs, scaled(speedupUs, decreaseRatio));
    dropUs = std::max(dropOrigUs, scaled(dropUs, decreaseRatio));
    logThresholds(*this);
}

LiveControlParamManager& LiveControlParamManager::getInstance() {
    // Never deleted, so it can still be used while other statics are torn down.
    static auto* instance = new LiveControlParamManager();
    return *instance;
}

// Each threshold is built on the one before, which keeps play below speedup and speedup below drop
// whatever the settings say. The order of the steps therefore matters. With nothing set the result
// is 1 s, 1.3 s and 2.3 s.
std::unique_ptr<LiveControlParam> LiveControlParamManager::getDefaultLiveControlParam(
    const std::shared_ptr<VeloraSettings>& settings, int32_t liveType, int64_t firstBufferUs) {
    auto p = std::make_unique<LiveControlParam>();
    p->liveType = liveType;
    p->firstUs = firstBufferUs;
    p->firstOrigUs = firstBufferUs;
    p->firstMinUs = std::min<int64_t>(firstBufferUs, 500000);
    // Zero means not set, which is also what missing settings give.
    auto integer = [&](const char* shortKey, const char* instanceKey) -> int64_t {
        return settings ? settings->getSettingValueInt(shortKey, instanceKey, "", 0) : 0;
    };
    auto real = [&](const char* shortKey, const char* instanceKey) -> double {
        return settings ? settings->getSettingValueDouble(shortKey, instanceKey, "", 0.0) : 0.0;
    };
    const int64_t play = integer("vl_lb_play_thr_ms", "rw.instance.lb_play_thr_ms");
    p->playUs = play < 1 ? 1000000 : play * 1000;
    p->playOrigUs = p->playUs;
    p->playMinUs = std::min<int64_t>(500000, p->playUs);
    if (const int64_t v = integer("vl_lb_play_max_ms", "rw.instance.lb_play_max_ms"); v > 0) {
        // At least twice the play threshold, so there is room to grow. The speedup and drop
        // maximums below are kept apart in the same way.
        p->playMaxUs = std::max(v * 1000, 2 * p->playUs);
    }
    p->speedupUs = std::max(integer("vl_lb_spd_thr_ms", "rw.instance.lb_spd_thr_ms") * 1000, p->playUs + 300000);
    p->speedupOrigUs = p->speedupUs;
    p->speedupMinUs = std::min<int64_t>(800000, p->speedupUs);
    if (const int64_t v = integer("vl_lb_speed_max_ms", "rw.instance.lb_speedup_max_ms"); v > 0) {
        p->speedupMaxUs = std::max(v * 1000, p->playMaxUs + 1000000);
    }
    // The small tolerance lets a 1.0 with rounding error pass, while an unset 0.0 keeps the
    // default speed.
    if (const double v = real("vl_lb_speedup_speed", "rw.instance.lb_speedup_speed"); v - 1.0 >= -0.001) {
        p->speedupSpeed = v;
    }
    p->dropUs = std::max(integer("vl_lb_drop_thr_ms", "rw.instance.lb_drop_thr_ms") * 1000, p->speedupUs + 1000000);
    // Equal to the start value, so lowering the thresholds never makes drops come earlier than at
    // first.
    p->dropMinUs = p->dropUs;
    p->dropOrigUs = p->dropUs;
    if (const int64_t v = integer("vl_lb_drop_max_ms", "rw.instance.lb_drop_max_ms"); v > 0) {
        p->dropMaxUs = std::max(v * 1000, p->speedupMaxUs + 2000000);
    }
    if (const int64_t v = integer("vl_lb_drop_interval_ms", "rw.instance.lb_drop_interval_ms"); v > 0) {
        p->dropIntervalUs = v * 1000;
    }
    if (const double v = real("vl_lb_increase_ratio", "rw.instance.lb_increase_ratio"); v - 1.0 >= -0.001) {
        p->increaseRatio = v;
    }
    // Takes ratios from just above one half to about 1.0; anything else, unset included, keeps the
    // default.
    if (const double v = real("vl_lb_decrease_ratio", "rw.instance.lb_decrease_ratio");
        v - 0.5 >= 0.001 && v - 1.0 <= 0.001) {
        p->decreaseRatio = v;
    }
    if (const int64_t v = integer("vl_lb_dec_interval_ms", "rw.instance.lb_dec_interval_ms"); v > 0) {
        p->decIntervalUs = v * 1000;
    }
    p->decOptEnabled = integer("vl_enable_lb_dec_opt", "rw.instance.enable_lb_dec_opt") == 1;
    return p;
}

std::unique_ptr<LiveControlParam> LiveControlParamManager::getBestLiveControlParam(
    const std::shared_ptr<VeloraSettings>& settings, int64_t firstBufferUs) {
    int32_t liveType = -1;
    if (settings) {
        const std::string text = settings->get("rw.instance.set_live_type");
        if (!text.empty()) liveType = std::atoi(text.c_str());
    }
    if (liveType >= 0) {
        std::lock_guard guard(_mutex);
        auto it = _params.find(liveType);
        // A stored set is used whole, so `firstBufferUs` has no effect on it. The caller gets a
        // copy and may change it freely.
        if (it != _params.end()) return std::make_unique<LiveControlParam>(it->second);
    }
    return getDefaultLiveControlParam(settings, liveType, firstBufferUs);
}

// Keeps what this play learned for the next one of the same live type, replacing the earlier set.
// Unchanged thresholds are not stored, nor is a set without a type.
void LiveControlParamManager::updateLiveControlParamIfNeeded(const std::unique_ptr<LiveControlParam>& param) {
    if (!param || param->liveType < 0 || param->atOriginalThresholds()) return;
    std::lock_guard guard(_mutex);
    _params.insert_or_assign(param->liveType, *param);
}

// Dropping comes before any change of speed, and `force` drops whatever the state or the interval.
LiveCatchUpDecision decideLiveCatchUp(const LiveControlParam& param, bool playing, bool preloading, int64_t nowUs,
                                      int64_t lastCatchUpUs, int64_t audioUs, int64_t videoUs, bool full, bool force,
                                      bool speedingUp) {
    LiveCatchUpDecision decision;
    const bool dropAllowed = preloading || (playing && nowUs - lastCatchUpUs > param.dropIntervalUs);
    // Audio leads when present; video counts only without it.
    const int64_t current = audioUs >= 0 ? audioUs : videoUs;
    if ((dropAllowed && (current >= param.dropUs || full)) || force) {
        decision.action = LiveCatchUpDecision::kDrop;
        // Each track is judged by its own length: with a limit of 2.3 s, 3 s of audio and 1 s of
        // video cut the audio alone.
        decision.dropVideo = videoUs >= 0 && (videoUs >= param.dropUs || force || full);
        decision.dropAudio = audioUs >= 0 && (audioUs >= param.dropUs || force || full);
        return decision;
    }
    // Speedup starts above speedupUs but ends only at playUs. With 1.3 s and 1 s, a queue of 1.1 s
    // keeps the current speed either way, which stops it from flipping back and forth.
    if (speedingUp) {
        if (current <= param.playUs) decision.action = LiveCatchUpDecision::kStopSpeedup;
        return decision;
    }
    // A speed of 1.0 turns speedup off, as it would gain nothing.
    if (playing && param.speedupSpeed - 1.0 >= 0.001 && current > param.speedupUs) {
        decision.action = LiveCatchUpDecision::kStartSpeedup;
    }
    return decision;
}

// Live is what remains when nothing speaks against it: a known duration, a seekable source with a
// range result of 1, or a local address. HLS and FLV are left out of the range test, since live
// streams use them too.
bool resolveSourceIsLive(int64_t durationUs, int32_t rangeDetectResult, bool seekable, const std::string& formatName,
                         const std::string& url) {
    if (durationUs >= 1) return false;
    if (rangeDetectResult == 1 && seekable && formatName.find("hls") == std::string::npos &&
        formatName.find("flv") == std::string::npos) {
        return false;
    }
    for (const char* local : {"file:", "cestream:", "content:", "/"}) {
        // Searching backwards from position 0 can match only there, so this tests for a prefix.
        if (url.rfind(local, 0) == 0) return false;
    }
    return true;
}

}  // namespace velora
