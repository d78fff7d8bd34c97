// The buffering check's video exceptions and the live thresholds over time,
// on media made by ffmpeg: a cover image never holds buffering open; a
// prepared live source with audio leaves video out; a stall raises the live
// thresholds and recovery brings them back; a first play that never ran low
// lowers them; the live figures reach the statistics; a player preload
// grows with its input's download and ends when the player starts. Recorded
// tracks stand in for decoding ones and a fake clock drives the time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/r2/src/source/testing/data_source_test_doubles.h"
#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/command_output.h"

namespace velora {
namespace {

using sourcetest::RecordingTrack;
using sourcetest::SourceTestBoard;
using sourcetest::SourceTestStreamingServer;
namespace fs = std::filesystem;

class LivePlayer final : public DataSourcePlayer {
public:
    void seekFinished() override {}
    int64_t getVideoDurationUs() override { return 0; }
    bool isPlaying() override { return playing; }
    bool isFirstPlayHappened() override { return playing; }
    void setPlaybackSpeed(float speed, bool) override {
        std::lock_guard guard(mutex);
        speeds.push_back(speed);
    }
    void bufferingStateUpdate(bool start, int64_t reason) override {
        std::lock_guard guard(mutex);
        states.emplace_back(start, reason);
    }
    std::vector<std::pair<bool, int64_t>> takeStates() {
        std::lock_guard guard(mutex);
        return std::exchange(states, {});
    }

    std::atomic<bool> playing{false};
    std::mutex mutex;
    std::vector<float> speeds;
    std::vector<std::pair<bool, int64_t>> states;
};

// The download side of an input as the preload sees it: bytes read so far,
// and the play messages it was told.
class PreloadObserver final : public r2::MediaDataSourceObserver {
public:
    void onContainerFormat(const char*) override {}
    int onCheckDLBufferLimitResume(const char*, int64_t, int64_t, bool) override { return 0; }
    void onPlayMessage(r2::MediaPlayMessage kind, int64_t, int64_t, const std::string&) override {
        std::lock_guard guard(mutex);
        messages.push_back(kind);
    }
    void getDataSourceSize(int64_t&, int64_t&, int64_t&) override {}
    int32_t getSupportRangeDetectResult() override { return 1; }
    bool isHttpLiveSingleStream() override { return false; }
    int64_t getRecentDownloadAvgSpeed(int64_t) override { return -1; }
    void onSetSwitchSameSource(const std::string&, bool) override {}
    int64_t getTotalReadBytes() override { return readBytes; }
    bool isFileCacheCompleted() override { return false; }
    int64_t getInitFileCachedBytes() override { return -1; }
    bool isDLBufferLimitPaused() override { return false; }
    std::vector<int> takeMessages() {
        std::lock_guard guard(mutex);
        return std::exchange(messages, {});
    }

    std::atomic<int64_t> readBytes{0};
    std::mutex mutex;
    std::vector<int> messages;
};

class DataSourceLiveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new fs::path(fs::temp_directory_path() / ("data_source_live_test_" + std::to_string(::getpid())));
        fs::create_directories(*dir);
        testsupport::CommandOutput(
            "ffmpeg -y -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -t 3 "
            "-c:v libx264 -g 25 -c:a aac -f flv -flvflags no_duration_filesize '" +
            (*dir / "live.flv").string() + "' 2>/dev/null");
        // An audio file whose cover image is a video stream of one picture.
        testsupport::CommandOutput(
            "ffmpeg -y -v error -f lavfi -i sine=frequency=440 -f lavfi -i color=c=red:s=64x64 -t 2 -map 0:a "
            "-map 1:v -frames:v 1 -c:a libmp3lame -c:v mjpeg -disposition:v attached_pic -id3v2_version 3 '" +
            (*dir / "cover.mp3").string() + "' 2>/dev/null");
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir);
        delete dir;
    }
    void TearDown() override {
        if (source) source->stop();
    }

    void open(const std::string& uri) {
        settings->__setPresetValue("vl_ds_retry_sleep", "0");
        settings->set("rw.instance.vl_cache3", "0");
        source = std::make_shared<FFmpegDataSource>(
            uri, settings, sourcetest::recordingTrackFactory(board, made, std::make_shared<std::mutex>()), clock);
        source->setMediaPlayer(&player);
        ASSERT_EQ(source->init(), 0);
        ASSERT_EQ(made->size(), 2u);
        for (const auto& track : *made) {
            (track->getTrackType() == FFmpegMediaTrack::kTypeVideo ? video : audio) = track;
        }
        ASSERT_TRUE(video && audio);
    }

    // A live FLV over HTTP, with catch-up unless told otherwise; nothing
    // checked yet.
    void openLiveUnchecked(bool catchUp = true) {
        server = std::make_unique<SourceTestStreamingServer>((*dir / "live.flv").string());
        ASSERT_GT(server->port, 0);
        if (catchUp) settings->set("rw.instance.enable_live_catch_up_frame", "1");
        open("http://127.0.0.1:" + std::to_string(server->port) + "/live.flv");
        ASSERT_TRUE(source->isLiveSource());
    }

    // A live FLV over HTTP with catch-up on; the start-up buffering ended.
    void openLive() {
        openLiveUnchecked();
        const auto param = source->liveControlParamSnapshot();
        ASSERT_TRUE(param);
        set(0, 0);
        ASSERT_TRUE(source->isBuffering());
        set(param->firstUs, param->firstUs);
        ASSERT_FALSE(source->isBuffering());
        player.takeStates();
    }

    void set(int64_t audioUs, int64_t videoUs) {
        audio->bufferedUs = audioUs;
        video->bufferedUs = videoUs;
        source->checkBufferingState();
    }

    std::string committed(const std::string& key) {
        auto stat = std::make_shared<VeloraStat>(3);
        source->statCommit(false, stat);
        return stat->get(key);
    }

    static fs::path* dir;
    std::shared_ptr<turbo::testkit::FakeClock> clock = std::make_shared<turbo::testkit::FakeClock>(1000000);
    LivePlayer player;
    std::shared_ptr<VeloraSettings> settings = std::make_shared<VeloraSettings>();
    std::shared_ptr<SourceTestBoard> board = std::make_shared<SourceTestBoard>();
    std::shared_ptr<std::vector<std::shared_ptr<RecordingTrack>>> made =
        std::make_shared<std::vector<std::shared_ptr<RecordingTrack>>>();
    std::shared_ptr<RecordingTrack> audio;
    std::shared_ptr<RecordingTrack> video;
    std::unique_ptr<SourceTestStreamingServer> server;
    std::shared_ptr<FFmpegDataSource> source;
};

fs::path* DataSourceLiveTest::dir = nullptr;

TEST_F(DataSourceLiveTest, CoverImageWithNothingBufferedNeverHoldsBuffering) {
    open((*dir / "cover.mp3").string());
    ASSERT_TRUE(video->isPictureTrack());
    ASSERT_FALSE(audio->isPictureTrack());
    // Once shown, the picture's decoder holds nothing and never will again.
    video->heldBuffers = 0;
    // Only audio counts: its emptiness starts the buffering, its fill ends it.
    set(0, 0);
    EXPECT_TRUE(source->isBuffering());
    set(2500000, 0);
    EXPECT_FALSE(source->isBuffering());
    EXPECT_EQ(player.takeStates(), (std::vector<std::pair<bool, int64_t>>{{true, 2}, {false, 3}}));
    // While its one packet is still queued the picture counts like video.
    set(0, 40000);
    EXPECT_EQ(player.takeStates(), (std::vector<std::pair<bool, int64_t>>{{true, 5}}));
    // Not live: being prepared changes nothing.
    source->notifyOnPrepared();
    EXPECT_FALSE(source->isIgnoreVideoForBuffering());
}

TEST_F(DataSourceLiveTest, MovingVideoWithNothingBufferedHoldsBuffering) {
    open((*dir / "live.flv").string());
    ASSERT_FALSE(video->isPictureTrack());
    set(0, 0);
    set(2500000, 0);
    EXPECT_TRUE(source->isBuffering());
    EXPECT_EQ(player.takeStates(), (std::vector<std::pair<bool, int64_t>>{{true, 6}}));
}

TEST_F(DataSourceLiveTest, PreparedLiveSourceWithAudioLeavesVideoOut) {
    struct Case {
        const char* option;
        bool ignored;
    };
    for (const Case c : {Case{"", true}, Case{"1", true}, Case{"0", false}}) {
        SCOPED_TRACE(std::string("option \"") + c.option + "\"");
        settings = std::make_shared<VeloraSettings>();
        if (*c.option != '\0') settings->set("rw.instance.enable_lb_ignore_video", c.option);
        made->clear();
        audio.reset();
        video.reset();
        openLive();
        EXPECT_FALSE(source->isIgnoreVideoForBuffering());
        source->notifyOnPrepared();
        EXPECT_EQ(source->isIgnoreVideoForBuffering(), c.ignored);
        // Video runs dry while audio holds 1.5 s.
        set(1500000, 0);
        EXPECT_EQ(source->isBuffering(), !c.ignored);
        const auto states = player.takeStates();
        if (c.ignored) {
            EXPECT_TRUE(states.empty());
        } else {
            EXPECT_EQ(states, (std::vector<std::pair<bool, int64_t>>{{true, 4}}));
        }
        source->stop();
        source.reset();
        server.reset();
    }
}

TEST_F(DataSourceLiveTest, StallRaisesThresholdsAndRecoveryBringsThemBack) {
    openLive();
    const LiveControlParam first = *source->liveControlParamSnapshot();
    // The start-up buffering kept the first thresholds.
    EXPECT_EQ(source->getLiveThresholdCounts().increases, 0);
    EXPECT_EQ(source->getCurrentMaxBufferTimeUs(), first.firstUs);
    player.playing = true;
    set(0, 0);
    ASSERT_TRUE(source->isBuffering());
    LiveControlParam expected = first;
    expected.increaseLiveBufferThreshold();
    const LiveControlParam raised = *source->liveControlParamSnapshot();
    EXPECT_EQ(raised.playUs, expected.playUs);
    EXPECT_EQ(raised.dropUs, expected.dropUs);
    EXPECT_EQ(source->getCurrentMaxBufferTimeUs(), expected.playUs);
    EXPECT_EQ(source->getLiveThresholdCounts().increases, 1);
    set(3000000, 3000000);
    ASSERT_FALSE(source->isBuffering());

    // Playing starts: a recovery step is due after the interval.
    source->notifyRealPlayState(true, false);
    EXPECT_TRUE(source->isLiveRecoverPending());
    EXPECT_FALSE(source->isLiveDecreasePending());
    // A pause drops it.
    source->notifyRealPlayState(false, false);
    EXPECT_FALSE(source->isLiveRecoverPending());

    // Buffered no more than the recovery threshold: nothing changes, the
    // chain goes on.
    set(500000, 500000);
    source->recoverLiveBufferThreshold();
    EXPECT_EQ(source->getLiveThresholdCounts().recovers, 0);
    EXPECT_EQ(source->liveControlParamSnapshot()->playUs, raised.playUs);
    EXPECT_TRUE(source->isLiveRecoverPending());
    source->notifyRealPlayState(false, false);

    // Enough buffered: one step each time until the first values are back.
    set(2000000, 2000000);
    int steps = 0;
    while (source->liveControlParamSnapshot()->canRecoverLiveBufferThreshold() && steps < 50) {
        expected.recoverLiveBufferThreshold();
        source->recoverLiveBufferThreshold();
        ++steps;
        EXPECT_EQ(source->liveControlParamSnapshot()->speedupUs, expected.speedupUs);
    }
    EXPECT_EQ(source->getLiveThresholdCounts().recovers, steps);
    ASSERT_GT(steps, 0);
    const LiveControlParam back = *source->liveControlParamSnapshot();
    EXPECT_EQ(back.playUs, first.playUs);
    EXPECT_EQ(back.speedupUs, first.speedupUs);
    EXPECT_EQ(back.dropUs, first.dropUs);
    // Nothing left to recover: the chain ends.
    source->notifyRealPlayState(false, false);
    source->recoverLiveBufferThreshold();
    EXPECT_FALSE(source->isLiveRecoverPending());
    EXPECT_EQ(committed("an_lbr_ic"), "1");
    EXPECT_EQ(committed("an_lbr_rc"), std::to_string(steps));
    EXPECT_EQ(committed("an_lbr_dc"), "");
}

TEST_F(DataSourceLiveTest, RecoveryStopsWhileBufferingOrPaused) {
    openLive();
    player.playing = true;
    set(0, 0);
    set(3000000, 3000000);
    const LiveControlParam raised = *source->liveControlParamSnapshot();
    ASSERT_TRUE(raised.canRecoverLiveBufferThreshold());
    // Paused: no step and no next one.
    player.playing = false;
    source->recoverLiveBufferThreshold();
    EXPECT_FALSE(source->isLiveRecoverPending());
    // Buffering: the same.
    player.playing = true;
    set(0, 0);
    ASSERT_TRUE(source->isBuffering());
    source->recoverLiveBufferThreshold();
    EXPECT_FALSE(source->isLiveRecoverPending());
    EXPECT_EQ(source->getLiveThresholdCounts().recovers, 0);
    // Only the second stall's raise, no recovery step.
    LiveControlParam twice = raised;
    twice.increaseLiveBufferThreshold();
    EXPECT_EQ(source->liveControlParamSnapshot()->playUs, twice.playUs);
}

TEST_F(DataSourceLiveTest, FirstPlayThatNeverRanLowLowersTheThresholds) {
    settings->set("rw.instance.enable_lb_dec_opt", "1");
    openLive();
    const LiveControlParam first = *source->liveControlParamSnapshot();
    ASSERT_TRUE(first.decOptEnabled);
    player.playing = true;
    // 1.5 s of the 2 s target: the lowest level so far.
    set(1500000, 1500000);
    // Not the player's first play: nothing is scheduled.
    source->notifyRealPlayState(true, false);
    EXPECT_FALSE(source->isLiveDecreasePending());
    EXPECT_FALSE(source->isLiveRecoverPending());
    source->notifyRealPlayState(true, true);
    EXPECT_TRUE(source->isLiveDecreasePending());
    source->decreaseLiveBufferThreshold();
    LiveControlParam expected = first;
    expected.decreaseLiveBufferThreshold();
    EXPECT_EQ(source->liveControlParamSnapshot()->playUs, expected.playUs);
    EXPECT_EQ(source->liveControlParamSnapshot()->dropUs, expected.dropUs);
    EXPECT_EQ(source->getLiveThresholdCounts().decreases, 1);

    // The buffer ran down to 0.3 s: the thresholds stay.
    set(300000, 300000);
    ASSERT_FALSE(source->isBuffering());
    source->decreaseLiveBufferThreshold();
    EXPECT_EQ(source->getLiveThresholdCounts().decreases, 1);
    EXPECT_EQ(source->liveControlParamSnapshot()->playUs, expected.playUs);

    // A stall drops the pending steps and raises the thresholds: from then
    // on no decrease is possible, and the chain ends at the minimum mark.
    set(0, 0);
    ASSERT_TRUE(source->isBuffering());
    EXPECT_FALSE(source->isLiveDecreasePending());
    source->decreaseLiveBufferThreshold();
    EXPECT_FALSE(source->isLiveDecreasePending());
    EXPECT_TRUE(source->getLiveThresholdCounts().hitMin);
    EXPECT_EQ(committed("an_lbr_dc"), "1");
    EXPECT_EQ(committed("an_lbr_h_min"), "1");
    EXPECT_EQ(committed("an_lbr_ic"), "1");
}

TEST_F(DataSourceLiveTest, CatchUpAndSpeedUpFiguresReachTheStatistics) {
    openLive();
    const LiveControlParam param = *source->liveControlParamSnapshot();
    player.playing = true;
    EXPECT_EQ(committed("an_su_c"), "");
    EXPECT_EQ(committed("an_lcf_c"), "");
    // Faster for 3 s, then back at the play threshold.
    set(param.speedupUs + 100000, param.speedupUs + 100000);
    ASSERT_TRUE(source->isSpeedingUp());
    clock->advanceUs(3000000);
    set(param.playUs, param.playUs);
    ASSERT_FALSE(source->isSpeedingUp());
    // Well past the drop interval, above the drop threshold: both tracks are
    // cut to the play threshold (no video packet left to align audio to).
    clock->advanceUs(param.dropIntervalUs + 1000000);
    set(param.dropUs + 400000, param.dropUs + 400000);
    ASSERT_EQ(source->getCatchUpCount(), 1);
    EXPECT_EQ(committed("an_su_c"), "1");
    EXPECT_EQ(committed("an_su_avg_dur"), "3000");
    EXPECT_EQ(committed("an_lcf_c"), "1");
    EXPECT_EQ(committed("an_lcf_avg_dur"), std::to_string((param.dropUs + 400000 - param.playUs) / 1000));
    // A pause ends a running speed-up at once.
    set(param.speedupUs + 100000, param.speedupUs + 100000);
    ASSERT_TRUE(source->isSpeedingUp());
    source->notifyRealPlayState(false, false);
    EXPECT_FALSE(source->isSpeedingUp());
    std::lock_guard guard(player.mutex);
    EXPECT_FLOAT_EQ(player.speeds.back(), 1.0f);
}

// The live start-up buffering while a player preload runs. Each case brings
// the source into one state and asks the take-over with a level: whether
// the check ends there, and whether it forced a drop.
TEST_F(DataSourceLiveTest, LiveTakeOverOfTheFirstBufferByState) {
    enum class Step { kNone, kEndFirstBuffer, kDropInPreload, kDropInPreloadNothingHeld, kStartPlayer };
    struct Case {
        const char* what;
        bool catchUp;
        bool preload;
        bool buffering;
        std::vector<Step> steps;
        int64_t level;
        bool endsCheck;
        bool forcedDrop;
    };
    const std::vector<Case> cases = {
        {"catch-up off", false, true, true, {}, 100, false, false},
        {"first buffer ended", true, true, true, {Step::kEndFirstBuffer}, 100, false, false},
        {"level below 100", true, true, true, {}, 99, false, false},
        {"not buffering", true, true, false, {}, 100, false, false},
        {"preload running, level 100", true, true, true, {}, 100, true, false},
        {"preload running, level above 100", true, true, true, {}, 150, true, false},
        {"preload running, drop done", true, true, true, {Step::kDropInPreload}, 100, true, false},
        {"no preload", true, false, true, {}, 100, false, false},
        {"preload over, no drop in it", true, true, true, {Step::kStartPlayer}, 100, false, false},
        {"preload over, drop left video nothing",
         true,
         true,
         true,
         {Step::kDropInPreloadNothingHeld, Step::kStartPlayer},
         100,
         false,
         false},
        {"preload over after a drop", true, true, true, {Step::kDropInPreload, Step::kStartPlayer}, 100, true, true},
        {"preload over after a drop, level 99",
         true,
         true,
         true,
         {Step::kDropInPreload, Step::kStartPlayer},
         99,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings = std::make_shared<VeloraSettings>();
        if (c.preload) settings->set("rw.instance.enable_player_preload", "1");
        made->clear();
        audio.reset();
        video.reset();
        openLiveUnchecked(c.catchUp);
        const int64_t first = source->getCurrentMaxBufferTimeUs();
        if (c.buffering) {
            set(0, 0);
            ASSERT_TRUE(source->isBuffering());
        }
        for (const Step step : c.steps) {
            switch (step) {
                case Step::kEndFirstBuffer:
                    source->notifyPlayerStart();
                    set(first, first);
                    ASSERT_TRUE(source->isFirstBufferEnd());
                    set(0, 0);
                    ASSERT_TRUE(source->isBuffering());
                    break;
                case Step::kDropInPreload:
                case Step::kDropInPreloadNothingHeld: {
                    const LiveControlParam param = *source->liveControlParamSnapshot();
                    video->heldBuffers = step == Step::kDropInPreload ? 3 : 0;
                    video->firstRawUs = 4000000;
                    set(param.dropUs + 500000, param.dropUs + 500000);
                    ASSERT_EQ(video->dropToMaxUs, param.playUs);
                    ASSERT_EQ(source->isCatchUpDoneInPreload(), step == Step::kDropInPreload);
                    video->dropToMaxUs = -1;
                    audio->dropToTimeUs = -1;
                    break;
                }
                case Step::kStartPlayer:
                    source->notifyPlayerStart();
                    break;
                case Step::kNone:
                    break;
            }
        }
        ASSERT_EQ(source->isBuffering(), c.buffering);
        player.takeStates();
        audio->bufferedUs = 3000000;
        video->bufferedUs = 3000000;
        EXPECT_EQ(source->liveTakeOverBufferingIfNeeded(c.level), c.endsCheck);
        const LiveControlParam param = source->liveControlParamSnapshot().value_or(LiveControlParam{});
        if (c.forcedDrop) {
            // Video down to the play threshold, audio cut to video's first
            // packet, both told to drop decoded output up to it.
            EXPECT_EQ(video->dropToMaxUs, param.playUs);
            EXPECT_EQ(audio->dropToTimeUs, 4000000);
            EXPECT_EQ(video->dropUntilUs, 4000000);
            EXPECT_EQ(audio->dropUntilUs, 4000000);
            EXPECT_FALSE(source->isCatchUpDoneInPreload());
            // Done once: the next ask leaves the check to end as usual.
            EXPECT_FALSE(source->liveTakeOverBufferingIfNeeded(c.level));
        } else {
            EXPECT_EQ(video->dropToMaxUs, -1);
            EXPECT_EQ(audio->dropToTimeUs, -1);
        }
        // The take-over itself never ends a buffering.
        EXPECT_EQ(source->isBuffering(), c.buffering);
        EXPECT_TRUE(player.takeStates().empty());
        source->stop();
        source.reset();
        server.reset();
    }
}

// The whole start-up of a preloaded live play through the buffering check:
// a full buffer keeps buffering while the preload runs, drops keep it near
// the live edge without touching decoding, and after the player starts one
// forced drop realigns the tracks before the buffering ends.
TEST_F(DataSourceLiveTest, PreloadedLiveStartUpHoldsBufferingAndRealignsOnce) {
    settings->set("rw.instance.enable_player_preload", "1");
    openLiveUnchecked();
    ASSERT_TRUE(source->isPlayerPreloading());
    const LiveControlParam param = *source->liveControlParamSnapshot();
    const int64_t first = source->getCurrentMaxBufferTimeUs();
    ASSERT_EQ(first, param.firstUs);
    set(0, 0);
    ASSERT_TRUE(source->isBuffering());
    EXPECT_EQ(player.takeStates(), (std::vector<std::pair<bool, int64_t>>{{true, 6}}));

    // Full, but the player has not started: still buffering.
    set(first, first);
    set(first + 100000, first + 100000);
    EXPECT_TRUE(source->isBuffering());
    EXPECT_FALSE(source->isFirstBufferEnd());

    // Past the drop threshold while preloading: dropped at once (no drop
    // interval), no decoded output told to drop yet.
    video->heldBuffers = 2;
    video->firstRawUs = 7000000;
    set(param.dropUs + 300000, param.dropUs + 300000);
    EXPECT_EQ(video->bufferedUs, param.playUs);
    EXPECT_EQ(audio->dropToTimeUs, 7000000);
    EXPECT_EQ(video->dropUntilUs, -2);
    EXPECT_TRUE(source->isCatchUpDoneInPreload());
    EXPECT_TRUE(source->isBuffering());
    EXPECT_EQ(source->getCatchUpCount(), 0);

    // The player starts: the next full check realigns and keeps buffering,
    // the one after ends it with the usual reason.
    clock->advanceUs(500000);
    source->notifyPlayerStart();
    audio->dropToTimeUs = -1;
    video->dropToMaxUs = -1;
    set(first, first);
    EXPECT_EQ(video->dropToMaxUs, param.playUs);
    EXPECT_EQ(audio->dropToTimeUs, 7000000);
    EXPECT_EQ(video->dropUntilUs, 7000000);
    EXPECT_EQ(audio->dropUntilUs, 7000000);
    EXPECT_TRUE(source->isBuffering());
    EXPECT_TRUE(player.takeStates().empty());
    set(first, first);
    EXPECT_FALSE(source->isBuffering());
    EXPECT_TRUE(source->isFirstBufferEnd());
    EXPECT_EQ(player.takeStates(), (std::vector<std::pair<bool, int64_t>>{{false, 5}}));
    // The forced drop happened while not playing.
    EXPECT_EQ(committed("an_lcf_fc"), "1");
}

// Without a player preload a full start-up buffer ends at once.
TEST_F(DataSourceLiveTest, LiveStartUpWithoutPreloadEndsWhenFull) {
    openLiveUnchecked();
    const int64_t first = source->getCurrentMaxBufferTimeUs();
    set(0, 0);
    player.takeStates();
    set(first, first);
    EXPECT_FALSE(source->isBuffering());
    EXPECT_EQ(player.takeStates(), (std::vector<std::pair<bool, int64_t>>{{false, 5}}));
}

TEST_F(DataSourceLiveTest, PlayerPreloadGrowsWithTheDownloadAndEndsAtStart) {
    settings->set("rw.instance.enable_player_preload", "1");
    settings->set("rw.instance.preload_size", "1000");
    open((*dir / "live.flv").string());
    ASSERT_TRUE(source->isPlayerPreloading());
    auto stream = source->getStreams()[0];
    auto observer = std::make_shared<PreloadObserver>();
    stream->setMediaDataSourceObserver(observer);
    ASSERT_EQ(stream->getConfigPreloadSize(), 1000);
    // Before prepared: a download that read its preload size preloads twice
    // as much; one that did not keeps its size.
    observer->readBytes = 1500;
    source->notifyDataSourceMsg(1013, 0, 0, std::string());
    EXPECT_EQ(stream->getConfigPreloadSize(), 2000);
    source->notifyDataSourceMsg(1013, 0, 0, std::string());
    EXPECT_EQ(stream->getConfigPreloadSize(), 2000);
    observer->takeMessages();
    // Prepared: the input hears that the preload completed; the size stays.
    source->notifyOnPrepared();
    observer->readBytes = 5000;
    source->notifyDataSourceMsg(1013, 0, 0, std::string());
    EXPECT_EQ(stream->getConfigPreloadSize(), 2000);
    EXPECT_EQ(observer->takeMessages(), (std::vector<int>{r2::kMediaPlayMessagePreloadCompleted}));
    // The player starts 700 ms after init: the preload ends and lasted that long.
    clock->advanceUs(700000);
    source->notifyPlayerStart();
    EXPECT_FALSE(source->isPlayerPreloading());
    EXPECT_EQ(source->getPreloadDurationUs(), 700000);
    EXPECT_EQ(stream->getConfigPreloadSize(), 0);
    EXPECT_EQ(observer->takeMessages(), (std::vector<int>{r2::kMediaPlayMessagePlayerStart}));
    // Nothing left to preload: a late report changes nothing.
    source->notifyDataSourceMsg(1013, 0, 0, std::string());
    EXPECT_TRUE(observer->takeMessages().empty());
}

TEST_F(DataSourceLiveTest, PlayerPreloadNeedsExactlyOne) {
    settings->set("rw.instance.enable_player_preload", "true");
    open((*dir / "live.flv").string());
    EXPECT_FALSE(source->isPlayerPreloading());
}

}  // namespace
}  // namespace velora
