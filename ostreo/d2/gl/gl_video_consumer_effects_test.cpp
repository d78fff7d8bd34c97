#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/d2/gl/gl_filter_helper.h"
#include "ostreo/d2/gl/gl_static_filter.h"
#include "ostreo/d2/gl/gl_video_consumer.h"
#include "ostreo/r2/src/decoder/media_decoder.h"
#include "ostreo/r2/src/consumer/media_player.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"

namespace d2 {
namespace {

// Hang guard only: every wait below ends on an event.
constexpr std::chrono::seconds kEffectGuard{60};

using Bgra = std::vector<uint8_t>;

struct Shown {
    int64_t timeUs = 0;
    Bgra pixel;
};

class EffectSink : public PresentedFrameSink {
public:
    void onFramePresented(PixelBuffer* buffer, int64_t timeUs) override {
        {
            std::lock_guard lock(_mutex);
            _shown.push_back({timeUs, Bgra(buffer->planeData(0), buffer->planeData(0) + 4)});
        }
        _changed.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, kEffectGuard, [&] { return _shown.size() >= n; });
    }
    std::vector<Shown> shown() {
        std::lock_guard lock(_mutex);
        return _shown;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Shown> _shown;
};

// A player whose master clock is the given clock, or none (-1) without one.
class MasterClockPlayer : public velora::MediaPlayer {
public:
    explicit MasterClockPlayer(std::shared_ptr<turbo::testkit::FakeClock> clock = nullptr) : _clock(std::move(clock)) {}
    void notifyFirstRender(int64_t) override {}
    void notifyFirstPreRender(int64_t) override {}
    void firstRenderAfterSurfaceChanged() override {}
    int64_t getMasterTimeUs() override { return _clock ? _clock->nowUs() : -1; }

private:
    const std::shared_ptr<turbo::testkit::FakeClock> _clock;
};

class EffectConsumer : public GLVideoConsumer {
public:
    using GLVideoConsumer::GLVideoConsumer;
    // Returns once every task posted before it has run.
    void barrier() {
        _taskQueue.postAndWait(TURBO_HERE, turbo::kLongestWaitUs, [] {});
    }
};

// skips: the decoding side's count of pictures left out before this one.
turbo::refcount_ptr<velora::MediaBuffer> PlainFrame(int64_t timeUs, int64_t durationUs, const uint8_t rgba[4],
                                                    int width = 16, int height = 16, uint32_t skips = 0) {
    auto* frame = new velora::FFmpegVideoBuffer(AV_PIX_FMT_RGBA, width, height, timeUs, durationUs);
    frame->_skipCount = skips;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = frame->_planes[0] + y * frame->_lineSizes[0];
        for (int x = 0; x < width; ++x) std::memcpy(row + x * 4, rgba, 4);
    }
    return turbo::refcount_ptr<velora::MediaBuffer>(frame);
}

const uint8_t kRedRgba[4] = {255, 0, 0, 255};
const uint8_t kBlueRgba[4] = {0, 0, 255, 255};
const Bgra kRedBgra = {0, 0, 255, 255};
const Bgra kBlueBgra = {255, 0, 0, 255};

bool BgraNear(const Bgra& a, const Bgra& b, int tolerance) {
    for (size_t i = 0; i < 4; ++i) {
        if (std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])) > tolerance) return false;
    }
    return true;
}

// The share of `to` in a red/blue mix, read from the pixel.
double BlueShare(const Bgra& pixel) { return pixel[0] / 255.0; }

velora::StatMap CollectStats(GLVideoConsumer& consumer) {
    velora::VeloraStat stat(15);
    consumer.onCollectStat(&stat);
    velora::StatMap values;
    stat.getStat(values);
    return values;
}

// Every frame passes the chain after it is drawn; disabling, enabling and
// removing take effect from the next frame on, in posting order. A new frame
// size remakes the filter's GL objects for the resized frame buffers.
TEST(GLVideoConsumerEffectsTest, FiltersShapeThePresentedPicture) {
    auto sink = std::make_shared<EffectSink>();
    MasterClockPlayer player;
    turbo::refcount_ptr<EffectConsumer> consumer(new EffectConsumer(sink));
    consumer->setMediaPlayer(&player);
    ASSERT_EQ(consumer->init(), 0);
    // Before start: adding a filter starts the queue itself.
    const std::string program =
        "FS_VARYING vec2 texCoor;\nuniform sampler2D inTexture;\nvoid main() {\n"
        "    vec4 c = texture2D(inTexture, texCoor);\n"
        "    FragColor = vec4(1.0 - c.r, 0.5 * c.g + 0.25, c.b, c.a);\n}\n";
    const std::string text = "mix:StaticFilter;fshader=" + formUrlEncode(program);
    consumer->addFilter(GLFilterHelper::create(text));
    consumer->addFilter(nullptr);  // ignored
    const uint8_t colour[4] = {200, 100, 40, 255};
    // 1 - 200/255 = 55/255; 0.5 * 100/255 + 0.25 = 113.75/255.
    const Bgra filtered = {40, 114, 55, 255};
    const Bgra plain = {40, 100, 200, 255};
    int64_t timeUs = 0;
    int width = 16;
    auto show = [&] {
        auto frame = PlainFrame(timeUs, 40000, colour, width, 8);
        timeUs += 40000;
        consumer->setMediaBuffer(frame);
    };
    show();
    consumer->disableFilter("mix");
    show();
    consumer->enableFilter("mix");
    show();
    consumer->removeFilter("mix");
    show();
    consumer->addFilter(GLFilterHelper::create(text));
    width = 40;
    show();
    consumer->barrier();
    const auto shown = sink->shown();
    ASSERT_EQ(shown.size(), 5u);
    const std::vector<Bgra> expected = {filtered, plain, filtered, plain, filtered};
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_TRUE(BgraNear(shown[i].pixel, expected[i], 1)) << i;
    consumer->stop(true);
}

// Advances the sync clock to each wait's due time as soon as the render loop
// sleeps on it, so that the master clock lands exactly on every frame time.
class ClockPump {
public:
    explicit ClockPump(std::shared_ptr<turbo::testkit::FakeClock> clock)
        : _clock(std::move(clock)), _thread([this] { run(); }) {}
    ~ClockPump() {
        _done.store(true);
        _thread.join();
    }

private:
    void run() {
        while (!_done.load()) {
            if (!_clock->waitForPending(1, std::chrono::milliseconds(20))) continue;
            const int64_t due = _clock->earliestDueUs();
            const int64_t now = _clock->nowUs();
            if (due != turbo::Clock::kNeverUs && due > now) _clock->advanceUs(due - now);
        }
    }

    std::shared_ptr<turbo::testkit::FakeClock> _clock;
    std::atomic<bool> _done{false};
    std::thread _thread;
};

// 30 fps content rendered towards 120 fps: once the content rate is known,
// each frame is preceded by three cross-fades from the frame before it, with
// blends of exactly 0.25, 0.5 and 0.75, one target frame duration apart.
TEST(GLVideoConsumerEffectsTest, InterpolationShowsThreeBlendsPerFrameFrom30To120Fps) {
    auto syncClock = std::make_shared<turbo::testkit::FakeClock>(1000000);
    auto sink = std::make_shared<EffectSink>();
    MasterClockPlayer player(syncClock);
    GLVideoConsumerOptions options;
    // Rendering takes no time on this clock: nothing is ever dropped.
    options.timingClock = std::make_shared<turbo::testkit::FakeClock>();
    turbo::refcount_ptr<EffectConsumer> consumer(new EffectConsumer(sink, options, syncClock));
    consumer->setMediaPlayer(&player);
    ASSERT_EQ(consumer->init(), 0);
    consumer->setTargetFps(120);
    ASSERT_TRUE(consumer->start());
    constexpr int kFrames = 20;
    constexpr int64_t kDurationUs = 33333;
    {
        ClockPump pump(syncClock);
        for (int i = 0; i < kFrames; ++i) {
            auto frame = PlainFrame(1100000 + kDurationUs * i, kDurationUs, i % 2 == 0 ? kRedRgba : kBlueRgba);
            consumer->setMediaBuffer(frame);
        }
        consumer->barrier();
    }
    const auto shown = sink->shown();
    // Split into runs of blends between the real frames.
    size_t real = 0;
    size_t blends = 0;
    size_t fullRuns = 0;
    std::vector<Shown> run;
    for (const Shown& s : shown) {
        const bool isRed = s.pixel == kRedBgra;
        const bool isBlue = s.pixel == kBlueBgra;
        if (!isRed && !isBlue) {
            run.push_back(s);
            ++blends;
            continue;
        }
        EXPECT_EQ(isRed, real % 2 == 0) << real;
        if (!run.empty()) {
            ASSERT_EQ(run.size(), 3u) << "before real frame " << real;
            const double fractions[3] = {0.25, 0.5, 0.75};
            for (size_t j = 0; j < 3; ++j) {
                // From the previous real frame towards this one.
                const double toShare = isBlue ? BlueShare(run[j].pixel) : 1.0 - BlueShare(run[j].pixel);
                EXPECT_NEAR(toShare, fractions[j], 2.0 / 255) << real << ":" << j;
                if (j > 0) {
                    EXPECT_EQ(run[j].timeUs - run[j - 1].timeUs, 8333) << real << ":" << j;
                }
            }
            EXPECT_LT(run[2].timeUs, s.timeUs);
            ++fullRuns;
            run.clear();
        }
        ++real;
    }
    EXPECT_EQ(real, static_cast<size_t>(kFrames));
    EXPECT_TRUE(run.empty());
    // The content rate is measured over the first frames; the rest blend.
    EXPECT_GE(fullRuns, 8u);
    EXPECT_EQ(consumer->interpolatedFrames(), blends);
    EXPECT_EQ(CollectStats(*consumer).at("an_interp_fc"), std::to_string(blends));
    consumer->stop(true);
}

// Content at or above the target is never blended.
TEST(GLVideoConsumerEffectsTest, NoInterpolationWhenTheContentIsAsFastAsTheTarget) {
    auto syncClock = std::make_shared<turbo::testkit::FakeClock>(1000000);
    auto sink = std::make_shared<EffectSink>();
    MasterClockPlayer player(syncClock);
    GLVideoConsumerOptions options;
    options.timingClock = std::make_shared<turbo::testkit::FakeClock>();
    turbo::refcount_ptr<EffectConsumer> consumer(new EffectConsumer(sink, options, syncClock));
    consumer->setMediaPlayer(&player);
    ASSERT_EQ(consumer->init(), 0);
    consumer->setTargetFps(30);
    ASSERT_TRUE(consumer->start());
    constexpr int kFrames = 14;
    {
        ClockPump pump(syncClock);
        for (int i = 0; i < kFrames; ++i) {
            auto frame = PlainFrame(1100000 + 33333 * i, 33333, i % 2 == 0 ? kRedRgba : kBlueRgba);
            consumer->setMediaBuffer(frame);
        }
        consumer->barrier();
    }
    const auto shown = sink->shown();
    ASSERT_EQ(shown.size(), static_cast<size_t>(kFrames));
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i].pixel, i % 2 == 0 ? kRedBgra : kBlueBgra) << i;
    EXPECT_EQ(consumer->interpolatedFrames(), 0u);
    EXPECT_EQ(CollectStats(*consumer).count("an_interp_fc"), 0u);
    consumer->stop(true);
}

// A jump of a second at 25 fps over pictures the decoding side left out
// fades from the last picture before it into the new frames over 12 steps
// with squared fractions; after the last step the delayed clear shows the
// plain picture once more.
TEST(GLVideoConsumerEffectsTest, AJumpFadesInTwelveStepsThenTheEffectIsCleared) {
    auto sink = std::make_shared<EffectSink>();
    MasterClockPlayer player;  // no master clock: every frame is shown at once
    GLVideoConsumerOptions options;
    options.timingClock = std::make_shared<turbo::testkit::FakeClock>();
    options.settings = std::make_shared<velora::VeloraSettings>();
    turbo::refcount_ptr<EffectConsumer> consumer(new EffectConsumer(sink, options));
    consumer->setMediaPlayer(&player);
    consumer->_metaData.setDouble(velora::MediaMetaData::KEY_FRAME_RATE, 25.0);
    ASSERT_EQ(consumer->init(), 0);
    ASSERT_TRUE(consumer->start());
    constexpr int kSteps = 12;
    // Posted together, so that every frame is due before any clear.
    std::vector<turbo::refcount_ptr<velora::MediaBuffer>> frames = {PlainFrame(0, 40000, kRedRgba),
                                                                    PlainFrame(40000, 40000, kRedRgba)};
    for (int j = 0; j < kSteps; ++j) frames.push_back(PlainFrame(1000000 + 40000 * j, 40000, kBlueRgba, 16, 16, 1));
    for (auto& frame : frames) consumer->setMediaBuffer(frame);
    // Each frame, then the clear after the last step.
    ASSERT_TRUE(sink->waitFor(frames.size() + 1));
    consumer->barrier();
    const auto shown = sink->shown();
    ASSERT_EQ(shown.size(), frames.size() + 1);
    EXPECT_EQ(shown[0].pixel, kRedBgra);
    EXPECT_EQ(shown[1].pixel, kRedBgra);
    for (int j = 1; j <= kSteps; ++j) {
        const double fraction = (static_cast<double>(j) / kSteps) * (static_cast<double>(j) / kSteps);
        EXPECT_NEAR(BlueShare(shown[1 + j].pixel), fraction, 2.0 / 255) << j;
        EXPECT_EQ(shown[1 + j].timeUs, 1000000 + 40000 * (j - 1));
    }
    EXPECT_EQ(shown.back().pixel, kBlueBgra);
    EXPECT_EQ(shown.back().timeUs, 1000000 + 40000 * (kSteps - 1));
    consumer->stop(true);
}

// The same jump in the stamps alone (a stream whose clock jumps, nothing
// left out): every picture is shown as it is, and no clear follows.
TEST(GLVideoConsumerEffectsTest, AJumpInTheStampsAloneShowsEveryPicturePlain) {
    auto sink = std::make_shared<EffectSink>();
    MasterClockPlayer player;
    GLVideoConsumerOptions options;
    options.timingClock = std::make_shared<turbo::testkit::FakeClock>();
    options.settings = std::make_shared<velora::VeloraSettings>();
    turbo::refcount_ptr<EffectConsumer> consumer(new EffectConsumer(sink, options));
    consumer->setMediaPlayer(&player);
    consumer->_metaData.setDouble(velora::MediaMetaData::KEY_FRAME_RATE, 25.0);
    ASSERT_EQ(consumer->init(), 0);
    ASSERT_TRUE(consumer->start());
    std::vector<turbo::refcount_ptr<velora::MediaBuffer>> frames = {PlainFrame(0, 40000, kRedRgba),
                                                                    PlainFrame(40000, 40000, kRedRgba)};
    for (int j = 0; j < 12; ++j) frames.push_back(PlainFrame(56000000 + 40000 * j, 40000, kBlueRgba));
    for (auto& frame : frames) consumer->setMediaBuffer(frame);
    ASSERT_TRUE(sink->waitFor(frames.size()));
    consumer->barrier();
    const auto shown = sink->shown();
    ASSERT_EQ(shown.size(), frames.size());
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].pixel, i < 2 ? kRedBgra : kBlueBgra) << i;
        EXPECT_EQ(shown[i].timeUs, frames[i]->getTimeUs()) << i;
    }
    consumer->stop(true);
}

// Pausing clears a running fade at once: the plain picture is shown again.
TEST(GLVideoConsumerEffectsTest, PauseClearsARunningFade) {
    auto sink = std::make_shared<EffectSink>();
    MasterClockPlayer player;
    GLVideoConsumerOptions options;
    options.timingClock = std::make_shared<turbo::testkit::FakeClock>();
    options.settings = std::make_shared<velora::VeloraSettings>();
    turbo::refcount_ptr<EffectConsumer> consumer(new EffectConsumer(sink, options));
    consumer->setMediaPlayer(&player);
    consumer->_metaData.setDouble(velora::MediaMetaData::KEY_FRAME_RATE, 25.0);
    ASSERT_EQ(consumer->init(), 0);
    ASSERT_TRUE(consumer->start());
    auto first = PlainFrame(0, 40000, kRedRgba);
    auto second = PlainFrame(40000, 40000, kRedRgba);
    auto jump = PlainFrame(1000000, 40000, kBlueRgba, 16, 16, 1);
    consumer->setMediaBuffer(first);
    consumer->setMediaBuffer(second);
    consumer->setMediaBuffer(jump);
    // Queued behind the frames, ahead of the delayed clear.
    consumer->pause();
    ASSERT_TRUE(sink->waitFor(4));
    consumer->barrier();
    const auto shown = sink->shown();
    ASSERT_GE(shown.size(), 4u);
    EXPECT_NEAR(BlueShare(shown[2].pixel), 1.0 / 144, 2.0 / 255);
    EXPECT_EQ(shown[3].pixel, kBlueBgra);
    EXPECT_EQ(shown[3].timeUs, 1000000);
    consumer->resume();
    consumer->stop(true);
}

}  // namespace
}  // namespace d2
