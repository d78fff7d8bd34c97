#pragma once

// Turns decoded audio buffers into the output format (resampling through
// libswresample) and changes their tempo for playback speeds other than 1
// (pitch kept). convert and convertSpeedBuffer are serialised by the
// converter's mutex; in the player one decoder thread makes every call.

#include <cstdint>
#include <limits>
#include <mutex>

#include "ostreo/r2/src/buffer/audio_format.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/turbo/refcount_ptr.h"

struct SwrContext;

namespace velora {

class AudioFormatConverter {
public:
    static constexpr int64_t kTempoTimeUnset = std::numeric_limits<int64_t>::min();

    AudioFormatConverter(const AudioFormat& source, const AudioFormat& target);
    ~AudioFormatConverter();
    AudioFormatConverter(const AudioFormatConverter&) = delete;
    AudioFormatConverter& operator=(const AudioFormatConverter&) = delete;

    // 0, kErrorInvalidAudioFormat for an invalid format, kErrorResamplerInit when the resampler cannot be made.
    int32_t init();
    // The audio buffer in the target format, or an empty handle.
    turbo::refcount_ptr<MediaBuffer> convert(const turbo::refcount_ptr<MediaBuffer>& buffer);
    // Takes interleaved 16-bit output-format audio; answers it with its tempo
    // changed by `speed`, unchanged at speed 1, or empty while filling.
    turbo::refcount_ptr<MediaBuffer> convertSpeedBuffer(const turbo::refcount_ptr<MediaBuffer>& buffer, float speed);
    // At the end of the stream: the resampler's delayed samples in the target
    // format, timed after the last input; empty when it holds none.
    turbo::refcount_ptr<MediaBuffer> drainConvert();
    // At the end of the stream: the tempo changer's queued tail, timed where
    // the tempo output stopped; empty when it holds none. Call after
    // drainConvert's buffer went through convertSpeedBuffer.
    turbo::refcount_ptr<MediaBuffer> drainSpeedBuffer();
    // Forgets the tempo state (seek or flush of the track).
    void flush();

    AudioFormat _source;
    AudioFormat _target;
    SwrContext* _swrContext = nullptr;
    int32_t _maxOutSamples = 0;
    std::mutex _mutex;
    void* _tempo = nullptr;
    uint8_t* _tempoBuffer = nullptr;
    uint32_t _tempoBufferSize = 0;
    float _speed = 1.0f;
    int64_t _nextTempoTimeUs = kTempoTimeUnset;
    bool _tempoPending = false;
    // End time of the last buffer converted: the drained tail's time.
    int64_t _convertEndUs = 0;

private:
    int32_t updateSwrCtx(const AudioFormat& format);
};

}  // namespace velora
