#pragma once

// Making a track's decoder: the platform's hardware decoder for video when
// the rule says so (through the player's platform delegate), else, or when
// that fails, a software decoder opened over the track's codec context. A
// hardware failure is sticky: the track's hardware init result stays
// negative and later calls go straight to software. Runs on the thread that
// starts the track, or on its decode queue when the decode loop replaces a
// failed hardware decoder.

#include <cstdint>
#include <memory>

#include "ostreo/r2/src/decoder/media_decoder.h"

namespace velora {

// What decoder creation needs of the track and its player.
class DecoderCreationHost {
public:
    virtual ~DecoderCreationHost() = default;
    // False when the data source has no player (no platform delegate).
    virtual bool hasPlayer() const = 0;
    // The platform delegate's hardware decoder, or empty.
    virtual std::shared_ptr<MediaDecoder> createVideoHardwareDecoder(
        const std::shared_ptr<MediaDecoderAssistant>& assistant) = 0;
    // Set when the track's stop ran meanwhile.
    virtual bool isStopping() const = 0;
};

inline constexpr int32_t kHwInitPending = -1000000;

// A new software decoder by the context's media type, opened; empty when the
// type has none or opening fails.
std::shared_ptr<MediaDecoder> createAndInitFFmpegDecoder(const std::shared_ptr<MediaDecoderAssistant>& assistant,
                                                         AVCodecContext* ctx, const AVCodec* codec, int32_t loopFilter,
                                                         size_t trackIndex);

struct DecoderCreationState {
    bool useHwByRule = false;
    bool nativeRender = false;
    int32_t rotation = 0;
    // In: the track's hardware init result; out: updated.
    int32_t hwInitResult = 0;
    int32_t minDecodingBufferCount = 0;
};

std::shared_ptr<MediaDecoder> createDecoder(DecoderCreationHost& host,
                                            const std::shared_ptr<MediaDecoderAssistant>& assistant,
                                            AVCodecContext* ctx, const AVCodec* codec, int32_t loopFilter,
                                            size_t trackIndex, DecoderCreationState& state);

// Frames a decoder keeps before its first output.
int32_t calcMinDecodingBufferCount(const MediaDecoder* decoder, const AVCodecContext* ctx);

}  // namespace velora
