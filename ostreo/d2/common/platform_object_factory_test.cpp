/*
 * Checks the factory's decisions as tables of inputs and expected answers, and its products by
 * casting them back to their concrete classes. Decoder, audio consumer and renderers are examined
 * through the base pointer the factory returns, then through dynamic_cast. Ownership of pixel
 * buffers is followed by reading their retain count before, during and after a video buffer's
 * life. FactoryFrame supplies the decoded frames for the renderer test and itself relies on
 * videoRendererKindFor to decide which frames need a pixel buffer.
 */
#include "ostreo/d2/common/platform_object_factory.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "ostreo/d2/common/audio_unit_playback_consumer.h"
#include "ostreo/d2/common/pixel_buffer_video_buffer.h"
#include "ostreo/d2/gl/gl_hw_video_renderer.h"
#include "ostreo/d2/gl/gl_sw_video_renderer.h"
#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/d2/gl/text_renderer.h"
#include "ostreo/d2/hwdecode/video_hardware_decoder.h"
#include "ostreo/d2/hwdecode/video_session_decoder.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/settings/velora_settings.h"

namespace d2 {
namespace {

TEST(PlatformObjectFactoryTest, RendererFollowsThePixelFormatsHardwareFlag) {
    // NV12 and P010LE are layouts hardware decoders often produce, yet as formats they describe
    // planes in memory and carry no hardware flag. DRM_PRIME and VAAPI name surfaces held by the
    // device, so they do. The last two rows take the path without a descriptor.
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
    // The rows cross the two settings: the switch counts only as exactly "1", and the format only
    // as the full "hls,applehttp". The "hls" row guards against a change to prefix matching, and
    // the last row shows that settings with neither key still reorder.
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
        // Fresh settings for each row keep a preset value of one row from leaking into the next,
        // where a null column has to mean unset.
        auto settings = std::make_shared<velora::VeloraSettings>();
        if (c.disable != nullptr) settings->__setPresetValue("vl_disable_vt_poc_reorder", c.disable);
        if (c.format != nullptr) settings->__setPresetValue("ro.instance.info_media_format", c.format);
        EXPECT_EQ(PlatformObjectFactory::enablePocReorder(settings), c.reorder)
            << (c.disable ? c.disable : "-") << " " << (c.format ? c.format : "-");
    }
    // A null settings pointer answers false although empty settings answer true, so the two must
    // not be treated alike.
    EXPECT_FALSE(PlatformObjectFactory::enablePocReorder(nullptr));
}

TEST(PlatformObjectFactoryTest, HardwareDecoderCarriesTheReorderDecision) {
    // Allocated without a codec, since only the codec id is filled in. Each decoder is given this
    // pointer, so the context is freed after the loop, when the decoders local to its rounds are
    // gone.
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    context->codec_id = AV_CODEC_ID_H264;
    auto hls = std::make_shared<velora::VeloraSettings>();
    hls->__setPresetValue("ro.instance.info_media_format", "hls,applehttp");
    // The list holds copies of the shared pointers, so comparing with hls further down tests
    // identity: the first round has empty settings and expects reordering, the second is hls and
    // expects none.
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
    // Planar float 5.1 at 48000 Hz goes in; interleaved 16-bit stereo is expected with the sample
    // rate unchanged.
    const velora::AudioFormat target = unit->deriveTargetAudioFormat(
        velora::AudioFormat(velora::AudioFormat::SAMPLE_FMT_FLTP, velora::AudioFormat::CHANNEL_LAYOUT_5POINT1, 48000),
        true);
    EXPECT_EQ(target, velora::AudioFormat(velora::AudioFormat::SAMPLE_FMT_S16,
                                          velora::AudioFormat::CHANNEL_LAYOUT_STEREO, 48000));
    EXPECT_FALSE(consumer->start());  // not initialised
}

// A decoded frame of the given pixel format; a hardware one carries its
// picture in a pixel buffer as the hardware decoder's frames do.
struct FactoryFrame {
    // The pixel buffer is attached before the frame is wrapped, because the wrapper is what the
    // renderer choice later inspects. Software formats leave opaque null and get no plane data;
    // the test builds renderers but draws nothing.
    explicit FactoryFrame(int format) {
        AVFrame* frame = av_frame_alloc();
        frame->format = format;
        frame->width = 16;
        frame->height = 16;
        if (PlatformObjectFactory::videoRendererKindFor(format) == VideoRendererKind::kHardware) {
            // The frame owns the buffer; the decoder's releaser drops it.
            installPixelBufferOpaqueReleaser();
            // create returns a buffer with a count of 1, and that single reference passes to the
            // frame, so no PixelBufferRef is wrapped around it here.
            frame->opaque = PixelBuffer::create(16, 16, PixelFormat::kNV12);
        }
        // From here on the frame is reached through the video buffer alone; this constructor
        // neither frees it nor keeps its pointer. The times make a picture at 0 that lasts 40000
        // microseconds.
        buffer = turbo::refcount_ptr<velora::FFmpegVideoBuffer>(new velora::FFmpegVideoBuffer(frame, 0, 40000));
    }
    turbo::refcount_ptr<velora::FFmpegVideoBuffer> buffer;
};

TEST(PlatformObjectFactoryTest, VideoRendererOfEachFrameKind) {
    struct Case {
        const char* name;
        int format;
        bool hardware;
    };
    // VAAPI stands beside the decoder's own format to show that the flag decides, not one
    // particular format. AV_PIX_FMT_NB + 5 lies past the end of FFmpeg's table and so has no
    // descriptor.
    const Case cases[] = {
        {"planar yuv", AV_PIX_FMT_YUV420P, false},           {"packed rgba", AV_PIX_FMT_RGBA, false},
        {"semi-planar in memory", AV_PIX_FMT_NV12, false},   {"decoder's pixel buffer", AV_PIX_FMT_VIDEOTOOLBOX, true},
        {"another hardware format", AV_PIX_FMT_VAAPI, true}, {"no descriptor", AV_PIX_FMT_NB + 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FactoryFrame frame(c.format);
        std::unique_ptr<GLVideoRenderer> renderer = PlatformObjectFactory::createVideoRenderer(*frame.buffer);
        ASSERT_NE(renderer, nullptr);
        // The two casts have opposite expectations, so a renderer of neither class fails the row
        // as well as one of the wrong class.
        EXPECT_EQ(dynamic_cast<LinuxGLHwVideoRenderer*>(renderer.get()) != nullptr, c.hardware);
        EXPECT_EQ(dynamic_cast<GLSwVideoRenderer*>(renderer.get()) != nullptr, !c.hardware);
        // Each call builds a renderer of its own.
        EXPECT_NE(PlatformObjectFactory::createVideoRenderer(*frame.buffer).get(), renderer.get());
    }
    // The output buffer handed to the host carries a format of ours with no
    // descriptor: drawn again it would be drawn as a frame in memory.
    PixelBufferRef output(PixelBuffer::create(8, 8, PixelFormat::kBGRA));
    auto native = PlatformObjectFactory::createNativeVideoBuffer(output.get(), 0, 0);
    EXPECT_NE(dynamic_cast<GLSwVideoRenderer*>(PlatformObjectFactory::createVideoRenderer(*native).get()), nullptr);
}

TEST(PlatformObjectFactoryTest, NoTextRendererOnThisPlatform) {
    EXPECT_EQ(PlatformObjectFactory::createTextRenderer(), nullptr);
    // Asked twice because the factory keeps no state: an earlier call must not change the answer.
    EXPECT_EQ(PlatformObjectFactory::createTextRenderer(), nullptr);
}

TEST(PlatformObjectFactoryTest, NativeVideoBufferHoldsOneReferenceOfThePixelBuffer) {
    // The reference wrapper takes over the count create started with and adds none, which the
    // check for 1 confirms before any video buffer exists.
    PixelBufferRef pixels(PixelBuffer::create(64, 36, PixelFormat::kBGRA));
    ASSERT_EQ(pixels->retainCount(), 1);
    {
        // The inner scope ends the life of both video buffer handles before the final count is
        // read.
        turbo::refcount_ptr<velora::VideoBuffer> buffer =
            PlatformObjectFactory::createNativeVideoBuffer(pixels.get(), 120000, 40000);
        ASSERT_TRUE(buffer);
        auto* native = dynamic_cast<PixelBufferVideoBuffer*>(buffer.get());
        ASSERT_NE(native, nullptr);
        // One reference is held by pixels and one by the video buffer, hence 2.
        EXPECT_EQ(pixels->retainCount(), 2);
        EXPECT_EQ(native->pixelBuffer(), pixels.get());
        EXPECT_EQ(buffer->getOpaque(), pixels.get());
        EXPECT_EQ(buffer->getWidth(), 64u);
        EXPECT_EQ(buffer->getHeight(), 36u);
        EXPECT_EQ(buffer->getPixFmt(), kPixFmtNativeBuffer);
        EXPECT_EQ(buffer->getColorSpace(), PixelBufferVideoBuffer::kNativeColorSpace);
        EXPECT_EQ(buffer->getTimeUs(), 120000);
        EXPECT_EQ(buffer->getDurationUs(), 40000);
        // A second holder of the video buffer shares it; the pixel buffer
        // keeps the one reference the video buffer took.
        turbo::refcount_ptr<velora::VideoBuffer> second = buffer;
        // The video buffer now lives on through second, so the count stays 2; it falls to 1 when
        // second leaves the scope and the video buffer releases its reference.
        buffer = nullptr;
        EXPECT_EQ(pixels->retainCount(), 2);
    }
    EXPECT_EQ(pixels->retainCount(), 1);
}

TEST(PlatformObjectFactoryTest, NativeVideoBufferWithoutPixelBufferIsAnEmptyPicture) {
    auto buffer = PlatformObjectFactory::createNativeVideoBuffer(nullptr, 5, 6);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->getOpaque(), nullptr);
    EXPECT_EQ(buffer->getWidth(), 0u);
    EXPECT_EQ(buffer->getHeight(), 0u);
    // -1 is the value of AV_PIX_FMT_NONE, so an empty picture does not pass for a native one. The
    // time is kept even without a picture.
    EXPECT_EQ(buffer->getPixFmt(), -1);
    EXPECT_EQ(buffer->getTimeUs(), 5);
}

}  // namespace
}  // namespace d2
