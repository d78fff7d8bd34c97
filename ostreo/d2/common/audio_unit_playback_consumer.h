#pragma once

// The audio consumer of a player: plays the audio track player's converted
// PCM through one output unit. The unit's render callback pulls buffers on
// the unit's audio thread; start and stop come from the audio track player;
// a stop that is not final silences at once and stops the unit one second
// later unless start comes first. Delayed stops, teardown and volume changes
// run on the shared task loop "velora_AUnit". Thread-safe.
//
// The base is abstract; LinuxAudioUnitPlaybackConsumer supplies the platform
// operations (at most two channels of signed 16-bit).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ostreo/d2/platform/audio_output_unit.h"
#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/consumer/media_consumer.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/task_queue.h"

namespace d2 {

struct AudioUnitConsumerOptions {
    std::shared_ptr<AudioOutputUnitFactory> units;
    // The loop of delayed stops, teardown and volume tasks; the process's
    // shared "velora_AUnit" loop when null (tests pass one on their clock).
    std::shared_ptr<turbo::Looper> looper;
    std::shared_ptr<const turbo::Clock> clock;  // polling clock of the callback; steady when null
};

class AudioUnitPlaybackConsumerExNoGraph : public velora::AudioConsumer {
public:
    // Failure statuses and sites (recorded first one wins).
    static constexpr int32_t kErrBaseInit = velora::status::kErrorInvalidAudioFormat;
    static constexpr int32_t kErrUnitInitialize = velora::status::kErrorAudioUnitInitialize;
    static constexpr int32_t kErrNoComponent = velora::status::kErrorAudioNoComponent;
    static constexpr int32_t kErrInstanceNew = velora::status::kErrorAudioInstanceNew;
    static constexpr int32_t kErrRenderCallback = velora::status::kErrorAudioRenderCallback;
    static constexpr int32_t kErrInvalidTarget = velora::status::kErrorAudioInvalidTarget;
    static constexpr int32_t kErrStreamFormat = velora::status::kErrorAudioStreamFormat;
    static constexpr uint32_t kMetaKeyOsStatus = 274;
    static constexpr int64_t kDelayedStopUs = 1000000;

    explicit AudioUnitPlaybackConsumerExNoGraph(AudioUnitConsumerOptions options);
    ~AudioUnitPlaybackConsumerExNoGraph() override;

    int32_t init() override;
    bool start() override;
    void stop(bool isFinal) override;
    void onCollectStat(velora::VeloraStat* stat) override;
    bool initialized() override { return _initialized.load(); }
    void setVolume(float left, float right) override;
    void flushBuffers() override;
    // Measured for each pull, from the unit's delay and the place of the
    // buffer in the period; read by the buffer source inside its pull.
    int64_t getRenderLatencyTimeUs() override;
    int64_t getRenderLatencyTimeUpdateThresholdUs() const override { return 0; }
    bool isRenderLatencyMeasured() override;

    // Platform operations.
    virtual int32_t setAudioSessionActive(bool failFast) = 0;
    virtual uint32_t getAudioUnitSubType() = 0;
    virtual bool isVolumeSettingSupported() = 0;
    virtual int32_t setVolume(AudioOutputUnit& unit, float volume) = 0;
    virtual velora::AudioFormat deriveTargetAudioFormat(const velora::AudioFormat& source, bool preferMultichannel) = 0;

    static int32_t audioOutputCallback(AudioUnitPlaybackConsumerExNoGraph* consumer, uint32_t frames,
                                       AudioOutputBufferList& output);
    // The copying step of the callback; every byte of the requested span of
    // each output buffer is written (samples or zeros).
    int32_t renderAudioData(uint32_t frames, AudioOutputBufferList& output);

    // Callbacks that found the source dry while playing and padded with
    // silence (pauses, stops and the end of stream are not counted).
    uint64_t underrunCount() const { return _underrunCount.load(std::memory_order_relaxed); }
    int32_t firstErrorCode() const { return _firstErrorCode.load(); }
    int32_t firstErrorLine() const { return _firstErrorLine.load(); }
    bool unitStarted();

protected:
    // The first step of a derived destructor: a volume task still running
    // calls a platform operation, which must not outlive the derived part.
    void stopTasks();

private:
    int32_t _initAudioUnit();
    int32_t _initAudioComponentInstance();
    int32_t _initAudioUnitProperties();
    int32_t _setupAudioUnitTargetFormat();
    int32_t _setupAudioUnitTargetChannelLayout(bool multichannel);
    void _stopAudioUnit();
    void _uninitializeAudioUnit();
    void _postVolume(float volume);
    void recordFailure(int32_t status, int32_t site);

    AudioUnitConsumerOptions _options;
    std::unique_ptr<AudioOutputUnit> _audioUnit;              // under _unitLock
    uint64_t _readOffset = 0;                                 // under _unitLock
    turbo::refcount_ptr<velora::MediaBuffer> _currentBuffer;  // under _unitLock
    std::atomic<bool> _stopRequested{false};
    bool _started = false;  // under _startStopLock
    std::atomic<bool> _muted{false};
    std::mutex _unitLock;
    std::mutex _startStopLock;
    std::atomic<bool> _initialized{false};
    bool _unitInitialized = false;      // under _startStopLock
    bool _unitCreateAttempted = false;  // under _startStopLock
    std::atomic<int32_t> _firstErrorCode{0};
    std::atomic<int32_t> _firstErrorLine{0};
    std::mutex _errorLock;
    bool _failFast = false;
    std::atomic<bool> _finalizing{false};
    std::atomic<float> _volume{1.0f};
    std::atomic<uint64_t> _underrunCount{0};
    // Until the first sample of the buffer being pulled is heard; -1 when the
    // unit gave no delay for this period. Written before each pull.
    std::atomic<int64_t> _pullLatencyUs{-1};
    turbo::TaskQueue _taskQueue;  // last: its tasks capture this
};

// The Linux form: the default output unit, no audio session, the unit's own
// volume, and a target of at most two signed 16-bit channels.
class LinuxAudioUnitPlaybackConsumer final : public AudioUnitPlaybackConsumerExNoGraph {
public:
    static constexpr uint32_t kDefaultOutputSubType = 0x64656620;  // 'def '

    using AudioUnitPlaybackConsumerExNoGraph::AudioUnitPlaybackConsumerExNoGraph;
    using AudioUnitPlaybackConsumerExNoGraph::setVolume;
    ~LinuxAudioUnitPlaybackConsumer() override { stopTasks(); }

    int32_t setAudioSessionActive(bool failFast) override;
    uint32_t getAudioUnitSubType() override { return kDefaultOutputSubType; }
    bool isVolumeSettingSupported() override { return true; }
    int32_t setVolume(AudioOutputUnit& unit, float volume) override { return unit.setVolume(volume); }
    velora::AudioFormat deriveTargetAudioFormat(const velora::AudioFormat& source, bool preferMultichannel) override;
};

}  // namespace d2
