/*
 * Drives the video and subtitle wrappers against fake host renderers and checks who owns what on
 * each side. Small helpers build the frames, and the fake video host records each buffer it is
 * given and releases the ones it still owns when it is destroyed. Counts of live objects and
 * retain counts, compared before and after, turn a lost or surplus reference into a wrong number.
 * The remaining tests feed subtitle events and the string map with odd input, such as null, empty,
 * overflowing and duplicate values.
 */
#include "ostreo/r2/src/api/renderer_wrappers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "ostreo/d2/common/pixel_buffer_video_buffer.h"
#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/r2/src/api/pixel_buffer_c.h"
#include "ostreo/r2/src/api/string_objects.h"
#include "ostreo/r2/src/api/video_format_codes.h"
#include "ostreo/r2/src/consumer/gl_video_consumer.h"
#include "tests/support/fuzz_input.h"

namespace r2 {
namespace {

// The planes are allocated inside the buffer itself, so the tests need no decoder.
turbo::refcount_ptr<velora::MediaBuffer> decodedFrame(int32_t pixelFormat, int64_t timeUs = 0) {
    return turbo::refcount_ptr<velora::MediaBuffer>(new velora::FFmpegVideoBuffer(pixelFormat, 4, 2, timeUs, 40000));
}

turbo::refcount_ptr<velora::MediaBuffer> nativeFrame(int64_t timeUs) {
    // Three BGRA pixels need 12 bytes, but a row takes 16, so code that mixes up width and stride
    // reads a wrong byte.
    auto pixels = std::make_shared<velora::NativePixelBuffer>(3, 2, AV_PIX_FMT_BGRA, 16);
    // Each byte holds its own offset, so a test can tell from one value which address it has read.
    for (size_t i = 0; i < pixels->_bytes.size(); ++i) pixels->_bytes[i] = static_cast<uint8_t>(i);
    return velora::NativeVideoBuffer::make(pixels, timeUs, 40000);
}

// Keeps the buffers it gets and releases them at the end, as a host does.
class KeepingRenderer : public velora::IVideoRenderer {
public:
    ~KeepingRenderer() override {
        // release() deletes the buffer, so this list must hold no pointer twice and none that was
        // already released.
        for (velora::IVideoBuffer* b : owned) b->release();
    }
    ::_videoformat_t getPreferredVideoFormat() const override { return preferred; }
    int init(const ::_videoformat_t* format) override {
        // A null format is recorded as three times -9, which keeps it apart from any format the
        // tests pass in.
        inits.push_back(format != nullptr ? *format : ::_videoformat_t{-9, -9, -9});
        return 0;
    }
    int start() override { return 0; }
    int pause() override { return 0; }
    int stop() override {
        ++stops;
        return 0;
    }
    int preRender(velora::IVideoBuffer* buffer) override {
        preRendered.push_back(buffer);
        keep(buffer);
        return 0;
    }
    int render(velora::IVideoBuffer* buffer) override {
        rendered.push_back(buffer);
        keep(buffer);
        // The buffer is kept before the answer is given, so a failing render still leaves it with
        // the host to release.
        return answer;
    }

    ::_videoformat_t preferred{1280, 720, VELORA_VIDEO_FORMAT_NATIVE_BUFFER};
    std::vector<::_videoformat_t> inits;
    std::vector<velora::IVideoBuffer*> preRendered;
    std::vector<velora::IVideoBuffer*> rendered;
    std::vector<velora::IVideoBuffer*> owned;
    int stops = 0;
    int answer = 0;

private:
    void keep(velora::IVideoBuffer* buffer) {
        // The same buffer normally arrives twice, in preRender and again in render. Comparing
        // pointers keeps one entry for it, and so one release.
        for (velora::IVideoBuffer* b : owned) {
            if (b == buffer) return;
        }
        owned.push_back(buffer);
    }
};

TEST(VideoFormatCodeTest, CodesAndPixelFormats) {
    struct Case {
        int32_t pixelFormat;
        int32_t code;
        int planes;
    };
    // The last row has no code of its own: it maps to -1, and -1 counts as one plane.
    const Case cases[] = {
        {AV_PIX_FMT_RGBA, 0, 1},        {AV_PIX_FMT_BGRA, 1, 1},     {AV_PIX_FMT_NV12, 1000, 2},
        {kPixFmtNativeBuffer, 1001, 1}, {AV_PIX_FMT_YUV420P, -1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatCodeForPixelFormat(c.pixelFormat), c.code) << c.pixelFormat;
        EXPECT_EQ(planeCountForFormatCode(c.code), c.planes);
        // -1 does not lead back to one pixel format, so the way back is checked for real codes
        // only.
        if (c.code != -1) {
            EXPECT_EQ(pixelFormatForFormatCode(c.code), c.pixelFormat);
        }
    }
    EXPECT_EQ(pixelFormatForFormatCode(7), -1);
}

TEST(VideoBufferTest, TwoPlaneFrameCarriesBothPlanePointers) {
    auto frame = decodedFrame(AV_PIX_FMT_NV12);
    auto* decoded = static_cast<velora::FFmpegVideoBuffer*>(frame.get());
    // Made with new and ended with release(): the destructor is private, so it can be neither a
    // local variable nor deleted here.
    auto* buffer = new VeloraVideoBuffer(frame);
    const ::_videoformat_t format = buffer->getVideoFormat();
    EXPECT_EQ(format.width, 4);
    EXPECT_EQ(format.height, 2);
    EXPECT_EQ(format.format, 1000);
    EXPECT_EQ(buffer->getData()[0], decoded->_planes[0]);
    EXPECT_EQ(buffer->getData()[1], decoded->_planes[1]);
    // The plane array has eight entries, and those past the format's plane count stay null.
    EXPECT_EQ(buffer->getData()[2], nullptr);
    EXPECT_EQ(buffer->getLineSize()[0], decoded->lineSizes()[0]);
    buffer->release();

    // This format has three planes but no code, so the host sees only the one plane that code -1
    // stands for.
    auto yuv = decodedFrame(AV_PIX_FMT_YUV420P);
    auto* other = new VeloraVideoBuffer(yuv);
    EXPECT_EQ(other->getVideoFormat().format, -1);
    EXPECT_NE(other->getData()[0], nullptr);
    EXPECT_EQ(other->getData()[1], nullptr);
    other->release();
}

TEST(VideoBufferTest, NativeFrameHandsOutItsPixelBufferObject) {
    // Counted as a difference, since other objects in the process may be alive already.
    const int64_t before = PixelBufferCImpl::liveCount();
    // The frame passed in is a temporary, so the buffer must hold its own reference for the checks
    // below to read live pixels.
    auto* buffer = new VeloraVideoBuffer(nativeFrame(40000));
    EXPECT_EQ(buffer->getVideoFormat().format, 1001);
    // For the native format, entry 0 is not pixel memory but a pointer to a C object with its own
    // function table, hence the cast.
    auto* pixels = reinterpret_cast<IVeloraPixelBufferC*>(buffer->getData()[0]);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(buffer->getData()[1], nullptr);
    EXPECT_EQ(pixels->vtable->getWidth(pixels), 3);
    EXPECT_EQ(pixels->vtable->getHeight(pixels), 2);
    EXPECT_EQ(pixels->vtable->getBytesPerRow(pixels), 16);
    EXPECT_EQ(pixels->vtable->getPixelFormat(pixels), uint32_t{VELORA_PIXEL_FORMAT_BGRA});
    const auto* bytes = static_cast<const uint8_t*>(pixels->vtable->getBaseAddress(pixels));
    // Rows are 16 bytes apart, so offset 17 is the second byte of the second row.
    EXPECT_EQ(bytes[17], 17);
    // A host that keeps the pixels past the buffer retains them.
    EXPECT_EQ(pixels->vtable->retain(pixels), pixels);
    buffer->release();
    // The buffer has given back its reference, and the host's retain alone keeps the object alive.
    EXPECT_EQ(PixelBufferCImpl::liveCount(), before + 1);
    // Offset 31 ends the second row; it must stay readable although buffer and frame are gone.
    EXPECT_EQ(bytes[31], 31);
    pixels->vtable->release(pixels);
    EXPECT_EQ(PixelBufferCImpl::liveCount(), before);
}

// A drawn GL picture reaches the host as the output pixel buffer itself: the
// host's retain and release count on that buffer, and every reference the
// wrappers took is given back when the host is done.
TEST(VideoBufferTest, GlOutputFrameLendsThePixelBufferItself) {
    d2::PixelBufferRef output(d2::PixelBuffer::create(5, 3, d2::PixelFormat::kBGRA));
    ASSERT_TRUE(output);
    // A marker in the first byte of the second pixel, looked for later through the C object.
    output->planeData(0)[4] = 77;
    {
        turbo::refcount_ptr<velora::MediaBuffer> frame(new d2::PixelBufferVideoBuffer(output.get(), 40000, 20000));
        // The count goes from 1 for this test's reference to 2 with the frame and 3 with the
        // wrapper buffer. The host's retain makes it 4, releasing the buffer 3, the host's release
        // 2, and the end of the frame leaves 1.
        EXPECT_EQ(output->retainCount(), 2);
        auto* buffer = new VeloraVideoBuffer(frame);
        EXPECT_EQ(buffer->getVideoFormat().format, 1001);
        EXPECT_EQ(buffer->getVideoFormat().width, 5);
        EXPECT_EQ(buffer->getVideoFormat().height, 3);
        EXPECT_EQ(buffer->getLineSize()[0], static_cast<int32_t>(output->planeStride(0)));
        auto* pixels = reinterpret_cast<IVeloraPixelBufferC*>(buffer->getData()[0]);
        // Pointer equality shows that no second C object was put around the pixel buffer.
        ASSERT_EQ(pixels, output->cView());
        EXPECT_EQ(static_cast<const uint8_t*>(pixels->vtable->getBaseAddress(pixels))[4], 77);
        EXPECT_EQ(output->retainCount(), 3);
        pixels->vtable->retain(pixels);
        buffer->release();
        EXPECT_EQ(output->retainCount(), 3) << "the host's own retain";
        pixels->vtable->release(pixels);
    }
    EXPECT_EQ(output->retainCount(), 1);
}

TEST(ExternalRendererWrapperTest, OneBufferPerFrameAndNothingAfterStop) {
    const int64_t before = VeloraVideoBuffer::liveCount();
    {
        KeepingRenderer host;
        // Declared after the host and so destroyed before it: the wrapper keeps a plain pointer to
        // the host.
        ExternalVideoRendererWrapper wrapper(&host);
        EXPECT_EQ(wrapper.getPreferredVideoFormat().pixelFormat, kPixFmtNativeBuffer);
        EXPECT_EQ(wrapper.getPreferredVideoFormat().width, 1280);
        velora::_videoformat_t format{640, 360, AV_PIX_FMT_BGRA};
        EXPECT_TRUE(wrapper.init(&format));
        // A null format is passed on as null, which the host records as -9.
        EXPECT_TRUE(wrapper.init(nullptr));
        ASSERT_EQ(host.inits.size(), 2u);
        EXPECT_EQ(host.inits[0].format, 1);
        EXPECT_EQ(host.inits[0].width, 640);
        EXPECT_EQ(host.inits[1].width, -9);

        auto first = nativeFrame(0);
        auto second = nativeFrame(40000);
        EXPECT_TRUE(wrapper.preRender(first));
        EXPECT_TRUE(wrapper.render(first));
        EXPECT_TRUE(wrapper.preRender(second));
        // The host now reports failure, which the wrapper must turn into false. The buffer still
        // reaches the host and stays its property.
        host.answer = -1;
        EXPECT_FALSE(wrapper.render(second));
        ASSERT_EQ(host.preRendered.size(), 2u);
        // Both calls for one frame hand out one buffer, so the host has a single object to release
        // per frame.
        EXPECT_EQ(host.preRendered[0], host.rendered[0]);
        EXPECT_EQ(host.preRendered[1], host.rendered[1]);
        // The host still holds the first buffer here, so the second cannot have got the same
        // address by reuse.
        EXPECT_NE(host.preRendered[0], host.preRendered[1]);

        EXPECT_TRUE(wrapper.stop());
        EXPECT_EQ(host.stops, 1);
        // After stop the calls return false, and the host's record stays at two entries.
        EXPECT_FALSE(wrapper.preRender(second));
        EXPECT_FALSE(wrapper.start());
        EXPECT_FALSE(wrapper.stop());
        EXPECT_EQ(host.preRendered.size(), 2u);
    }
    // Checked outside the block, because the host releases its buffers only in its destructor.
    EXPECT_EQ(VeloraVideoBuffer::liveCount(), before);
}

TEST(ExternalRendererWrapperTest, AReleasedBufferIsNotHandedOutAgain) {
    KeepingRenderer host;
    ExternalVideoRendererWrapper wrapper(&host);
    auto frame = decodedFrame(AV_PIX_FMT_RGBA);
    EXPECT_TRUE(wrapper.preRender(frame));
    // The host releases before render, against the rules: render still gets
    // a live buffer.
    velora::IVideoBuffer* early = host.owned.back();
    // Taken off the list first, or the host's destructor would release it a second time.
    host.owned.pop_back();
    early->release();
    EXPECT_TRUE(wrapper.render(frame));
    ASSERT_EQ(host.rendered.size(), 1u);
    // The format is read instead of comparing pointers, since a new buffer may be placed at the
    // address of the deleted one.
    EXPECT_EQ(host.rendered[0]->getVideoFormat().format, 0);
}

TEST(SubtitleBufferTest, MapBecomesBuffer) {
    struct Case {
        std::map<std::string, std::string> event;
        int type;
        int64_t startMs;
        int64_t endMs;
        std::string text;
    };
    // "clear" wins over any text, and a missing or empty text also gives type 1. Milliseconds are
    // cut toward zero, so 1999 gives 1 and -1999 gives -1. Parsing skips leading spaces and stops
    // at the first non-digit, so " 42000x" gives 42 and "junk" gives 0; a number too large is held
    // at INT64_MAX before the division.
    const Case cases[] = {
        {{{"type", "clear"}, {"text", "hello"}, {"start_time_us", "1999"}}, 1, 1, 0, ""},
        {{{"text", ""}, {"start_time_us", "-1999"}, {"end_time_us", "5000000"}}, 1, -1, 5000, ""},
        {{{"text", "line"}, {"start_time_us", " 42000x"}, {"end_time_us", "junk"}}, 0, 42, 0, "line"},
        {{}, 1, 0, 0, ""},
        {{{"text", "t"}, {"start_time_us", "99999999999999999999999"}}, 0, INT64_MAX / 1000, 0, "t"},
    };
    for (const Case& c : cases) {
        VeloraSubtitleBuffer buffer(c.event);
        EXPECT_EQ(buffer.getSubtitleType(), c.type);
        EXPECT_EQ(buffer.getStartTimeMs(), c.startMs);
        EXPECT_EQ(buffer.getEndTimeMs(), c.endMs);
        EXPECT_STREQ(buffer.getText(), c.text.c_str());
        EXPECT_EQ(buffer.getBitmapCount(), 0);
        EXPECT_EQ(buffer.getBitmaps(), nullptr);
    }
}

TEST(SubtitleBufferTest, FuzzedEventMapsGiveConsistentBuffers) {
    const std::vector<std::string> seeds = {"clear|1999|2000|text", "|-1999||", "x|0|99999999999999999999|\xff",
                                            "|+12|-0| "};
    testsupport::fuzzinput::ForEachInput(seeds, [](const std::string& input) {
        // Fields cut at '|': type, start, end, text.
        std::vector<std::string> fields(4);
        size_t field = 0;
        for (char c : input) {
            // Only the first three bars separate fields; later ones belong to the text.
            if (c == '|' && field < 3) {
                ++field;
            } else {
                fields[field] += c;
            }
        }
        // All four keys are present each time, so a missing field appears as an empty string and
        // not as an absent key.
        const std::map<std::string, std::string> event{
            {"type", fields[0]}, {"start_time_us", fields[1]}, {"end_time_us", fields[2]}, {"text", fields[3]}};
        VeloraSubtitleBuffer buffer(event);
        const bool clear = fields[0] == "clear" || fields[3].empty();
        ASSERT_EQ(buffer.getSubtitleType(), clear ? 1 : 0);
        ASSERT_STREQ(buffer.getText(), clear ? "" : fields[3].c_str());
        ASSERT_EQ(buffer.getStartTimeMs(), std::atoll(fields[1].c_str()) / 1000) << fields[1];
    });
}

// pause, stop and render return values other than 0, so a result passed through cannot be mistaken
// for the 0 of a stopped wrapper.
class RecordingSubtitleRenderer : public velora::ISubtitleRenderer {
public:
    int init() override { return calls.push_back("init"), 0; }
    int start() override { return calls.push_back("start"), 0; }
    int pause() override { return calls.push_back("pause"), -3; }
    int stop() override { return calls.push_back("stop"), 5; }
    int render(const velora::ISubtitleBuffer* b) override { return calls.push_back(b->getText()), 7; }
    std::vector<std::string> calls;
};

TEST(SubtitleWrapperTest, PassesResultsAndGoesQuietAfterStop) {
    RecordingSubtitleRenderer host;
    SubtitleRendererWrapper wrapper(&host);
    VeloraSubtitleBuffer buffer(std::map<std::string, std::string>{{"text", "hi"}});
    EXPECT_EQ(wrapper.init(), 0);
    EXPECT_EQ(wrapper.pause(), -3);
    EXPECT_EQ(wrapper.render(&buffer), 7);
    EXPECT_EQ(wrapper.stop(), 5);
    EXPECT_EQ(wrapper.render(&buffer), 0);
    EXPECT_EQ(wrapper.start(), 0);
    // The list ends with "stop", which shows that the later render and start never reached the
    // host.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"init", "pause", "hi", "stop"}));
}

TEST(StringObjectsTest, MapKeepsFirstValueAndRefusesEmptyKeys) {
    StringMapImpl map;
    EXPECT_EQ(map.setKeyValue("b", "1"), 0);
    // A repeated key is no error: 0 is returned, but the first value stays.
    EXPECT_EQ(map.setKeyValue("b", "2"), 0);
    EXPECT_EQ(map.setKeyValue("", "x"), -1);
    EXPECT_EQ(map.setKeyValue(nullptr, "x"), -1);
    EXPECT_EQ(map.setKeyValue("a", nullptr), 0);
    StringImpl key;
    StringImpl value;
    EXPECT_FALSE(map.enumerate(-1, key, value));
    // The map holds "a" and "b", so index 2 is the first one outside it.
    EXPECT_FALSE(map.enumerate(2, key, value));
    ASSERT_TRUE(map.enumerate(0, key, value));
    // "a" was added last but comes first, as positions follow key order.
    EXPECT_EQ(key.text(), "a");
    EXPECT_EQ(value.text(), "");
    EXPECT_EQ(map.getValue("b", value), 0);
    EXPECT_EQ(value.text(), "1");
    EXPECT_EQ(map.getValue("zz", value), -1);
    EXPECT_EQ(map.getValue(nullptr, value), -1);
    EXPECT_EQ(value.setString("abc"), 3);
    EXPECT_EQ(value.setString(nullptr), 0);
    EXPECT_STREQ(value.getString(), "");
}

}  // namespace
}  // namespace r2
