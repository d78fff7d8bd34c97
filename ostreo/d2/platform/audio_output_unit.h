#pragma once

// The output unit an audio consumer plays through: it takes a stream format,
// a channel-layout tag and a render callback, and while started calls the
// callback on its own audio thread for each period of output. After stop
// returns no callback runs. A unit is driven by one owner at a time; the
// factory is thread-safe.

#include <cstdint>
#include <functional>
#include <memory>

#include "ostreo/r2/src/buffer/audio_format.h"

namespace d2 {

struct AudioOutputBuffer {
    uint8_t* data = nullptr;
    uint32_t byteSize = 0;
};

// One buffer per plane for planar formats, one for interleaved formats.
struct AudioOutputBufferList {
    static constexpr uint32_t kMaxBuffers = 8;
    uint32_t count = 0;
    AudioOutputBuffer buffers[kMaxBuffers];
    // Set by the render callback when it ran out of data while playing and
    // padded the period with silence; a unit may count these.
    bool underrun = false;
    // Set by the unit before the callback: how long until the first frame of
    // this period is heard (what the device still holds before it); -1 when
    // the unit cannot tell.
    int64_t delayUs = -1;
};

class AudioOutputUnit {
public:
    using RenderCallback = std::function<int32_t(uint32_t frames, AudioOutputBufferList& output)>;

    virtual ~AudioOutputUnit() = default;
    // Each answers 0 or a negative status.
    virtual int32_t setStreamFormat(const velora::AudioFormat& format) = 0;
    virtual int32_t setChannelLayoutTag(uint32_t tag) = 0;
    virtual int32_t setRenderCallback(RenderCallback callback) = 0;
    virtual int32_t initialize() = 0;
    virtual int32_t start() = 0;
    virtual int32_t stop() = 0;
    virtual int32_t uninitialize() = 0;
    virtual int32_t setVolume(float volume) = 0;
};

class AudioOutputUnitFactory {
public:
    virtual ~AudioOutputUnitFactory() = default;
    // False when no output component of that subtype exists.
    virtual bool hasComponent(uint32_t subType) = 0;
    // 0 with a new unit in `unit`, or a negative status.
    virtual int32_t newInstance(uint32_t subType, std::unique_ptr<AudioOutputUnit>* unit) = 0;
};

}  // namespace d2
