#pragma once

// An output unit without a device: while started, a thread ("velora_null_au")
// pulls one period of frames from the render callback per period of the
// clock, as a sound card would, and optionally appends what it got to a WAV
// file. Used where no audio device exists, and by tests on a FakeClock.

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/d2/platform/audio_output_unit.h"
#include "ostreo/turbo/clock.h"

namespace d2 {

struct NullOutputUnitOptions {
    std::shared_ptr<const turbo::Clock> clock;  // steady clock when null
    uint32_t periodFrames = 1024;
    std::string wavPath;  // empty: nothing is written
};

class NullOutputUnit final : public AudioOutputUnit {
public:
    explicit NullOutputUnit(NullOutputUnitOptions options);
    ~NullOutputUnit() override;

    int32_t setStreamFormat(const velora::AudioFormat& format) override;
    int32_t setChannelLayoutTag(uint32_t tag) override;
    int32_t setRenderCallback(RenderCallback callback) override;
    int32_t initialize() override;
    int32_t start() override;
    int32_t stop() override;
    int32_t uninitialize() override;
    int32_t setVolume(float volume) override;

    uint64_t periodsRendered() const;
    // Pulls the callback marked as underruns.
    uint64_t underruns() const;
    float volume() const;

private:
    void run();
    void closeWav();

    NullOutputUnitOptions _options;
    velora::AudioFormat _format;
    RenderCallback _callback;
    std::FILE* _wav = nullptr;
    uint64_t _wavBytes = 0;
    bool _initialized = false;
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    bool _running = false;
    uint64_t _periods = 0;
    uint64_t _underruns = 0;
    float _volume = 1.0f;
    std::thread _thread;  // last: runs over the members above
};

// Makes NullOutputUnits for every subtype.
class NullOutputUnitFactory final : public AudioOutputUnitFactory {
public:
    explicit NullOutputUnitFactory(NullOutputUnitOptions options) : _options(std::move(options)) {}
    bool hasComponent(uint32_t subType) override;
    int32_t newInstance(uint32_t subType, std::unique_ptr<AudioOutputUnit>* unit) override;

private:
    NullOutputUnitOptions _options;
};

}  // namespace d2
