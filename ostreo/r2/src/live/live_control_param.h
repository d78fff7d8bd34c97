#pragma once

// The thresholds that keep a live play near its live edge: how much to
// buffer before starting and after a stall, above which level to play
// faster and when to drop buffered media, with the rules that move them up
// after a stall and down (or back) over time. LiveControlParam is a plain
// value; LiveControlParamManager remembers the tuned record per live type for
// the next play of that type and is thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velora {

class VeloraSettings;

struct LiveControlParam {
    int32_t liveType = -1;
    int64_t firstUs = 0;
    int64_t firstMaxUs = 1500000;
    int64_t firstMinUs = 500000;
    int64_t playUs = 1000000;
    int64_t dropUs = 4000000;
    int64_t speedupUs = 0;
    int64_t playMaxUs = 3000000;
    int64_t speedupMaxUs = 4000000;
    int64_t dropMaxUs = 8000000;
    int64_t playMinUs = 500000;
    int64_t speedupMinUs = 800000;
    int64_t firstOrigUs = 0;
    int64_t dropMinUs = 0;
    int64_t playOrigUs = 0;
    int64_t speedupOrigUs = 0;
    int64_t dropOrigUs = 0;
    double increaseRatio = 1.2;
    double decreaseRatio = 0.9;
    double speedupSpeed = 1.15;
    int64_t decIntervalUs = 10000000;
    int64_t decThresholdUs = 500000;
    int64_t recoverThresholdUs = 500000;
    int64_t dropIntervalUs = 5000000;
    bool decOptEnabled = false;
    bool increased = false;

    bool canIncreaseLiveBufferThreshold() const;
    bool canDecreaseLiveBufferThreshold() const;
    bool canRecoverLiveBufferThreshold() const;
    void increaseLiveBufferThreshold();
    void decreaseLiveBufferThreshold();
    void recoverLiveBufferThreshold();
    // All four working thresholds are at their first values.
    bool atOriginalThresholds() const;
};

class LiveControlParamManager {
public:
    static LiveControlParamManager& getInstance();

    std::unique_ptr<LiveControlParam> getBestLiveControlParam(const std::shared_ptr<VeloraSettings>& settings,
                                                              int64_t firstBufferUs);
    static std::unique_ptr<LiveControlParam> getDefaultLiveControlParam(const std::shared_ptr<VeloraSettings>& settings,
                                                                        int32_t liveType, int64_t firstBufferUs);
    // Keeps what a play learned for the next play of its type.
    void updateLiveControlParamIfNeeded(const std::unique_ptr<LiveControlParam>& param);

private:
    std::mutex _mutex;
    std::map<int32_t, LiveControlParam> _params;
};

// What one catch-up pass does with the live buffer.
struct LiveCatchUpDecision {
    enum Action { kNone, kDrop, kStopSpeedup, kStartSpeedup };
    Action action = kNone;
    bool dropVideo = false;
    bool dropAudio = false;
};

// The catch-up rule: drop buffered media down to the play threshold when a
// drop is allowed and the buffer passed the drop threshold (or a raw queue
// is full, or forced); otherwise end a speed-up once the buffer fell to the
// play threshold, or start one above the speed-up threshold while playing.
// Buffered durations are -1 for a missing track.
LiveCatchUpDecision decideLiveCatchUp(const LiveControlParam& param, bool playing, bool preloading, int64_t nowUs,
                                      int64_t lastCatchUpUs, int64_t audioUs, int64_t videoUs, bool full, bool force,
                                      bool speedingUp);

// Whether an opened source is live: no duration, and not a seekable,
// range-capable input (HLS and FLV count as live even then), and not local.
bool resolveSourceIsLive(int64_t durationUs, int32_t rangeDetectResult, bool seekable, const std::string& formatName,
                         const std::string& url);

}  // namespace velora
