#pragma once

// The one place the player core, the wrapper and the GL layer get the objects
// that differ by platform: the video renderer of a frame, the hardware
// decoder, the subtitle text renderer, the native video buffer and the audio
// consumer. Holds no state; every call builds a new object that the caller
// owns. Callable from any thread (the renderers are then used on the render
// thread alone).
//
// The GL consumer lies below this folder, so it does not call the factory
// itself: whoever builds one installs createVideoRenderer and
// createTextRenderer as the makers of its options (GLVideoConsumerOptions).

#include <cstdint>
#include <memory>

#include "ostreo/r2/src/consumer/media_consumer.h"
#include "ostreo/turbo/refcount_ptr.h"

struct AVCodec;
struct AVCodecContext;

namespace velora {
class MediaDecoder;
class MediaDecoderAssistant;
class VeloraSettings;
class VideoBuffer;
}  // namespace velora

namespace d2 {

class GLVideoRenderer;
class PixelBuffer;
class TextRenderer;

enum class VideoRendererKind { kSoftware, kHardware };

class PlatformObjectFactory {
public:
    // Hardware when the pixel format's descriptor carries the hardware flag;
    // a format without a descriptor is drawn in software.
    static VideoRendererKind videoRendererKindFor(int32_t pixelFormat);
    // A new renderer for the frame, chosen like videoRendererKindFor on its
    // pixel format: the pixel-buffer renderer of the hardware decoder's
    // pictures, or the renderer of frames in memory (LinuxGLHwVideoRenderer,
    // GLSwVideoRenderer).
    static std::unique_ptr<GLVideoRenderer> createVideoRenderer(const velora::VideoBuffer& frame);
    // Whether the hardware decoder puts pictures into display order itself:
    // never without settings, when "vl_disable_vt_poc_reorder" is "1", or
    // for HLS (its segments arrive in display order).
    static bool enablePocReorder(const std::shared_ptr<velora::VeloraSettings>& settings);
    // The hardware video decoder over the platform's decode session,
    // reordering pictures as enablePocReorder decides. The codec and the
    // platform context are not used.
    static std::shared_ptr<velora::MediaDecoder> createVideoHardwareDecoder(
        const std::shared_ptr<velora::VeloraSettings>& settings,
        const std::shared_ptr<velora::MediaDecoderAssistant>& assistant, AVCodecContext* codecContext,
        const AVCodec* codec, void* platformContext);
    // Always none: this platform rasterises no subtitle text; text subtitles
    // reach the application through its own subtitle renderer.
    static std::unique_ptr<TextRenderer> createTextRenderer();
    // The native video buffer over the pixel buffer (retained; null gives an
    // empty picture) with the two times; its count starts at 1.
    static turbo::refcount_ptr<velora::VideoBuffer> createNativeVideoBuffer(PixelBuffer* pixelBuffer, int64_t timeUs,
                                                                            int64_t durationUs);
    // The audio consumer, over the default ALSA device, or the null output
    // unit on a machine where it does not open. The settings are not used.
    static turbo::refcount_ptr<velora::AudioConsumer> createAudioConsumer(
        const std::shared_ptr<velora::VeloraSettings>& settings);
};

}  // namespace d2
