/*
 * Feeds one-colour frames through a running GLVideoConsumer and checks what comes out: presented
 * pixels, black-border results, and JPEG and GIF files. CapSink and CapPlayer record what the
 * consumer hands to its host, and CapConsumer adds a way to wait for the render loop. A test
 * installs a subtitle source, a detector or a recording, sends frames with setMediaBuffer, and
 * calls barrier() before it looks at the results. Files are polled for instead, since they may be
 * finished after the loop has gone on. The file tests need ffprobe on the path; without it
 * CapProbe stays empty and their waits run out.
 */
#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/d2/gl/gl_video_consumer.h"
#include "ostreo/d2/gl/text_renderer.h"
#include "ostreo/r2/src/addons/black_margin_detector.h"
#include "ostreo/r2/src/trackplayer/default_subtitle_player.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/r2/src/consumer/media_player.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

using CapPixel = std::array<uint8_t, 4>;

// Hang guard only: the waits below end on events.
constexpr std::chrono::milliseconds kCapGuard{60000};

// Keeps a copy of every presented picture (BGRA, top row first).
class CapSink : public PresentedFrameSink {
public:
    // Rows are copied one at a time because the buffer's stride may be larger than width * 4,
    // while the copy is packed without gaps. The copying is done before the lock is taken, so a
    // reader waits only for the push.
    void onFramePresented(PixelBuffer* buffer, int64_t) override {
        std::vector<uint8_t> copy(static_cast<size_t>(buffer->width()) * buffer->height() * 4);
        for (int y = 0; y < buffer->height(); ++y) {
            std::memcpy(&copy[static_cast<size_t>(y) * buffer->width() * 4],
                        buffer->planeData(0) + static_cast<size_t>(y) * buffer->planeStride(0),
                        static_cast<size_t>(buffer->width()) * 4);
        }
        std::lock_guard lock(_mutex);
        _width = buffer->width();
        _pictures.push_back(std::move(copy));
    }
    size_t count() {
        std::lock_guard lock(_mutex);
        return _pictures.size();
    }
    // Pixel (x, y) of the last picture, as RGBA.
    CapPixel lastPixel(int x, int y) {
        // At least one picture must have been presented, since back() on an empty list is
        // undefined. Call it after barrier().
        std::lock_guard lock(_mutex);
        const uint8_t* p = &_pictures.back()[(static_cast<size_t>(y) * _width + x) * 4];
        // Red and blue change places: the stored order is blue, green, red, alpha.
        return {p[2], p[1], p[0], p[3]};
    }

private:
    std::mutex _mutex;
    // Belongs to the last picture only; an earlier one of another width can't be indexed with it.
    int _width = 0;
    std::vector<std::vector<uint8_t>> _pictures;
};

class CapPlayer : public velora::MediaPlayer {
public:
    void notifyFirstRender(int64_t) override {}
    void notifyFirstPreRender(int64_t) override {}
    void firstRenderAfterSurfaceChanged() override {}
    int64_t getMasterTimeUs() override { return -1; }
    // Called on the render loop while the test thread reads the list, hence the mutex.
    void notifyDetectingBlackMarginResult(const velora::BlackMarginDetector::DetectBlackMarginResult& r) override {
        std::lock_guard lock(mutex);
        results.push_back(r);
    }
    std::mutex mutex;
    std::vector<velora::BlackMarginDetector::DetectBlackMarginResult> results;
};

class CapConsumer : public GLVideoConsumer {
public:
    using GLVideoConsumer::GLVideoConsumer;
    // Returns once every task posted before it has run.
    void barrier() {
        // An empty task is queued behind the others and waited for. Since the loop takes its tasks
        // in turn, the results of the earlier ones can be read afterwards.
        _taskQueue.postAndWait(TURBO_HERE, turbo::kLongestWaitUs, [] {});
    }
};

// An RGBA picture of one colour, with black columns of `bar` pixels on the
// left and the right.
turbo::refcount_ptr<velora::MediaBuffer> CapFrame(int width, int height, int64_t timeUs, CapPixel colour, int bar = 0) {
    // Each frame lasts 40000 microseconds, the spacing of 25 frames a second; the tests step their
    // timestamps by the same amount.
    auto* frame = new velora::FFmpegVideoBuffer(AV_PIX_FMT_RGBA, width, height, timeUs, 40000);
    for (int y = 0; y < height; ++y) {
        // Rows are found through the line size, which may include padding after the pixels.
        uint8_t* row = frame->_planes[0] + y * frame->_lineSizes[0];
        for (int x = 0; x < width; ++x) {
            // With width 1920 and bar 80, columns 0 to 79 and 1840 to 1919 are black. A bar of 0
            // makes none black.
            const bool black = x < bar || x >= width - bar;
            const CapPixel p = black ? CapPixel{0, 0, 0, 255} : colour;
            std::memcpy(row + x * 4, p.data(), 4);
        }
    }
    return turbo::refcount_ptr<velora::MediaBuffer>(frame);
}

// Hands out the same buffer whatever time span is asked for. The buffer is read on the render loop
// without a lock, so tests fill it in before they install the source.
class CapSubtitleSource : public velora::SubtitleBufferSource {
public:
    turbo::refcount_ptr<velora::MediaBuffer> getSubtitleBufferForTimeSpan(int64_t, int64_t) override { return buffer; }
    turbo::refcount_ptr<velora::MediaBuffer> buffer;
};

class GLVideoConsumerCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every frame drawn: the drop rules measure real rendering time.
        GLVideoConsumerOptions options;
        options.dropDisabled = true;
        consumer = turbo::refcount_ptr<CapConsumer>(new CapConsumer(sink, options));
        consumer->setMediaPlayer(&player);
        ASSERT_EQ(consumer->init(), 0);
        ASSERT_TRUE(consumer->start());
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/gl_capture_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // The consumer is stopped before the folder its recordings go to is removed.
        consumer->stop(true);
        std::filesystem::remove_all(dir);
    }

    std::shared_ptr<CapSink> sink = std::make_shared<CapSink>();
    // The consumer is given this object's plain address. Members are destroyed in reverse order,
    // so the player has to be declared before the consumer to outlive it.
    CapPlayer player;
    turbo::refcount_ptr<CapConsumer> consumer;
    std::string dir;
};

// The overlay is drawn into the picture the host receives.
TEST_F(GLVideoConsumerCaptureTest, SubtitleBitmapIsDrawnOverTheFrame) {
    auto source = std::make_shared<CapSubtitleSource>();
    AVSubtitle subtitle{};
    // FFmpeg counts this in milliseconds, so the subtitle covers the whole 40 ms of the frame at
    // time 0.
    subtitle.end_display_time = 1000;
    auto* buffer = new velora::SubtitleBuffer(&subtitle, 0);
    AVFrame* bitmap = av_frame_alloc();
    bitmap->format = AV_PIX_FMT_RGBA;
    bitmap->width = 32;
    bitmap->height = 32;
    // Alignment 1 leaves no padding after a row (32 * 4 = 128 bytes), which is why the loop below
    // can fill the bitmap as one flat run of pixels.
    ASSERT_GE(av_frame_get_buffer(bitmap, 1), 0);
    for (int i = 0; i < 32 * 32; ++i) std::memcpy(bitmap->data[0] + i * 4, CapPixel{0, 0, 255, 255}.data(), 4);
    auto item = std::make_shared<velora::SubtitleBufferItem>(velora::SubtitleBufferItem::TYPE_BITMAP,
                                                             turbo::Rect{0, 0, 32, 32}, std::string(), bitmap);
    // The size the item's rectangle refers to. It equals the frame's, so the bitmap is drawn one
    // to one and covers columns 0 to 31, the left half.
    item->_targetSize = turbo::Size{64, 32};
    buffer->_items.push_back(item);
    source->buffer = turbo::refcount_ptr<velora::MediaBuffer>(buffer);
    consumer->setSubtitleBufferSource(source);
    auto frame = CapFrame(64, 32, 0, {255, 0, 0, 255});
    consumer->setMediaBuffer(frame);
    consumer->barrier();
    ASSERT_EQ(sink->count(), 1u);
    // The checked points lie at least two pixels away from the square's edges, so blending along
    // an edge can't affect them: 2 and 29 are inside, 34 and 61 outside.
    EXPECT_EQ(sink->lastPixel(2, 2), (CapPixel{0, 0, 255, 255}));
    EXPECT_EQ(sink->lastPixel(29, 29), (CapPixel{0, 0, 255, 255}));
    EXPECT_EQ(sink->lastPixel(34, 2), (CapPixel{255, 0, 0, 255}));
    EXPECT_EQ(sink->lastPixel(61, 29), (CapPixel{255, 0, 0, 255}));
}

// A text subtitle makes the overlay ask the installed text renderer maker;
// with none made, the frame is still presented without the text.
TEST(GLVideoConsumerTextMakerTest, TextSubtitleAsksTheInstalledMaker) {
    auto sink = std::make_shared<CapSink>();
    CapPlayer player;
    int asked = 0;  // render loop; read after the barrier
    GLVideoConsumerOptions options;
    options.dropDisabled = true;
    // Counts the requests and makes no renderer, which is the case under test.
    options.textRendererMaker = [&asked]() -> std::unique_ptr<TextRenderer> {
        ++asked;
        return nullptr;
    };
    turbo::refcount_ptr<CapConsumer> consumer(new CapConsumer(sink, options));
    consumer->setMediaPlayer(&player);
    ASSERT_EQ(consumer->init(), 0);
    ASSERT_TRUE(consumer->start());
    AVSubtitle subtitle{};
    // FFmpeg uses 0 for graphic subtitles, so 1 marks this one as text.
    subtitle.format = 1;
    subtitle.end_display_time = 1000;
    auto* text = new velora::SubtitleBuffer(&subtitle, 0);
    text->_items.push_back(std::make_shared<velora::SubtitleBufferItem>(velora::SubtitleBufferItem::TYPE_TEXT,
                                                                        turbo::Rect{}, "a line", nullptr));
    auto source = std::make_shared<CapSubtitleSource>();
    source->buffer = turbo::refcount_ptr<velora::MediaBuffer>(text);
    consumer->setSubtitleBufferSource(source);
    auto frame = CapFrame(64, 32, 0, {255, 0, 0, 255});
    consumer->setMediaBuffer(frame);
    consumer->barrier();
    // This test has no fixture to stop the consumer, so it is done before the checks: a failing
    // ASSERT returns at once and would skip it.
    consumer->stop(true);
    // How often the maker is asked is left open; what counts is that it was asked at all.
    EXPECT_GE(asked, 1);
    ASSERT_EQ(sink->count(), 1u);
    EXPECT_EQ(sink->lastPixel(32, 16), (CapPixel{255, 0, 0, 255}));
}

// Makes a 32x32 blue square at column x of a 64x32 reference, so 0 fills the left half and 32 the
// right half.
turbo::refcount_ptr<velora::MediaBuffer> CapBlueSquareSubtitle(int32_t x) {
    AVSubtitle subtitle{};
    subtitle.end_display_time = 1000;
    auto* buffer = new velora::SubtitleBuffer(&subtitle, 0);
    AVFrame* bitmap = av_frame_alloc();
    bitmap->format = AV_PIX_FMT_RGBA;
    bitmap->width = 32;
    bitmap->height = 32;
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so
    // don't compile in a function that returns one.
    EXPECT_GE(av_frame_get_buffer(bitmap, 1), 0);
    for (int i = 0; i < 32 * 32; ++i) std::memcpy(bitmap->data[0] + i * 4, CapPixel{0, 0, 255, 255}.data(), 4);
    auto item = std::make_shared<velora::SubtitleBufferItem>(velora::SubtitleBufferItem::TYPE_BITMAP,
                                                             turbo::Rect{x, 0, 32, 32}, std::string(), bitmap);
    item->_targetSize = turbo::Size{64, 32};
    buffer->_items.push_back(item);
    return turbo::refcount_ptr<velora::MediaBuffer>(buffer);
}

// The overlay follows the picture to a new size (a 64×32 reference centred
// in 128×32 puts the square 32 pixels in), and a new source replaces the
// old one at the same size.
TEST_F(GLVideoConsumerCaptureTest, OverlayIsMadeAgainForANewSizeAndANewSource) {
    auto left = std::make_shared<CapSubtitleSource>();
    left->buffer = CapBlueSquareSubtitle(0);
    consumer->setSubtitleBufferSource(left);
    auto small = CapFrame(64, 32, 0, {255, 0, 0, 255});
    consumer->setMediaBuffer(small);
    consumer->barrier();
    EXPECT_EQ(sink->lastPixel(10, 16), (CapPixel{0, 0, 255, 255}));
    auto wide = CapFrame(128, 32, 40000, {255, 0, 0, 255});
    consumer->setMediaBuffer(wide);
    consumer->barrier();
    // The reference starts at (128 - 64) / 2 = 32, so the square now covers columns 32 to 63: 10
    // lies before it, 48 in it and 80 behind it.
    EXPECT_EQ(sink->lastPixel(10, 16), (CapPixel{255, 0, 0, 255}));
    EXPECT_EQ(sink->lastPixel(48, 16), (CapPixel{0, 0, 255, 255}));
    EXPECT_EQ(sink->lastPixel(80, 16), (CapPixel{255, 0, 0, 255}));
    // The frame size stays 128x32 from here on, so only the change of source can cause the new
    // overlay.
    auto right = std::make_shared<CapSubtitleSource>();
    right->buffer = CapBlueSquareSubtitle(32);
    consumer->setSubtitleBufferSource(right);
    auto again = CapFrame(128, 32, 80000, {255, 0, 0, 255});
    consumer->setMediaBuffer(again);
    consumer->barrier();
    // The square at 32 in the reference now covers columns 64 to 95, so the colours at 48 and 80
    // have changed places.
    EXPECT_EQ(sink->lastPixel(48, 16), (CapPixel{255, 0, 0, 255}));
    EXPECT_EQ(sink->lastPixel(80, 16), (CapPixel{0, 0, 255, 255}));
    EXPECT_EQ(sink->count(), 3u);
}

// Sampling goes on while the picture grows (a resolution switch): the sample
// is made again at the new size instead of being read past its end.
TEST_F(GLVideoConsumerCaptureTest, BlackMarginSamplingSurvivesAPictureSizeChange) {
    // The search must still be going on at the tenth frame: once finished, the detector would be
    // dropped and the list of results would be shorter.
    auto detector = std::make_shared<velora::BlackMarginDetector>(0, 1, 1000, 0.5f, 0.9f);
    consumer->setBlackMarginDetector(detector);
    // The first three sizes are read directly and grow each time, 1280x720 goes through the scaled
    // buffer, and 120x60 returns to direct reading. Two frames per size cover both a newly made
    // sample and a reused one.
    const int sizes[][2] = {{100, 50}, {200, 100}, {230, 120}, {1280, 720}, {120, 60}};
    int64_t timeUs = 0;
    for (const auto& size : sizes) {
        for (int i = 0; i < 2; ++i) {
            // The time is advanced inside the call, so every frame is 40 ms later than the one
            // before, also across a change of size. The bars are a tenth of the width.
            auto frame = CapFrame(size[0], size[1], timeUs += 40000, {200, 200, 200, 255}, size[0] / 10);
            consumer->setMediaBuffer(frame);
        }
    }
    consumer->barrier();
    EXPECT_EQ(sink->count(), 10u);
    // Each sampled picture was measured at the size it had.
    ASSERT_EQ(detector->results().size(), 10u);
    // Only 1280 exceeds the limit of 240 and is scaled down to it; the other widths are measured
    // as they are.
    const int sampleWidths[] = {100, 100, 200, 200, 230, 230, 240, 240, 120, 120};
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(detector->results()[i].width, sampleWidths[i]) << i;
}

// A 1920×1080 picture is sampled at 240×136; bars of 80 pixels come out as
// 10 and 229 there and are scaled back to 80 and 1839.
TEST_F(GLVideoConsumerCaptureTest, BlackMarginResultIsScaledBackToTheFrame) {
    // With these arguments a single sampled frame is enough to finish the search, so one frame
    // must bring exactly one result.
    auto detector = std::make_shared<velora::BlackMarginDetector>(0, 1, 1, 0.5f, 0.9f);
    consumer->setBlackMarginDetector(detector);
    auto frame = CapFrame(1920, 1080, 40000, {200, 200, 200, 255}, 80);
    consumer->setMediaBuffer(frame);
    consumer->barrier();
    std::lock_guard lock(player.mutex);
    ASSERT_EQ(player.results.size(), 1u);
    const auto& r = player.results[0];
    EXPECT_TRUE(r.detected);
    EXPECT_EQ(r.rect.left, 80);
    EXPECT_EQ(r.rect.right, 1839);
    EXPECT_EQ(r.rect.top, 0);
    // There is no bar at the bottom, so the last row is expected exactly. Scaling the sample's 136
    // rows by 8 would give 1088, more than the frame has; measuring from the far edge avoids that.
    EXPECT_EQ(r.rect.bottom, 1079);
    EXPECT_EQ(r.width, 1920);
    EXPECT_EQ(r.height, 1080);
    // The detector is dropped once it answered.
    EXPECT_EQ(consumer->blackMarginDetector(), nullptr);
}

// Returns codec, width and height as one line, such as "mjpeg,32,16". The result is empty when
// ffprobe can't be run or can't read the file, which the tests use to mean "not ready yet".
std::string CapProbe(const std::string& path) {
    const std::string command =
        "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + path + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A folder that can't be opened gives an empty list instead of an exception. The order of the
// files is unspecified, so front() is just one of them; that is enough here, as the cuts of a test
// share one size.
std::vector<std::string> CapFiles(const std::string& dir, const std::string& extension) {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.path().extension() == extension) files.push_back(entry.path().string());
    }
    return files;
}

TEST_F(GLVideoConsumerCaptureTest, JpegCutsAreReadFromTheDrawnPicture) {
    // The size has to be in the metadata before the cut is posted: onJpgCut reads it from there
    // when its task runs, not from the frames.
    consumer->_metaData.setInt32(velora::MediaMetaData::KEY_CODED_WIDTH, 64);
    consumer->_metaData.setInt32(velora::MediaMetaData::KEY_CODED_HEIGHT, 32);
    consumer->postJpgCut(dir.c_str(), "interval=100;width=32;height=16;");
    for (int i = 0; i < 10; ++i) {
        auto frame = CapFrame(64, 32, int64_t{40000} * i, {255, 0, 0, 255});
        consumer->setMediaBuffer(frame);
    }
    consumer->barrier();
    // Waits for a first file before the cuts are stopped.
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return !CapFiles(dir, ".jpg").empty(); }, kCapGuard));
    consumer->postJpgCut(nullptr, "");
    consumer->barrier();
    const std::string jpg = CapFiles(dir, ".jpg").front();
    // A file can be visible before it is completely written, so it is probed until ffprobe can
    // read it.
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return !CapProbe(jpg).empty(); }, kCapGuard));
    EXPECT_EQ(CapProbe(jpg), "mjpeg,32,16");
}

// A GIF recording and JPEG cuts of different sizes at once: each reads the
// picture at its own size from the shared capture frame buffer.
TEST_F(GLVideoConsumerCaptureTest, GifAndJpegOfDifferentSizesRunTogether) {
    consumer->_metaData.setInt32(velora::MediaMetaData::KEY_CODED_WIDTH, 64);
    consumer->_metaData.setInt32(velora::MediaMetaData::KEY_CODED_HEIGHT, 32);
    consumer->_metaData.setDouble(velora::MediaMetaData::KEY_FRAME_RATE, 25.0);
    const std::string gif = dir + "/both.gif";
    // Only the height is given and the width follows the picture's shape: 64 * 64 / 32 = 128.
    consumer->postGifRecord(gif.c_str(), "height=64;");
    consumer->postJpgCut(dir.c_str(), "interval=100;width=32;height=16;");
    // Where both processors accept the same frame, the shared buffer is made again between them,
    // once at 128x64 and once at 32x16.
    for (int i = 0; i < 20; ++i) {
        auto frame = CapFrame(64, 32, int64_t{40000} * i, {0, 0, 255, 255});
        consumer->setMediaBuffer(frame);
    }
    consumer->barrier();
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return !CapFiles(dir, ".jpg").empty(); }, kCapGuard));
    consumer->postGifRecord(nullptr, "");
    consumer->postJpgCut(nullptr, "");
    consumer->barrier();
    auto finished = [&] {
        std::ifstream in(gif, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // 0x3B is the trailer byte that ends a GIF file.
        return !bytes.empty() && bytes.back() == 0x3B;
    };
    ASSERT_TRUE(turbo::testkit::waitUntil(finished, kCapGuard));
    EXPECT_EQ(CapProbe(gif), "gif,128,64");
    const std::string jpg = CapFiles(dir, ".jpg").front();
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return !CapProbe(jpg).empty(); }, kCapGuard));
    EXPECT_EQ(CapProbe(jpg), "mjpeg,32,16");
}

// A stream turned a quarter is recorded upright: width and height swapped.
TEST_F(GLVideoConsumerCaptureTest, GifOfAQuarterTurnedStreamHasSwappedSize) {
    consumer->_metaData.setInt32(velora::MediaMetaData::KEY_CODED_WIDTH, 64);
    consumer->_metaData.setInt32(velora::MediaMetaData::KEY_CODED_HEIGHT, 32);
    // The size given to the encoder is swapped because of this entry alone. The frames below carry
    // their own rotation, which is set to match.
    consumer->_metaData.setInt32(velora::MediaMetaData::KEY_ROTATION, 90);
    consumer->_metaData.setDouble(velora::MediaMetaData::KEY_FRAME_RATE, 25.0);
    const std::string gif = dir + "/clip.gif";
    // A first recording is replaced by the second before it got a frame.
    consumer->postGifRecord((dir + "/replaced.gif").c_str(), "height=64;");
    // Both recordings are posted before any frame is sent, so the first encoder is released
    // without having had a picture.
    consumer->postGifRecord(gif.c_str(), "height=64;");
    for (int i = 0; i < 30; ++i) {
        auto frame = CapFrame(64, 32, int64_t{40000} * i, {0, 255, 0, 255});
        auto* video = static_cast<velora::VideoBuffer*>(frame.get());
        video->_rotationDegrees = 90;
        consumer->setMediaBuffer(frame);
    }
    consumer->barrier();
    consumer->postGifRecord(nullptr, "");
    consumer->barrier();
    // The recording is complete once its trailer is written.
    auto finished = [&] {
        std::ifstream in(gif, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return !bytes.empty() && bytes.back() == 0x3B;
    };
    ASSERT_TRUE(turbo::testkit::waitUntil(finished, kCapGuard));
    // The 64x32 stream counts as 32x64 once turned, and a height of 64 then keeps the width at 32.
    EXPECT_EQ(CapProbe(gif), "gif,32,64");
    // An encoder that never got a frame must leave no file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(dir + "/replaced.gif"));
}

}  // namespace
}  // namespace d2
