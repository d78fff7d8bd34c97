#pragma once

// How a media track picks its decoder: the libavcodec decoder for a stream
// (the platform's audio decoders first when asked for and present), and
// whether a video goes to the platform's hardware decoder, from the
// playback's options and the stream's size and length. Stateless; any thread.

#include <cstdint>

struct AVCodec;
struct AVCodecParameters;

namespace velora {

class VeloraSettings;

// What the hardware rule needs to know about the track.
struct HwDecoderQuery {
    bool isVideo = false;
    bool isPictureTrack = false;
    bool nativeRenderPreferred = false;
    // 0 (below 1) for a live stream.
    int64_t durationUs = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t codedWidth = 0;
    int32_t codedHeight = 0;
};

const AVCodec* findDecoder(const AVCodecParameters* parameters, const VeloraSettings* settings);

// Null settings answer as if no option were set.
bool shouldUseHwDecoder(const VeloraSettings* settings, const HwDecoderQuery& query);

// Whether "rw.instance.native_render" asks for the platform's rendering path.
bool isNativeRenderPreferred(const VeloraSettings* settings, bool isVideo, bool isPictureTrack);

}  // namespace velora
