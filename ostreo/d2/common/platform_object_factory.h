#pragma once

// The one place the player core and wrapper get the objects that differ by
// platform. Holds no state; every call builds a new object that the caller
// owns. Callable from any thread.
//
// The GL renderers are not part of this build yet: the factory answers which
// kind a frame needs, and makes the hardware decoder and the audio consumer.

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
}  // namespace velora

namespace d2 {

enum class VideoRendererKind { kSoftware, kHardware };

class PlatformObjectFactory {
public:
    // Hardware when the pixel format's descriptor carries the hardware flag;
    // a format without a descriptor is drawn in software.
    static VideoRendererKind videoRendererKindFor(int32_t pixelFormat);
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
    // The audio consumer, over the default ALSA device, or the null output
    // unit on a machine where it does not open. The settings are not used.
    static turbo::refcount_ptr<velora::AudioConsumer> createAudioConsumer(
        const std::shared_ptr<velora::VeloraSettings>& settings);
};

}  // namespace d2
