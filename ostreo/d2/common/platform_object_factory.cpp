/*
 * Decides which platform objects the player gets and builds them. Two choices are made here, one
 * from a pixel format's FFmpeg descriptor and one from the settings; the rest is construction that
 * hands ownership to the caller through a smart pointer. The reorder choice goes straight into the
 * hardware decoder's constructor, while picking a renderer for a frame is delegated to the GL
 * layer.
 */
#include "ostreo/d2/common/platform_object_factory.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <string>

#include "ostreo/d2/common/audio_unit_playback_consumer.h"
#include "ostreo/d2/common/pixel_buffer_video_buffer.h"
#include "ostreo/d2/gl/gl_hw_video_renderer.h"
#include "ostreo/d2/gl/text_renderer.h"
#include "ostreo/d2/hwdecode/video_hardware_decoder.h"
#include "ostreo/d2/platform/alsa_output_unit.h"
#include "ostreo/d2/platform/null_output_unit.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"

namespace d2 {

VideoRendererKind PlatformObjectFactory::videoRendererKindFor(int32_t pixelFormat) {
    // The lookup gives null for AV_PIX_FMT_NONE and for numbers outside FFmpeg's table,
    // kPixFmtNativeBuffer among them, so the null test has to come before the flags are read.
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixelFormat));
    if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0)
        return VideoRendererKind::kHardware;
    return VideoRendererKind::kSoftware;
}

std::unique_ptr<GLVideoRenderer> PlatformObjectFactory::createVideoRenderer(const velora::VideoBuffer& frame) {
    // The GL layer's own choice, the one its consumers fall back on.
    return createVideoRendererForFrame(frame);
}

bool PlatformObjectFactory::enablePocReorder(const std::shared_ptr<velora::VeloraSettings>& settings) {
    if (!settings) return false;
    // Only the exact text "1" turns reordering off here; "0", "yes" or an unset value fall through
    // to the format test.
    if (settings->get("vl_disable_vt_poc_reorder") == "1") return false;
    const std::string formatName = settings->get("ro.instance.info_media_format");
    // The whole format name is compared, not a part of it: "hls,applehttp" gives false, while
    // "hls" alone or an unset name gives true.
    const bool enable = formatName != "hls,applehttp";
    VLOGD("PictureOrder enablePocReorder:%d, FormatName:%s", enable ? 1 : 0, formatName.c_str());
    return enable;
}

std::shared_ptr<velora::MediaDecoder> PlatformObjectFactory::createVideoHardwareDecoder(
    const std::shared_ptr<velora::VeloraSettings>& settings,
    const std::shared_ptr<velora::MediaDecoderAssistant>& assistant, AVCodecContext* codecContext, const AVCodec*,
    void*) {
    return std::make_shared<VideoHardwareDecoder>(assistant, codecContext, enablePocReorder(settings));
}

std::unique_ptr<TextRenderer> PlatformObjectFactory::createTextRenderer() { return nullptr; }

turbo::refcount_ptr<velora::VideoBuffer> PlatformObjectFactory::createNativeVideoBuffer(PixelBuffer* pixelBuffer,
                                                                                        int64_t timeUs,
                                                                                        int64_t durationUs) {
    return turbo::refcount_ptr<velora::VideoBuffer>(new PixelBufferVideoBuffer(pixelBuffer, timeUs, durationUs));
}

turbo::refcount_ptr<velora::AudioConsumer> PlatformObjectFactory::createAudioConsumer(
    const std::shared_ptr<velora::VeloraSettings>& settings) {
    (void)settings;
    AudioUnitConsumerOptions options;
    options.units = std::make_shared<AlsaOutputUnitFactory>(AlsaOutputUnitOptions{}, NullOutputUnitOptions{});
    return turbo::refcount_ptr<velora::AudioConsumer>(new LinuxAudioUnitPlaybackConsumer(std::move(options)));
}

}  // namespace d2
