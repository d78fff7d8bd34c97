#pragma once

// Steps a single-stream live source down to a lower variant when stalls
// recur: keeps the variants (from a JSON option), watches the stalls the
// data source reports, checks on the default looper whether the measured
// download speed carries a lower variant, and asks its handler to switch.
// Only downgrades are made. Thread-safe: stall notices come from the data
// source's notification path, checks run on the looper.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/task_queue.h"

namespace velora {

class VeloraSettings;

class StreamAutoAdapter {
public:
    struct StreamInfo {
        std::string url;
        int32_t bitrate = 0;
        std::string resolution;
        std::string codec;
        std::string id;
        int64_t expireTimeUs = 0;
        std::string toString() const;
    };

    struct BufferInfo {
        int64_t startTimeUs = 0;
        int32_t durationUs = 0;
    };

    // What the adapter asks of its data source; the data source implements it.
    class AdaptiveStreamHandler {
    public:
        virtual ~AdaptiveStreamHandler() = default;
        // kind 1: downgrade by `steps` variants to `target`.
        virtual bool switchStream(int kind, int steps, StreamInfo target) = 0;
        virtual std::string getAdaptiveVideoCodecName() = 0;
        virtual std::string getAdaptiveSourceUri() = 0;
        // Bytes per second over the window; -1 when nothing was measured.
        virtual int64_t getAdaptiveRecentSpeed(int64_t windowMs) = 0;
    };

    struct Stats {
        int32_t requests = 0, successes = 0, failures = 0, downgrades = 0, stepTotal = 0;
        int64_t successTimeUs = 0, failTimeUs = 0;
    };

    StreamAutoAdapter(std::weak_ptr<AdaptiveStreamHandler> handler,
                      std::shared_ptr<const turbo::Clock> clock = turbo::steadyClock());
    ~StreamAutoAdapter();

    bool initWithSetting(const std::shared_ptr<VeloraSettings>& settings);
    bool parseStreamInfo(const std::string& info, const std::string& codec);
    void parseStreamConfig(const std::string& config);
    void notifyBufferStart(int reason, bool seeking);
    void notifyBufferEnd(int reason, bool seeking);
    void enableAdaptiveStream(bool enabled);
    void stop();
    // Completes a pending switch as failed, then answers the counters.
    Stats collectStat();
    // The check task; tests call it directly.
    void handleStreamDowngradeIfNeed();
    void getRecentBufferCountAndTimeUs(int32_t& count, int64_t& timeUs);

    int32_t currentStreamIndex() const { return _currentStreamIndex; }
    bool isSwitching() const { return _switching; }
    const std::vector<StreamInfo>& streams() const { return _streams; }
    int64_t bufferCountThreshold() const { return _bufferCountThreshold; }
    int64_t timeRangeUs() const { return _timeRangeUs; }
    // Delay of the last check it posted itself, -1 when none.
    int64_t lastRepostDelayUs() const { return _lastRepostDelayUs; }

private:
    void postCheck(int64_t delayUs);
    void resetLocked();
    void onStreamSwitchSucceeded();
    void onStreamSwitchFailed();

    bool _canUpgrade = false;
    bool _canDowngrade = false;
    int32_t _currentStreamIndex = -1;
    int32_t _targetStreamIndex = -1;
    std::vector<StreamInfo> _streams;
    int64_t _bufferCountThreshold = 4;
    int64_t _minBufferDurationUs = 100000;
    int64_t _bufferTimeThresholdUs = 4000000;
    int64_t _checkIntervalUs = 5000000;
    int64_t _timeRangeUs = 20000000;
    Stats _stats;
    bool _enabled = true;
    bool _initialized = false;
    bool _stopped = false;
    bool _buffering = false;
    bool _switching = false;
    int64_t _switchRequestTimeUs = 0;
    std::list<BufferInfo> _bufferInfos;
    int64_t _lastResetTimeUs = -1;
    int64_t _bufferStartTimeUs = -1;
    int64_t _lastRepostDelayUs = -1;
    std::recursive_mutex _mutex;
    std::weak_ptr<AdaptiveStreamHandler> _handler;
    std::shared_ptr<const turbo::Clock> _clock;
    // Last member: tasks capture `this`.
    turbo::TaskQueue _taskQueue;
};

}  // namespace velora
