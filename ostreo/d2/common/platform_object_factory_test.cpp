#include "ostreo/d2/common/platform_object_factory.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

#include "ostreo/d2/common/audio_unit_playback_consumer.h"
#include "ostreo/d2/hwdecode/video_hardware_decoder.h"
#include "ostreo/r2/src/settings/velora_settings.h"

namespace d2 {
namespace {

TEST(PlatformObjectFactoryTest, RendererFollowsThePixelFormatsHardwareFlag) {
    const std::pair<int32_t, VideoRendererKind> cases[] = {
        {AV_PIX_FMT_YUV420P, VideoRendererKind::kSoftware},
        {AV_PIX_FMT_NV12, VideoRendererKind::kSoftware},
        {AV_PIX_FMT_P010LE, VideoRendererKind::kSoftware},
        {AV_PIX_FMT_DRM_PRIME, VideoRendererKind::kHardware},
        {AV_PIX_FMT_VAAPI, VideoRendererKind::kHardware},
        {AV_PIX_FMT_NONE, VideoRendererKind::kSoftware},
        {100000, VideoRendererKind::kSoftware},  // no descriptor
    };
    for (const auto& [format, kind] : cases) {
        EXPECT_EQ(PlatformObjectFactory::videoRendererKindFor(format), kind) << format;
    }
}

TEST(PlatformObjectFactoryTest, PictureReorderDecision) {
    struct Case {
        const char* disable;  // null: unset
        const char* format;
        bool reorder;
    };
    const Case cases[] = {
        {nullptr, "mov,mp4,m4a,3gp,3g2,mj2", true},
        {"1", "mov,mp4,m4a,3gp,3g2,mj2", false},
        {"0", "mov,mp4,m4a,3gp,3g2,mj2", true},
        {"yes", "matroska,webm", true},
        {nullptr, "hls,applehttp", false},
        {"0", "hls,applehttp", false},
        {nullptr, "hls", true},
        {nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        auto settings = std::make_shared<velora::VeloraSettings>();
        if (c.disable != nullptr) settings->__setPresetValue("vl_disable_vt_poc_reorder", c.disable);
        if (c.format != nullptr) settings->__setPresetValue("ro.instance.info_media_format", c.format);
        EXPECT_EQ(PlatformObjectFactory::enablePocReorder(settings), c.reorder)
            << (c.disable ? c.disable : "-") << " " << (c.format ? c.format : "-");
    }
    EXPECT_FALSE(PlatformObjectFactory::enablePocReorder(nullptr));
}

TEST(PlatformObjectFactoryTest, HardwareDecoderCarriesTheReorderDecision) {
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    context->codec_id = AV_CODEC_ID_H264;
    auto hls = std::make_shared<velora::VeloraSettings>();
    hls->__setPresetValue("ro.instance.info_media_format", "hls,applehttp");
    for (const auto& settings : {std::make_shared<velora::VeloraSettings>(), hls}) {
        auto decoder = PlatformObjectFactory::createVideoHardwareDecoder(settings, nullptr, context, nullptr, nullptr);
        ASSERT_TRUE(decoder);
        EXPECT_TRUE(decoder->isHardwareDecoder());
        EXPECT_EQ(decoder->getDecoderName(), "videotoolbox");
        auto* hardware = dynamic_cast<VideoHardwareDecoder*>(decoder.get());
        ASSERT_NE(hardware, nullptr);
        EXPECT_EQ(hardware->isEnablePocReorder(), settings != hls);
    }
    avcodec_free_context(&context);
}

TEST(PlatformObjectFactoryTest, AudioConsumerIsTheUnitConsumerWithStereoS16Target) {
    auto consumer = PlatformObjectFactory::createAudioConsumer(nullptr);
    ASSERT_TRUE(consumer);
    auto* unit = dynamic_cast<LinuxAudioUnitPlaybackConsumer*>(consumer.get());
    ASSERT_NE(unit, nullptr);
    const velora::AudioFormat target = unit->deriveTargetAudioFormat(
        velora::AudioFormat(velora::AudioFormat::SAMPLE_FMT_FLTP, velora::AudioFormat::CHANNEL_LAYOUT_5POINT1, 48000),
        true);
    EXPECT_EQ(target, velora::AudioFormat(velora::AudioFormat::SAMPLE_FMT_S16,
                                          velora::AudioFormat::CHANNEL_LAYOUT_STEREO, 48000));
    EXPECT_FALSE(consumer->start());  // not initialised
}

}  // namespace
}  // namespace d2
