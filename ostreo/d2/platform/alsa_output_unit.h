#pragma once

// An output unit over an ALSA playback device: while started, a thread
// ("velora_alsa_au") pulls one period of frames from the render callback,
// scales it by the unit's volume and writes it to the device, whose blocking
// writes pace the pulls. Before each pull it asks the device how much it
// still holds (snd_pcm_delay), so the consumer knows when the period is
// heard. Plays at most two interleaved channels of signed 16-bit samples,
// the only target the audio consumer makes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ostreo/d2/platform/audio_output_unit.h"
#include "ostreo/d2/platform/null_output_unit.h"
#include "ostreo/turbo/clock.h"

struct _snd_pcm;

namespace d2 {

struct AlsaOutputUnitOptions {
    std::string device = "default";
    uint32_t periodFrames = 1024;
    // Paces a device that takes samples without blocking (a file, a network
    // sink): the unit never runs further ahead of this clock than the
    // device's buffer. Steady clock when null.
    std::shared_ptr<const turbo::Clock> clock;
};

class AlsaOutputUnit final : public AudioOutputUnit {
public:
    explicit AlsaOutputUnit(AlsaOutputUnitOptions options);
    ~AlsaOutputUnit() override;

    // Whether a playback device of that name opens now; it is closed again.
    static bool deviceOpens(const std::string& device);

    int32_t setStreamFormat(const velora::AudioFormat& format) override;
    int32_t setChannelLayoutTag(uint32_t tag) override;
    int32_t setRenderCallback(RenderCallback callback) override;
    // Opens and configures the device: 0, or a negative status.
    int32_t initialize() override;
    int32_t start() override;
    // Returns once no callback runs; what the device still holds is dropped.
    int32_t stop() override;
    int32_t uninitialize() override;
    // Linear gain on the samples, clamped to [0, 1].
    int32_t setVolume(float volume) override;

    uint64_t periodsRendered() const;

    // Periods the unit may write ahead of the clock: the device's buffer and
    // the period being written.
    static constexpr uint32_t kLeadPeriods = 5;

private:
    void run();
    // How long the device takes to play what it holds; -1 when it cannot tell.
    int64_t deviceDelayUs();

    AlsaOutputUnitOptions _options;
    velora::AudioFormat _format;
    uint32_t _channels = 0;
    RenderCallback _callback;
    _snd_pcm* _pcm = nullptr;
    std::atomic<float> _volume{1.0f};
    std::atomic<uint64_t> _periods{0};
    std::mutex _mutex;
    std::condition_variable _wake;  // a stop ends a pacing wait
    bool _running = false;          // under _mutex
    std::thread _thread;            // last: runs over the members above
};

// Makes an AlsaOutputUnit when the device opens, else a NullOutputUnit, so a
// machine without sound still plays at the real-time pace.
class AlsaOutputUnitFactory final : public AudioOutputUnitFactory {
public:
    AlsaOutputUnitFactory(AlsaOutputUnitOptions alsa, NullOutputUnitOptions fallback)
        : _alsa(std::move(alsa)), _fallback(std::move(fallback)) {}
    bool hasComponent(uint32_t subType) override;
    int32_t newInstance(uint32_t subType, std::unique_ptr<AudioOutputUnit>* unit) override;

private:
    AlsaOutputUnitOptions _alsa;
    NullOutputUnitOptions _fallback;
};

}  // namespace d2
