#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ostreo/r2/src/trackplayer/default_audio_player.h"
#include "ostreo/r2/src/trackplayer/default_subtitle_player.h"
#include "ostreo/r2/src/trackplayer/default_video_player.h"
#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/trackplayer/testing/track_player_test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace velora {
namespace {

using trackkit::RecordingObserver;
using trackkit::ScriptedTrack;

// The sink's render thread moves the clock while the player core controls
// the player and another player reads the clock.
TEST(TrackPlayerConcurrencyTest, AudioClockUnderPullControlAndReaders) {
    TrackPlayerContext context = TrackPlayerContext::defaults();
    auto track = std::make_shared<ScriptedTrack>();
    for (int i = 0; i < 80; ++i) track->push(trackkit::makeTestAudio(i * 5000, 5000));
    track->pushMarker(MediaBuffer::FLAG_END_OF_STREAM, 0);
    auto* sink = new trackkit::PacedNullAudioSink(context, 20000);
    auto* audio = new DefaultAudioPlayer(track, turbo::refcount_ptr<AudioConsumer>(sink), context);
    turbo::refcount_ptr<TimeSource> clock(audio);
    RecordingObserver observer;
    observer._hasAudio.store(true);
    audio->setObserver(&observer);
    ASSERT_EQ(audio->init(), 0);
    ASSERT_TRUE(audio->start());
    ASSERT_TRUE(audio->play());

    std::atomic<bool> done{false};
    std::thread reader([&] {
        int64_t last = 0;
        while (!done.load()) {
            last = std::max(last, clock->getTimeSourceUs());
            (void)clock->isPlayedTimeUsValid();
            (void)audio->getMaxNoDataCount();
        }
    });
    for (int i = 0; i < 20; ++i) {
        audio->setTargetTimeUs(i * 20000);
        audio->setVolume(0.5f, 0.5f);
        if (i % 5 == 0) {
            audio->pause();
            audio->play();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    audio->seekTo(100000, false);
    EXPECT_TRUE(observer.waitFor("eos"));
    done.store(true);
    reader.join();
    audio->stop();
    EXPECT_GT(sink->played().size(), 0u);
}

// Frames flow between the player's looper and the consumer's render thread
// while the core pauses, plays and seeks and the decode thread calls back.
TEST(TrackPlayerConcurrencyTest, VideoFramesFlowUnderControlAndCheckPointCalls) {
    TrackPlayerContext context = TrackPlayerContext::defaults();
    auto track = std::make_shared<ScriptedTrack>();
    track->getMetaData().setInt64(MediaMetaData::KEY_FRAME_DURATION_US, 1000);
    for (int i = 0; i < 200; ++i) track->push(trackkit::makeTestPicture(i * 1000, 1000));
    track->pushMarker(MediaBuffer::FLAG_END_OF_STREAM, 0);
    auto* consumer = new trackkit::CpuVideoConsumer(context, true);
    turbo::refcount_ptr<VideoConsumer> consumerRef(consumer);
    RecordingObserver observer;
    {
        DefaultVideoPlayer player(track, consumerRef, context);
        player.setObserver(&observer);
        ASSERT_EQ(player.init(), 0);
        ASSERT_TRUE(player.start());
        ASSERT_TRUE(player.play());
        std::atomic<bool> done{false};
        std::thread decoder([&] {
            auto* checkPoint = track->_videoCheckPoint.load();
            while (!done.load()) {
                (void)checkPoint->getCurrentPlayingTimeUs(0);
                checkPoint->onDroppedFrames(1, 2000);
            }
        });
        for (int i = 0; i < 10; ++i) {
            player.pause();
            player.play();
            (void)player.getTimeSourceUs();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(observer.waitFor("eos"));
        done.store(true);
        decoder.join();
        player.stop();
    }
    EXPECT_GE(consumer->frames().size(), 200u);
}

// The subtitle looper presents while the core changes offset, state and
// clock, and a render thread queries the bitmap source.
TEST(TrackPlayerConcurrencyTest, SubtitlesUnderOffsetStateAndSpanQueries) {
    TrackPlayerContext context = TrackPlayerContext::defaults();
    const std::string id = "subtitle-concurrency";
    auto action = std::make_shared<trackkit::RecordingSubtitleAction>();
    r2::VeloraActionManager::getInstance().setAction(id, d2::VeloraActionTypeDefinitions::NOTIFY_SUBTITLE, action);
    auto track = std::make_shared<ScriptedTrack>();
    track->getMetaData().setInt32(MediaMetaData::KEY_SUBTITLE_KIND, 2);
    const int64_t base = turbo::monotonicNowUs();
    for (int i = 0; i < 40; ++i) {
        AVSubtitle subtitle{};
        auto* buffer = new SubtitleBuffer(&subtitle, 0);
        buffer->_startTimeUs = base + i * 2000;
        buffer->_endTimeUs = base + i * 2000 + 1500;
        track->push(turbo::refcount_ptr<MediaBuffer>(buffer));
    }
    track->pushMarker(MediaBuffer::FLAG_END_OF_STREAM, 0);
    RecordingObserver observer;
    DefaultSubtitlePlayer player(id, context);
    player.setObserver(&observer);
    player.setTimeSource(turbo::refcount_ptr<TimeSource>(new SystemTimeSource()));
    player.setTrack(track);
    std::shared_ptr<SubtitleBufferSource> source = player.getSubtitleBufferSource();
    ASSERT_TRUE(source);
    ASSERT_TRUE(player.start());
    ASSERT_TRUE(player.play());
    std::atomic<bool> done{false};
    std::thread renderer([&] {
        while (!done.load()) {
            const int64_t now = turbo::monotonicNowUs();
            (void)source->getSubtitleBufferForTimeSpan(now, now + 1000);
        }
    });
    for (int i = 0; i < 10; ++i) {
        player.setTimeOffsetUs(i % 2 == 0 ? 0 : 500);
        player.pause();
        player.play();
        player.resetTimeSourceValues(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    player.setTimeOffsetUs(0);
    EXPECT_TRUE(observer.waitFor("eos"));
    done.store(true);
    renderer.join();
    player.stop();
    r2::VeloraActionManager::getInstance().clearActions(id);
}

}  // namespace
}  // namespace velora
