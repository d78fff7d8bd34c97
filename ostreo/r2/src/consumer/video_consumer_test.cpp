/*
 * Checks the threaded base class through a logging subclass, then the synchroniser called
 * directly, then the application-renderer consumer on a fake clock. The tests steer the render
 * thread instead of sleeping: gates hold it inside a chosen frame, log counts show how far it has
 * come, and advancing the fake clock makes a waiting frame due. The cue to the source comes at the
 * end of a render task, so waiting for a cue count also means that the frame's other effects are
 * in place.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/consumer/external_video_renderer_consumer.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/consumer/threaded_video_consumer.h"
#include "ostreo/r2/src/consumer/testing/video_consumer_test_support.h"
#include "ostreo/turbo/gate.h"
#include "ostreo/turbo/test_support.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace velora {
namespace {

using consumer_doubles::CountingSource;
using consumer_doubles::CpuDrawingContext;
using consumer_doubles::EventLog;
using consumer_doubles::makeFrame;
using consumer_doubles::RecordingPlayer;
using consumer_doubles::RecordingRenderer;
using turbo::testkit::FakeClock;

turbo::refcount_ptr<MediaBuffer> frameAt(int64_t timeUs, uint32_t flags = 0) {
    return makeFrame(AV_PIX_FMT_YUV420P, timeUs, flags);
}

// Logs "render T" per frame, or with syncFrames what the synchroniser made
// of it, "present T" or "drop T"; with holdFirst, the first frame waits for
// `release`.
class LoggingThreadedConsumer : public ThreadedVideoConsumer {
public:
    explicit LoggingThreadedConsumer(bool holdFirst = false) : _holdFirst(holdFirst) {}
    // The log and the gates are members of this class and render tasks use them, so the queue has
    // to be detached before they are destroyed.
    ~LoggingThreadedConsumer() override { detachRenderQueue(); }
    int32_t getConsumerType() const override { return 2; }
    void onMediaBufferReady(turbo::refcount_ptr<MediaBuffer>& buffer) override {
        if (_holdFirst && !_held) {
            // Touched on the render thread alone, so it needs no lock.
            _held = true;
            // Opened before the wait, so that a test which has passed `entered` knows the thread
            // is inside this frame and the frame no longer counts as pending.
            entered.open();
            release.wait();
        }
        if (syncFrames) {
            const bool present = avSync()->sync(buffer->getTimeUs(), 40000, buffer->getFlags()) == AVSync::kPresent;
            log.add((present ? "present " : "drop ") + std::to_string(buffer->getTimeUs()));
            return;
        }
        log.add("render " + std::to_string(buffer->getTimeUs()));
    }
    void onStop() override { log.add("onStop"); }

    EventLog log;
    // A plain bool read by the render thread: set it before the first frame is posted.
    bool syncFrames = false;
    turbo::Gate entered;
    // With holdFirst, open this before a final stop, because the stop waits for the frame that is
    // held here.
    turbo::Gate release;

private:
    const bool _holdFirst;
    bool _held = false;
};

// A buffer that is present yet unusable, to tell that case apart from a null pointer.
class InvalidBuffer : public MediaBuffer {
public:
    bool isInvalid() const override { return true; }
};

TEST(ThreadedVideoConsumerTest, FrameDurationAndSpeedSettings) {
    struct Case {
        const char* name;
        bool present;
        int64_t value;
        int64_t expected;
    };
    const Case cases[] = {
        {"absent", false, 0, 40000},
        {"below 1000", true, 500, 25000},
        {"1000", true, 1000, 1000},
        {"33367", true, 33367, 33367},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoggingThreadedConsumer consumer;
        // Before init there is no synchroniser, and the remaining wait reads as zero.
        EXPECT_EQ(consumer.getRemainingWaitTimeForRecentRenderUs(), 0);
        // Has to precede init, which reads the duration once and passes it to the synchroniser.
        if (c.present) consumer._metaData.setInt64(MediaMetaData::KEY_FRAME_DURATION_US, c.value);
        EXPECT_EQ(consumer.init(), 0);
        ASSERT_TRUE(consumer.avSync());
        EXPECT_EQ(consumer.avSync()->_frameDurationUs, c.expected);
    }

    LoggingThreadedConsumer consumer;
    // The rows share one consumer, so an ignored value shows the speed before it: 0.005 leaves the
    // initial 1.0, and 0.0 leaves the 2.0 of the row above.
    const std::pair<float, float> speeds[] = {{0.005f, 1.0f}, {0.01f, 0.01f}, {2.0f, 2.0f}, {0.0f, 2.0f}};
    for (const auto& [set, expected] : speeds) {
        consumer.setPlaybackSpeed(set);
        EXPECT_FLOAT_EQ(consumer.playbackSpeed(), expected) << set;
    }
}

TEST(ThreadedVideoConsumerTest, OnlyPendingRenderTasksHoldBackAFrame) {
    LoggingThreadedConsumer consumer(true);
    CountingSource source;
    consumer.setBufferSource(&source);
    ASSERT_EQ(consumer.init(), 0);
    ASSERT_TRUE(consumer.start());
    auto a = frameAt(1), b = frameAt(2), c = frameAt(3), d = frameAt(4);
    consumer.setMediaBuffer(a);
    // From here on frame 1 is running, not pending, which the next call depends on.
    consumer.entered.wait();
    consumer.setMediaBufferIfNoMessageAhead(b);  // the running frame is not ahead
    consumer.setMediaBufferIfNoMessageAhead(c);  // b is: c is dropped
    consumer.setMediaBuffer(d);                  // always posted
    consumer.release.open();
    // Frames 1, 2 and 4 give one cue each. The last buffer is stored before the cue, so it can be
    // read once the third has come.
    ASSERT_TRUE(source.log.waitForCount(3));
    EXPECT_EQ(consumer.log.events(), (std::vector<std::string>{"render 1", "render 2", "render 4"}));
    EXPECT_EQ(consumer.lastBuffer().get(), d.get());
    consumer.stop(true);
    // Neither the dropped frame nor the stop added a cue.
    EXPECT_EQ(source.log.size(), 3u);
}

// A seek's interrupt ends between the frames handed in before its landing
// frame and the landing frame itself, in the render thread's order however
// late that thread comes to them: a frame of the old position still queued
// is dropped, the landing one shown. A later seek's interrupt holds over an
// earlier seek's landing frame.
TEST(ThreadedVideoConsumerTest, ASeekLandingFrameEndsOnlyItsOwnSeeksInterrupt) {
    struct Row {
        const char* name;
        bool secondSeek;
        std::vector<std::string> log;
    };
    // In the first row the interrupt covers 0 and 40000, and the landing task clears it before its
    // own sync. In the second, the landing frame was posted with count 1 but finds 2, so the flag
    // stays set for it and for the frame after it.
    const Row rows[] = {
        {"one seek", false, {"drop 0", "drop 40000", "present 2000000", "present 2040000"}},
        {"a second seek before the landing", true, {"drop 0", "drop 40000", "drop 2000000", "drop 2040000"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoggingThreadedConsumer consumer(true);
        consumer.syncFrames = true;
        // No player is set, so a sync that is not interrupted returns at once and the frame two
        // seconds ahead needs no clock.
        ASSERT_EQ(consumer.init(), 0);
        ASSERT_TRUE(consumer.start());
        auto playing = frameAt(0);
        consumer.setMediaBuffer(playing);
        consumer.entered.wait();  // the render thread is busy with it
        consumer.interruptAVSync();
        auto old = frameAt(40000);
        auto landing = frameAt(2000000);
        auto next = frameAt(2040000);
        consumer.setMediaBuffer(old);
        consumer.setSeekLandingBuffer(landing);
        // Comes after the landing frame was posted but before the held render thread can reach it.
        if (row.secondSeek) consumer.interruptAVSync();
        consumer.setMediaBuffer(next);
        consumer.release.open();
        ASSERT_TRUE(consumer.log.waitForCount(4));
        EXPECT_EQ(consumer.log.events(), row.log);
        consumer.stop(true);
    }
}

TEST(ThreadedVideoConsumerTest, FlushDropsPendingFramesAndCuesTheSource) {
    LoggingThreadedConsumer consumer(true);
    CountingSource source;
    consumer.setBufferSource(&source);
    ASSERT_EQ(consumer.init(), 0);
    ASSERT_TRUE(consumer.start());
    auto first = frameAt(10);
    consumer.setMediaBuffer(first);
    consumer.entered.wait();
    {
        std::lock_guard lock(consumer._bufferMutex);
        // The held frame is not stored until its drawing ends, so a last buffer is planted for
        // flush to forget.
        consumer._lastBuffer = frameAt(5);
    }
    for (int64_t t : {20, 30}) {
        auto frame = frameAt(t);
        consumer.setMediaBuffer(frame);
    }
    consumer.flush();
    EXPECT_FALSE(consumer.lastBuffer());
    // This cue is flush's own: frame 10 is still held, and the tasks for 20 and 30 were removed
    // before they could give any.
    EXPECT_EQ(source.log.size(), 1u);
    consumer.release.open();
    // The second cue comes from frame 10, which flush could not remove because it was already
    // running.
    ASSERT_TRUE(source.log.waitForCount(2));
    consumer.stop(true);  // waits for the render thread
    EXPECT_EQ(consumer.log.events(), (std::vector<std::string>{"render 10", "onStop"}));
    EXPECT_EQ(source.log.size(), 2u);
}

TEST(ThreadedVideoConsumerTest, PreRenderFramesAreKeptInvalidOnesOnlyConsumed) {
    LoggingThreadedConsumer consumer;
    CountingSource source;
    consumer.setBufferSource(&source);
    ASSERT_EQ(consumer.init(), 0);
    ASSERT_TRUE(consumer.start());
    auto pre = frameAt(7, MediaBuffer::FLAG_PRE_RENDER);
    // The pointer takes over the newly made buffer.
    turbo::refcount_ptr<MediaBuffer> invalid(new InvalidBuffer());
    auto normal = frameAt(8);
    consumer.setMediaBuffer(pre);
    consumer.setMediaBuffer(invalid);
    consumer.setMediaBuffer(normal);
    // The pre-render gives no cue, so the second one belongs to the normal frame, the last in the
    // queue.
    ASSERT_TRUE(source.log.waitForCount(2));
    consumer.stop(true);
    EXPECT_EQ(consumer.log.events(), (std::vector<std::string>{"render 7", "render 8", "onStop"}));
    EXPECT_EQ(source.log.size(), 2u);  // the invalid and the normal frame
    // The pre-render was stored as well, until the normal frame replaced it; the invalid one was
    // not stored.
    EXPECT_EQ(consumer.lastBuffer().get(), normal.get());
}

// The track player plays a pre-rendered frame by clearing its mark on the
// same buffer and handing it in again, possibly while the pre-render is still
// being drawn. Only the real play may cue the next frame: a second cue keeps
// two frames in flight, and the end of the track then overtakes the last one.
TEST(ThreadedVideoConsumerTest, PreRenderPlayedWhileDrawingCuesTheSourceOnce) {
    LoggingThreadedConsumer consumer(true);
    CountingSource source;
    consumer.setBufferSource(&source);
    ASSERT_EQ(consumer.init(), 0);
    ASSERT_TRUE(consumer.start());
    auto frame = frameAt(0, MediaBuffer::FLAG_PRE_RENDER);
    consumer.setMediaBuffer(frame);
    consumer.entered.wait();
    // The first task decided against a cue when it was posted, so clearing the mark on the shared
    // buffer now does not change that.
    frame->_flags &= ~static_cast<uint32_t>(MediaBuffer::FLAG_PRE_RENDER);
    consumer.setMediaBuffer(frame);
    consumer.release.open();
    // Waits for the drawings, not for the cue, so that a surplus cue would still show up in the
    // count at the end.
    ASSERT_TRUE(consumer.log.waitForCount(2));
    consumer.stop(true);  // waits for the render task under way
    EXPECT_EQ(consumer.log.events(), (std::vector<std::string>{"render 0", "render 0", "onStop"}));
    EXPECT_EQ(source.log.size(), 1u);
}

TEST(ThreadedVideoConsumerTest, FinalStopDetachesOnceAndRefusesFrames) {
    LoggingThreadedConsumer consumer;
    auto early = frameAt(1);
    consumer.setMediaBuffer(early);  // not started: dropped
    ASSERT_TRUE(consumer.start());
    consumer._firstRenderNotified = true;
    // A stop that is not final breaks the waits and resets the first-render mark but leaves the
    // queue attached, which is why start succeeds again below.
    consumer.stop(false);
    EXPECT_TRUE(consumer.shouldBreakAvSync());
    EXPECT_FALSE(consumer._firstRenderNotified);
    EXPECT_TRUE(consumer.start());  // still attached
    consumer.stop(true);
    // The second final stop finds the queue already detached and must not run onStop again.
    consumer.stop(true);
    EXPECT_FALSE(consumer.start());
    auto late = frameAt(2);
    consumer.setMediaBuffer(late);
    // On a detached queue the pending check is skipped, and the post itself refuses the frame.
    consumer.setMediaBufferIfNoMessageAhead(late);
    // The early frame is missing too: starting the queue later does not bring back a frame refused
    // before.
    EXPECT_EQ(consumer.log.events(), std::vector<std::string>{"onStop"});
}

TEST(ThreadedVideoConsumerTest, OutOfSyncFiguresNeedSixEvents) {
    struct Case {
        int32_t count;
        int64_t sumUs;
        const char* countText;  // nullptr: not reported
        const char* averageMs;
    };
    const Case cases[] = {
        {5, 500000, nullptr, nullptr},
        {6, 600000, "6", "100"},
        {7, 7000000000LL, "7", "1000000"},  // sum beyond 32 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        LoggingThreadedConsumer consumer;
        ASSERT_EQ(consumer.init(), 0);
        // The figures are written straight into the synchroniser, so no late frames have to be
        // staged.
        consumer.avSync()->_outOfSyncCount = c.count;
        consumer.avSync()->_outOfSyncSumUs = c.sumUs;
        VeloraStat stat(0xFFFF);
        consumer.onCollectStat(&stat);
        // A null collector is ignored and leaves the values already collected alone.
        consumer.onCollectStat(nullptr);
        StatMap values;
        stat.getStat(values);
        // The render counts are reported even when the out-of-sync figures are held back.
        EXPECT_EQ(values["an_vidr_scnt"], "0");
        EXPECT_EQ(values["an_vidr_ccnt"], "0");
        if (c.countText == nullptr) {
            // Looked up with count, because the index operator would insert the missing key.
            EXPECT_EQ(values.count("an_av_oos_c"), 0u);
            EXPECT_EQ(values.count("an_av_oos_d"), 0u);
        } else {
            EXPECT_EQ(values["an_av_oos_c"], c.countText);
            EXPECT_EQ(values["an_av_oos_d"], c.averageMs);
        }
    }
}

// Master clock fixed at a given media time.
class FixedMasterPlayer : public RecordingPlayer {
public:
    // The base class gets a clock and a start time, but the override below replaces the time that
    // the synchroniser reads.
    explicit FixedMasterPlayer(int64_t masterUs) : RecordingPlayer(turbo::steadyClock(), 0), _masterUs(masterUs) {}
    int64_t getMasterTimeUs() override { return _masterUs; }

private:
    int64_t _masterUs;
};

class FixedBreak : public AVSyncBreakCondition {
public:
    bool shouldBreakAvSync() override { return breakNow; }
    bool breakNow = false;
};

TEST(AVSyncTest, LateFramesAfterTwoSecondsCountAsOutOfSync) {
    struct Case {
        const char* name;
        int64_t masterUs;
        int64_t frameUs;
        int32_t count;
        int64_t sumUs;
    };
    // Lateness is master time minus frame time: 3000000 - 2900000 adds one event and 100000 us.
    // The third row is 400000 us late yet not counted, as both its times lie below two seconds.
    const Case cases[] = {
        {"100 ms late", 3000000, 2900000, 1, 100000},
        {"50 ms late is still in sync", 3000000, 2950000, 0, 0},
        {"late within the first two seconds", 1900000, 1500000, 0, 0},
        {"on time", 3000000, 3000000, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedMasterPlayer player(c.masterUs);
        FixedBreak neverBreak;
        AVSync sync(&neverBreak, 40000, &player, std::make_shared<FakeClock>());
        // These frames are due or late, so the call returns although nobody advances the fake
        // clock.
        sync.sync(c.frameUs, 40000, 0);
        EXPECT_EQ(sync._outOfSyncCount, c.count);
        EXPECT_EQ(sync._outOfSyncSumUs, c.sumUs);
    }

    // Frames far ahead return at once when nothing can be waited for.
    FixedMasterPlayer noClock(-1);
    // Against a master time of 0, a frame at 10000000 would have ten seconds to wait.
    FixedMasterPlayer player(0);
    FixedBreak breaker;
    breaker.breakNow = true;
    FixedBreak neverBreak;
    // Nothing advances this clock, so a sync that started to wait would not come back: returning
    // at all is what the five calls below have to prove.
    auto clock = std::make_shared<FakeClock>();
    AVSync withoutPlayer(&neverBreak, 40000, nullptr, clock);
    withoutPlayer.sync(10000000, 40000, 0);
    AVSync withoutMaster(&neverBreak, 40000, &noClock, clock);
    withoutMaster.sync(10000000, 40000, 0);
    AVSync broken(&breaker, 40000, &player, clock);
    broken.sync(10000000, 40000, 0);
    AVSync interrupted(&neverBreak, 40000, &player, clock);
    interrupted._interrupted = true;
    interrupted.sync(10000000, 40000, 0);
    AVSync woken(&neverBreak, 40000, &player, clock);
    // Set before the sync begins, which shows that a wake sent ahead of the wait is kept for it.
    woken._wake = true;
    woken.sync(10000000, 40000, 0);
    EXPECT_FALSE(woken._wake.load());  // consumed by the frame it released
}

// An application-renderer consumer wired to a fake clock and recording doubles.
class ExternalConsumerFixture : public ::testing::Test {
protected:
    // Clock and player start from the same value, so media time 0 is due at once and a frame at
    // 40000 after an advance of 40000 us.
    static constexpr int64_t kPlayStartUs = 1000000;

    // Leaves init and start to the tests, so that they can still change the metadata that init
    // reads.
    void SetUp() override {
        _clock = std::make_shared<FakeClock>(kPlayStartUs);
        _player = std::make_unique<RecordingPlayer>(_clock, kPlayStartUs);
        _renderer = std::make_shared<RecordingRenderer>(_videoformat_t{0, 0, -1});
        _context = std::make_shared<CpuDrawingContext>(AV_PIX_FMT_BGRA);
        _consumer = std::make_unique<ExternalVideoRendererConsumer>(_renderer, _clock);
        _consumer->setGLContext(_context);
        _consumer->setBufferSource(&_source);
        _consumer->setMediaPlayer(_player.get());
        _consumer->_metaData.setInt32(MediaMetaData::KEY_CODED_WIDTH, 320);
        _consumer->_metaData.setInt32(MediaMetaData::KEY_CODED_HEIGHT, 240);
        _consumer->_metaData.setInt32(MediaMetaData::KEY_PIXEL_FORMAT, AV_PIX_FMT_YUV420P);
    }
    void TearDown() override {
        // Wakes a frame that is still waiting and ends the render thread while the player, the
        // source and the context it uses still exist.
        if (_consumer) _consumer->stop(true);
    }
    void post(int64_t timeUs, uint32_t flags = 0) {
        auto frame = frameAt(timeUs, flags);
        _consumer->setMediaBuffer(frame);
    }
    std::vector<std::string> rendererEventsAfterStart() {
        std::vector<std::string> events = _renderer->log.events();
        // Needs at least two logged events, so call it after both init and start.
        return std::vector<std::string>(events.begin() + 2, events.end());  // after init and start
    }

    std::shared_ptr<FakeClock> _clock;
    std::unique_ptr<RecordingPlayer> _player;
    std::shared_ptr<RecordingRenderer> _renderer;
    std::shared_ptr<CpuDrawingContext> _context;
    CountingSource _source;
    // Declared last and so destroyed first, since it holds the player and the source by plain
    // pointer.
    std::unique_ptr<ExternalVideoRendererConsumer> _consumer;
};

TEST_F(ExternalConsumerFixture, FramesReachTheRendererInOrderWhenDue) {
    ASSERT_EQ(_consumer->init(), 0);
    ASSERT_TRUE(_consumer->start());
    EXPECT_EQ(_renderer->log.events(), (std::vector<std::string>{"init 320x240/0", "start"}));
    post(0, MediaBuffer::FLAG_PRE_RENDER);  // shown at once, not waited for
    post(0);
    post(40000);
    post(80000);

    // Two events from init and start, four from the two frames at 0, and the preRender of the 40
    // ms frame, which comes before its wait.
    ASSERT_TRUE(_renderer->log.waitForCount(2 + 5));
    ASSERT_TRUE(_clock->waitForPending(1));  // the 40 ms frame waits
    EXPECT_EQ(rendererEventsAfterStart(),
              (std::vector<std::string>{"preRender 0", "render 0", "preRender 0", "render 0", "preRender 40000"}));

    // One microsecond short of the due time: the frame must still be waiting and the log
    // unchanged.
    _clock->advanceUs(39999);
    ASSERT_TRUE(_clock->waitForPending(1));
    EXPECT_EQ(_renderer->log.size(), 2u + 5);
    _clock->advanceUs(1);
    // Two more events: the render of 40000, then the preRender of 80000, which starts to wait in
    // its turn.
    ASSERT_TRUE(_renderer->log.waitForCount(2 + 7));
    ASSERT_TRUE(_clock->waitForPending(1));
    EXPECT_EQ(_renderer->log.size(), 2u + 7);

    _clock->advanceUs(40000);
    ASSERT_TRUE(_renderer->log.waitForCount(2 + 8));
    // The cue follows the drawing, so the render event alone would not show that the third frame
    // is finished.
    ASSERT_TRUE(_source.log.waitForCount(3));
    EXPECT_EQ(rendererEventsAfterStart(),
              (std::vector<std::string>{"preRender 0", "render 0", "preRender 0", "render 0", "preRender 40000",
                                        "render 40000", "preRender 80000", "render 80000"}));
    // Both notices come once, although two more frames are rendered after the first real one.
    EXPECT_EQ(_player->log.events(), (std::vector<std::string>{"firstPreRender", "firstRender"}));
    EXPECT_EQ(_source.log.size(), 3u);  // the pre-render frame is not a consumed one
    EXPECT_EQ(_consumer->lastBuffer()->getTimeUs(), 80000);

    VeloraStat stat(0xFFFF);
    _consumer->onCollectStat(&stat);
    StatMap values;
    stat.getStat(values);
    // Four, not three: the pre-rendered frame counts as started and completed although it gave no
    // cue.
    EXPECT_EQ(values["an_vidr_scnt"], "4");
    EXPECT_EQ(values["an_vidr_ccnt"], "4");
}

// The track player plays a pre-rendered frame by clearing its mark on the
// same buffer and handing it in again; on a busy machine both happen before
// the render thread reaches the pre-render. The renderer still gets the
// picture once.
TEST_F(ExternalConsumerFixture, APreRenderPlayedBeforeItIsDrawnReachesTheRendererOnce) {
    ASSERT_EQ(_consumer->init(), 0);
    ASSERT_TRUE(_consumer->start());
    // The first frame goes out at once, so a second one is needed to keep the render thread
    // waiting.
    post(0);
    post(40000);  // waits for the clock, holding the render thread
    ASSERT_TRUE(_clock->waitForPending(1));
    // Shares its time with the waiting frame but is a separate buffer, queued behind it.
    auto frame = frameAt(40000, MediaBuffer::FLAG_PRE_RENDER);
    _consumer->setMediaBuffer(frame);
    frame->_flags &= ~static_cast<uint32_t>(MediaBuffer::FLAG_PRE_RENDER);
    _consumer->setMediaBuffer(frame);
    // Makes the waiting frame and both hand-ins of the other buffer due together, as they share
    // the time 40000.
    _clock->advanceUs(40000);
    ASSERT_TRUE(_source.log.waitForCount(3));  // the played hand-in is the last cue
    // The first pair for 40000 belongs to the frame that was waiting; the two hand-ins of the
    // other buffer add one pair between them.
    EXPECT_EQ(rendererEventsAfterStart(),
              (std::vector<std::string>{"preRender 0", "render 0", "preRender 40000", "render 40000", "preRender 40000",
                                        "render 40000"}));
    EXPECT_EQ(_consumer->lastBuffer().get(), frame.get());
}

// The first frame after a start is shown at once; the later ones wait for
// the master clock until a signal ends the wait. An interrupted wait drops
// its frame; a wake or a stop (which wakes) presents it.
TEST_F(ExternalConsumerFixture, InterruptPauseAndStopEndAWait) {
    ASSERT_EQ(_consumer->init(), 0);
    ASSERT_TRUE(_consumer->start());
    post(0);
    ASSERT_TRUE(_source.log.waitForCount(1));
    struct Step {
        const char* name;
        std::function<void(ExternalVideoRendererConsumer&)> act;
        int64_t frameUs;
        bool presented;
        size_t rendererCalls;  // made by the step itself
    };
    // The clock stands still throughout, so a step's action is the one thing that can end its
    // wait. The stop comes last because every wait after it would break at once.
    const std::vector<Step> steps = {
        {"interrupt", [](ExternalVideoRendererConsumer& c) { c.interruptAVSync(); }, 5000000, false, 0},
        {"wake", [](ExternalVideoRendererConsumer& c) { c.wakeSleepMessage(); }, 6000000, true, 0},
        {"stop", [](ExternalVideoRendererConsumer& c) { c.stop(false); }, 7000000, true, 1},
    };
    // Init and start, then preRender and render of the frame at 0.
    size_t expected = 2 + 2;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const size_t consumed = _source.log.size();
        post(step.frameUs);
        expected += 1;
        ASSERT_TRUE(_renderer->log.waitForCount(expected));  // pre-rendered, then waiting
        ASSERT_TRUE(_clock->waitForPending(1));
        EXPECT_EQ(_renderer->log.size(), expected);
        step.act(*_consumer);
        if (!step.presented) {
            // A dropped frame leaves no trace in the renderer's log, so its end is read from the
            // cue.
            ASSERT_TRUE(_source.log.waitForCount(consumed + 1));  // its turn is over
        }
        // The interrupt adds nothing, the wake adds the render, and the stop adds the render and
        // the renderer's pause.
        expected += (step.presented ? 1 : 0) + step.rendererCalls;
        ASSERT_TRUE(_renderer->log.waitForCount(expected));
        EXPECT_EQ(_renderer->log.size(), expected);
        EXPECT_EQ(_renderer->log.events().back(),
                  (step.presented ? "render " : "preRender ") + std::to_string(step.frameUs));
        EXPECT_EQ(_consumer->getRemainingWaitTimeForRecentRenderUs(), 0);
        // Without this the interrupt of the first step would also drop the frame of the next one.
        _consumer->clearInterruptAVSync();
    }
    // The stop paused the application's renderer before the waiting frame went out.
    EXPECT_EQ(_renderer->log.events()[2 + 2 + 4], "pause");
    EXPECT_EQ(_renderer->log.events().size(), 2u + 2 + 6);
}

// A long frame's wait cut short by pause keeps its rest for the resume, and
// the frame is not presented.
TEST_F(ExternalConsumerFixture, PausedLongFrameKeepsItsRemainingWait) {
    // Set before init, which passes the duration on to the synchroniser.
    _consumer->_metaData.setInt64(MediaMetaData::KEY_FRAME_DURATION_US, 2000000);
    ASSERT_EQ(_consumer->init(), 0);
    ASSERT_TRUE(_consumer->start());
    post(0);  // the first frame, at once
    ASSERT_TRUE(_source.log.waitForCount(1));
    // Due within its own duration: one wait, which the pause cuts short.
    auto frame = frameAt(1000000);
    frame->_durationUs = 2000000;
    _consumer->setMediaBuffer(frame);
    ASSERT_TRUE(_renderer->log.waitForCount(2 + 3));
    ASSERT_TRUE(_clock->waitForPending(1));
    // The rest is not written while the wait runs, but when the pause cuts it short.
    EXPECT_EQ(_consumer->getRemainingWaitTimeForRecentRenderUs(), 0);
    _clock->advanceUs(400000);
    // The frame must be waiting again before the pause, or there would be no wait to cut short.
    ASSERT_TRUE(_clock->waitForPending(1));
    _consumer->pause();
    // The frame's turn ends with a cue even though it was not presented.
    ASSERT_TRUE(_source.log.waitForCount(2));
    // Due at 1000000 with 400000 gone by, which leaves 600000.
    EXPECT_EQ(_consumer->getRemainingWaitTimeForRecentRenderUs(), 600000);
    EXPECT_EQ(_renderer->log.events().back(), "preRender 1000000");
    EXPECT_EQ(_renderer->log.size(), 2u + 3);
}

TEST_F(ExternalConsumerFixture, LostOutputOrRefusedRenderIsLoggedAndNotReported) {
    turbo::testkit::LogCapture capture;
    ASSERT_EQ(_consumer->init(), 0);
    ASSERT_TRUE(_consumer->start());
    _context->failFor(1000);
    post(1000);  // drawn, but no output buffer: never reaches the renderer
    ASSERT_TRUE(_source.log.waitForCount(1));
    EXPECT_EQ(capture.count("preRender failed, interrupted:0"), 1u);
    // Changed after the cue shows that the earlier frame is finished, so the render thread is not
    // reading it meanwhile.
    _renderer->acceptRender = false;
    post(0);
    ASSERT_TRUE(_source.log.waitForCount(2));
    EXPECT_EQ(capture.count("render failed, interrupted:0"), 1u);
    // The frame at 1000 is missing altogether, while the refused one did reach the renderer.
    EXPECT_EQ(rendererEventsAfterStart(), (std::vector<std::string>{"preRender 0", "render 0"}));
    EXPECT_TRUE(_player->log.events().empty());  // nothing was shown
    _renderer->acceptRender = true;
    // The refused frame did not use up the first-render notice, so this one still brings it.
    post(0);
    ASSERT_TRUE(_player->log.waitForCount(1));
    EXPECT_EQ(_player->log.events(), std::vector<std::string>{"firstRender"});
    // Only the frame that reached the screen counts as rendered.
    EXPECT_EQ(_consumer->getRenderCompleteFrameCount(), 1u);
}

TEST(ExternalVideoRendererConsumerTest, InitAgreesOnTheFormatOnce) {
    struct Case {
        const char* name;
        int32_t preferred;
        bool hasStreamFormat;
        int32_t streamFormat;
        bool accept;
        std::vector<std::string> calls;  // after two inits
        int32_t first;
        int32_t second;
    };
    // Traces two inits in a row. An agreed format is not offered again, so one call is logged.
    // With no format from either side the renderer is not asked and both inits fail. After a
    // refusal, the second init with the same format succeeds without asking again.
    const std::vector<Case> cases = {
        {"stream format absent", -1, false, 0, true, {"init 64x48/0"}, 0, 0},
        {"stream format", -1, true, AV_PIX_FMT_NV12, true, {"init 64x48/" + std::to_string(AV_PIX_FMT_NV12)}, 0, 0},
        {"preferred wins",
         AV_PIX_FMT_BGRA,
         true,
         AV_PIX_FMT_NV12,
         true,
         {"init 64x48/" + std::to_string(AV_PIX_FMT_BGRA)},
         0,
         0},
        {"no format at all",
         -1,
         true,
         -1,
         true,
         {},
         velora::status::kErrorRendererRefusedFormat,
         velora::status::kErrorRendererRefusedFormat},
        {"refused, then the same format",
         -1,
         false,
         0,
         false,
         {"init 64x48/0"},
         velora::status::kErrorRendererRefusedFormat,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto renderer = std::make_shared<RecordingRenderer>(_videoformat_t{1, 1, c.preferred});
        renderer->acceptInit = c.accept;
        ExternalVideoRendererConsumer consumer(renderer);
        consumer._metaData.setInt32(MediaMetaData::KEY_CODED_WIDTH, 64);
        consumer._metaData.setInt32(MediaMetaData::KEY_CODED_HEIGHT, 48);
        // The key is left out instead of being set to 0, to show that a missing format is passed
        // on as 0.
        if (c.hasStreamFormat) consumer._metaData.setInt32(MediaMetaData::KEY_PIXEL_FORMAT, c.streamFormat);
        EXPECT_EQ(consumer.init(), c.first);
        EXPECT_EQ(consumer.init(), c.second);
        EXPECT_EQ(renderer->log.events(), c.calls);
        // The synchroniser exists exactly when the second init succeeded, so a failed init leaves
        // none behind.
        EXPECT_EQ(static_cast<bool>(consumer.avSync()), c.second == 0);
    }
}

TEST(ExternalVideoRendererConsumerTest, RendererLifecycleFollowsTheConsumer) {
    struct Case {
        const char* name;
        bool acceptStart;
        bool isFinal;
        bool started;
        std::vector<std::string> calls;
    };
    // A stop that is not final reaches the renderer as a pause. A renderer that refused to start
    // is still told to stop.
    const std::vector<Case> cases = {
        {"pause", true, false, true, {"start", "pause"}},
        {"final stop", true, true, true, {"start", "stop"}},
        {"start refused", false, true, false, {"start", "stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto renderer = std::make_shared<RecordingRenderer>(_videoformat_t{0, 0, -1});
        renderer->acceptStart = c.acceptStart;
        ExternalVideoRendererConsumer consumer(renderer);
        // Init is left out here: starting and stopping the renderer does not depend on an agreed
        // format.
        EXPECT_EQ(consumer.start(), c.started);
        consumer.stop(c.isFinal);
        EXPECT_EQ(renderer->log.events(), c.calls);
        // Holds for the refused start too, because the stop sets the flag whether or not the queue
        // ever ran.
        EXPECT_EQ(consumer.shouldBreakAvSync(), true);
        EXPECT_FALSE(consumer.getCurrentVideoFrame(1, 1));
        EXPECT_FALSE(consumer.shouldRenderToScreen());
        EXPECT_TRUE(consumer.shouldRenderToOffScreenWindow());
    }

    turbo::testkit::LogCapture capture;
    // Without a renderer, init and start fail, and stop returns before it reaches the base class,
    // so the stop flag stays unset.
    ExternalVideoRendererConsumer orphan(nullptr);
    EXPECT_EQ(orphan.init(), velora::status::kErrorRendererRefusedFormat);
    EXPECT_FALSE(orphan.start());
    orphan.stop(true);
    EXPECT_FALSE(orphan.shouldBreakAvSync());                      // nothing was stopped
    EXPECT_EQ(capture.count("video render not initialized"), 3u);  // construction, start, stop
}

}  // namespace
}  // namespace velora
