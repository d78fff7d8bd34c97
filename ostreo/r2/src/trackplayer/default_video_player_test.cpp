/*
 * Drives DefaultVideoPlayer on a hand-advanced clock and checks which frames reach the consumer,
 * when they do and what the observer hears. A scripted track takes the decoder's place: the tests
 * push buffers and markers into it and call the player's check point themselves. The track's
 * metadata is filled in before the player is built; then come init, playback calls and clock
 * steps. Player work runs on other threads, so its results are read after a wait or a settle. Real
 * pictures come from ffmpeg, whose own hashes are the reference.
 */
#include "ostreo/r2/src/trackplayer/default_video_player.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "ostreo/r2/src/trackplayer/default_audio_player.h"
#include "ostreo/r2/src/consumer/external_video_renderer_consumer.h"
#include "ostreo/r2/src/consumer/media_player.h"
#include "ostreo/r2/src/trackplayer/testing/track_player_test_support.h"
#include "ostreo/r2/src/consumer/testing/video_consumer_test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace velora {
namespace {

using trackkit::CpuVideoConsumer;
using trackkit::FakeTimeWorld;
using trackkit::RecordingObserver;
using trackkit::ScriptedTrack;

// One frame at the 25 frames per second the clips are made with: 1000000 / 25 = 40000 us. Pictures
// built by hand use the same spacing.
constexpr int64_t kFrameUs = 40000;

// Returns what the command writes to standard output, or an empty string if no pipe can be opened.
// The exit status is dropped, so a failing ffmpeg shows up as a clip with too few frames or
// hashes.
std::string videoTestRun(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::string();
    std::string out;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) out += line;
    ::pclose(pipe);
    return out;
}

// A few testsrc frames made by ffmpeg, decoded with libavcodec, and the
// per-frame MD5 that ffmpeg itself reports for the same file.
struct TestSourceClip {
    // Frame i pairs with md5[i], since both follow the file's output order. A failed step can
    // leave a list short or empty, so assert the sizes before comparing.
    std::vector<turbo::refcount_ptr<MediaBuffer>> frames;
    std::vector<std::string> md5;
};

// Works on one temporary file: encode it, let ffmpeg hash its decoded frames, then decode it here.
// Both readers see the same file, so equal hashes later show that the player kept the pictures and
// their order.
TestSourceClip makeTestSourceClip(int frameCount) {
    TestSourceClip clip;
    const std::string path =
        (std::filesystem::temp_directory_path() / ("testsrc_" + std::to_string(::getpid()) + ".mkv")).string();
    videoTestRun("ffmpeg -v error -y -f lavfi -i testsrc=size=32x24:rate=25 -frames:v " + std::to_string(frameCount) +
                 " -c:v ffv1 -pix_fmt yuv420p '" + path + "'");
    std::string report = videoTestRun("ffmpeg -v error -i '" + path + "' -f framemd5 -");
    size_t start = 0;
    while (start < report.size()) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        std::string line = report.substr(start, end - start);
        // The hash is the last field, after the last space. Without a space rfind gives npos, npos
        // + 1 wraps to 0 and the whole line is kept.
        if (!line.empty() && line[0] != '#') clip.md5.push_back(line.substr(line.rfind(' ') + 1));
        start = end + 1;
    }
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return clip;
    avformat_find_stream_info(format, nullptr);
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVStream* stream = format->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, stream->codecpar);
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Takes out every frame that is ready. It runs after each packet because a decoder can refuse
    // further input while finished frames wait to be read.
    auto drain = [&] {
        while (avcodec_receive_frame(decoder, frame) == 0) {
            // Converts from the stream's time base to microseconds: a timestamp of 40 in a 1/1000
            // base becomes 40 * 1000000 / 1000 = 40000.
            const int64_t timeUs = av_rescale_q(frame->best_effort_timestamp, stream->time_base, AV_TIME_BASE_Q);
            // The frame object is reused for the next picture, so the buffer gets a clone with its
            // own reference to the data; the unref below drops only the loop's reference.
            clip.frames.emplace_back(new FFmpegVideoBuffer(av_frame_clone(frame), timeUs, kFrameUs));
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index) avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        drain();
    }
    // A null packet marks the end of input and makes the decoder give up the frames it still
    // holds. Without it and the second drain the last pictures could be missing.
    avcodec_send_packet(decoder, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    std::filesystem::remove(path);
    return clip;
}

// A media clock the test computes from what the track handed out last.
class FunctionTimeSource : public TimeSource {
public:
    explicit FunctionTimeSource(std::function<int64_t()> read) : _read(std::move(read)) {}
    int64_t getTimeSourceUs() const override { return _read(); }
    bool isMediaTimeSource() const override { return true; }

private:
    std::function<int64_t()> _read;
};

class VideoPlayerFixture : public ::testing::Test {
protected:
    // Puts the system time well above 0, because updateLastPlayedTimeUs and isPlayedTimeUsValid in
    // the base player don't accept an anchor at system time 0.
    void SetUp() override { world.clock->advanceUs(100000000); }

    // The metadata goes into the track first because the player's base constructor reads it from
    // there. Tests with several cases stop and reset the old player before calling this again.
    void makePlayer(bool immediate) {
        track->getMetaData().setInt64(MediaMetaData::KEY_FRAME_DURATION_US, frameDurationUs);
        track->getMetaData().setInt64(MediaMetaData::KEY_DURATION_US, 10000000);
        consumer = new CpuVideoConsumer(world.context(), immediate);
        consumerRef = turbo::refcount_ptr<VideoConsumer>(consumer);
        player = std::make_unique<DefaultVideoPlayer>(track, consumerRef, world.context());
        player->setObserver(&observer);
        consumer->setMasterClock([this](int64_t t) { return player->getMasterTimeUs(t); });
    }

    void TearDown() override {
        if (player) player->stop();
    }

    // Members are destroyed from last to first: the player goes before the consumer, observer and
    // track it uses, and the clock world goes last. Keep that order when adding members.
    FakeTimeWorld world;
    int64_t frameDurationUs = kFrameUs;
    std::shared_ptr<ScriptedTrack> track = std::make_shared<ScriptedTrack>();
    RecordingObserver observer;
    CpuVideoConsumer* consumer = nullptr;
    turbo::refcount_ptr<VideoConsumer> consumerRef;
    std::unique_ptr<DefaultVideoPlayer> player;
};

TEST_F(VideoPlayerFixture, PresentsDecodedFramesInOrderOnTimeAgainstTheWallClock) {
    TestSourceClip clip = makeTestSourceClip(12);
    ASSERT_EQ(clip.frames.size(), 12u);
    ASSERT_EQ(clip.md5.size(), 12u);
    for (auto& frame : clip.frames) track->push(frame);
    track->pushMarker(MediaBuffer::FLAG_END_OF_STREAM, 0);
    makePlayer(false);
    ASSERT_EQ(player->init(), 0);
    EXPECT_EQ(track->_videoCheckPoint.load(), static_cast<MediaTrack::VideoCheckPoint*>(player.get()));
    // The first decoded frame is shown at once, before play.
    track->_videoCheckPoint.load()->onFirstVideoBufferDecoded();
    ASSERT_TRUE(consumer->waitForFrames(1));
    world.settle();
    ASSERT_EQ(consumer->frames().size(), 1u);
    EXPECT_TRUE(consumer->frames()[0].preRender);

    const int64_t playStartUs = world.clock->nowUs();
    ASSERT_TRUE(player->play());
    world.settle();
    // 12 * 40000 = 480000 us in 96 steps of 5 ms. Frame 11 is due at 440000, which leaves one more
    // frame time for reaching the end marker.
    world.advance(12 * kFrameUs, 5000);
    ASSERT_TRUE(observer.waitFor("eos"));
    std::vector<trackkit::RenderedFrame> frames = consumer->frames();
    // Frame 0 is shown twice, once as the pre-render and once played, so 12 decoded frames give 13
    // entries and played frame i sits at i + 1.
    ASSERT_EQ(frames.size(), 13u);
    for (size_t i = 0; i < 12; ++i) {
        const trackkit::RenderedFrame& shown = frames[i + 1];
        SCOPED_TRACE(i);
        EXPECT_FALSE(shown.preRender);
        EXPECT_EQ(shown.frameTimeUs, static_cast<int64_t>(i) * kFrameUs);
        EXPECT_EQ(shown.md5, clip.md5[i]);
        EXPECT_EQ(shown.width, 32u);
        // Due at its time on the wall clock from play, within two 5 ms steps
        // (a hand-over between loopers may see a step late).
        EXPECT_GE(shown.atUs - playStartUs, shown.frameTimeUs);
        EXPECT_LE(shown.atUs - playStartUs, shown.frameTimeUs + 10000);
    }
    EXPECT_EQ(frames[0].md5, clip.md5[0]);
    EXPECT_EQ(observer.count("firstPlay"), 1u);
    EXPECT_FALSE(player->isPlaying());
    int64_t position = 0;
    ASSERT_TRUE(player->getMetaData().getInt64(MediaMetaData::KEY_LAST_PRESENTED_TIME_US, position));
    // At the end the position becomes the stream duration set in makePlayer, 10000000, although
    // the last frame began at 440000.
    EXPECT_EQ(position, 10000000);
}

TEST_F(VideoPlayerFixture, FollowsTheAudioClockWhenThereIsAudio) {
    TestSourceClip clip = makeTestSourceClip(8);
    ASSERT_EQ(clip.frames.size(), 8u);
    for (auto& frame : clip.frames) track->push(frame);
    auto audioTrack = std::make_shared<ScriptedTrack>();
    // 40 buffers of 20 ms make 800 ms of sound, which outlasts the 8 * 40 = 320 ms of video.
    for (int i = 0; i < 40; ++i) audioTrack->push(trackkit::makeTestAudio(i * 20000, 20000));
    auto* sink = new trackkit::PacedNullAudioSink(world.context(), 0);
    auto* audio = new DefaultAudioPlayer(audioTrack, turbo::refcount_ptr<AudioConsumer>(sink), world.context());
    turbo::refcount_ptr<TimeSource> audioClock(audio);
    observer._hasAudio.store(true);
    audio->setObserver(&observer);
    makePlayer(false);
    player->setTimeSource(audioClock);
    ASSERT_EQ(audio->init(), 0);
    ASSERT_EQ(player->init(), 0);
    ASSERT_TRUE(player->start());
    // Sound first: the audio clock starts at media time 0.
    ASSERT_TRUE(audio->play());
    world.settle();
    ASSERT_TRUE(player->play());
    world.settle();
    world.advance(8 * kFrameUs, 5000);
    ASSERT_TRUE(consumer->waitForFrames(8));
    std::vector<trackkit::RenderedFrame> frames = consumer->frames();
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].frameTimeUs, static_cast<int64_t>(i) * kFrameUs);
        EXPECT_EQ(frames[i].md5, clip.md5[i]);
        // Shown when the audio clock reached the frame, within two steps.
        EXPECT_GE(frames[i].masterUs, frames[i].frameTimeUs);
        EXPECT_LE(frames[i].masterUs, frames[i].frameTimeUs + 10000);
    }
    // The video player takes its time from the audio player, so it is stopped and destroyed first.
    player->stop();
    player.reset();
    audio->stop();
}

TEST_F(VideoPlayerFixture, ReadingStrategyLevelFollowsLateness) {
    struct Case {
        const char* name;
        int frames;
        std::function<int64_t(int64_t)> lateness;  // by frame index
        std::vector<int32_t> levels;
    };
    // Lateness is clock time minus frame time, in microseconds. 21 late frames in a row are enough
    // for one step, so 42 take the level to 2, and the 22 on-time frames after them bring it back
    // to 0. In the last case the frame at index 15 splits the 30 frames into late runs of 15 and
    // 14, and neither changes the level.
    const Case cases[] = {
        {"up twice then down twice", 64, [](int64_t i) { return i < 42 ? 60000 : 0; }, {1, 2, 1, 0}},
        {"late frames lower level 2 too", 74, [](int64_t) { return 60000; }, {1, 2, 1, 2}},
        {"exactly 50 ms is on time", 21, [](int64_t) { return 50000; }, {}},
        {"50.001 ms is late", 21, [](int64_t) { return 50001; }, {1}},
        {"a late run broken by one on-time frame", 30, [](int64_t i) { return i == 15 ? 0 : 60000; }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        track = std::make_shared<ScriptedTrack>();
        for (int i = 0; i < c.frames; ++i) track->push(trackkit::makeTestPicture(i * kFrameUs, kFrameUs));
        // With immediate set, the consumer takes the frames although this loop never advances the
        // fake clock.
        makePlayer(true);
        auto scripted = track;
        auto lateness = c.lateness;
        // The clock reads the time of the frame last read plus the wanted lateness. For index 3
        // and 60000: t = 120000, t / 40000 gives index 3 back, and the clock reads 180000.
        player->setTimeSource(turbo::refcount_ptr<TimeSource>(new FunctionTimeSource([scripted, lateness] {
            const int64_t t = scripted->lastReadTimeUs();
            return t + lateness(t / kFrameUs);
        })));
        ASSERT_EQ(player->init(), 0);
        ASSERT_TRUE(player->start());
        ASSERT_TRUE(player->play());
        ASSERT_TRUE(consumer->waitForFrames(static_cast<size_t>(c.frames)));
        world.settle();
        EXPECT_EQ(track->levelHistory(), c.levels);
        EXPECT_EQ(track->_strategyChanges.load(), static_cast<int>(c.levels.size()));
        player->stop();
        player.reset();
    }
}

TEST_F(VideoPlayerFixture, LongLastFrameIsHeldBeforeTheEnd) {
    struct Case {
        // Goes into the track's metadata. The picture itself lasts 3000000 us in both cases, so
        // this value alone decides whether the end is held back.
        int64_t frameDurationUs;
        int holdSteps;  // 16.6 ms steps before the end is reported
    };
    // Step 181 is the first past the picture's 3000000 us: 180 * 16600 = 2988000 and 181 * 16600 =
    // 3004600. With 40000 the end comes with no clock step at all.
    for (const Case& c : {Case{2000000, 181}, Case{40000, 0}}) {
        SCOPED_TRACE(c.frameDurationUs);
        track = std::make_shared<ScriptedTrack>();
        observer.clear();
        frameDurationUs = c.frameDurationUs;
        track->push(trackkit::makeTestPicture(0, 3000000));
        track->pushMarker(MediaBuffer::FLAG_END_OF_STREAM, 0);
        makePlayer(true);
        ASSERT_EQ(player->init(), 0);
        ASSERT_TRUE(player->start());
        ASSERT_TRUE(player->play());
        ASSERT_TRUE(consumer->waitForFrames(1));
        world.settle();
        // Never before the hold has run out; a step the loopers had not yet
        // seen may delay it by a step or two.
        for (int step = 0; step + 1 < c.holdSteps; ++step) {
            ASSERT_EQ(observer.count("eos"), 0u) << step;
            world.advance(16600, 16600);
        }
        if (c.holdSteps > 0) {
            EXPECT_EQ(observer.count("eos"), 0u);
        }
        for (int extra = 0; c.holdSteps > 0 && extra < 6 && observer.count("eos") == 0; ++extra) {
            world.advance(16600, 16600);
            turbo::testkit::waitUntil([&] { return observer.count("eos") > 0; }, std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(observer.waitFor("eos"));
        EXPECT_EQ(observer.count("eos"), 1u);
        player->stop();
        player.reset();
    }
}

TEST_F(VideoPlayerFixture, SeekReportsPreRenderThenSeekOver) {
    makePlayer(false);
    ASSERT_EQ(player->init(), 0);
    ASSERT_TRUE(player->start());
    EXPECT_TRUE(player->seekTo(1000000, true));
    // Seek states as they appear here: 1 after seekTo, 2 once the target frame is pre-rendered, 3
    // after the seek is over.
    EXPECT_EQ(player->getSeekState(), 1);
    EXPECT_EQ(track->_seekTarget.load(), 1000000);
    track->pushMarker(MediaBuffer::FLAG_SEEK, 1000000);
    track->push(trackkit::makeTestPicture(1000000, kFrameUs));
    track->push(trackkit::makeTestPicture(1040000, kFrameUs));
    track->_videoCheckPoint.load()->onFirstVideoBufferDecodedAfterSeek();
    ASSERT_TRUE(observer.waitFor("seekPreRender"));
    world.settle();
    EXPECT_EQ(player->getSeekState(), 2);
    int64_t position = 0;
    ASSERT_TRUE(player->getMetaData().getInt64(MediaMetaData::KEY_LAST_PRESENTED_TIME_US, position));
    EXPECT_EQ(position, 1000000);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(observer.waitFor("seekOver"));
    world.advance(2 * kFrameUs, 5000);
    EXPECT_EQ(player->getSeekState(), 3);
    EXPECT_EQ(observer.events(),
              (std::vector<std::string>{"seekStarted 1000000", "seekPreRender", "seekOver", "firstPlay"}));
    std::vector<trackkit::RenderedFrame> frames = consumer->frames();
    ASSERT_GE(frames.size(), 2u);
    // The pre-rendered frame is played for real, unmarked.
    EXPECT_TRUE(frames[0].preRender);
    EXPECT_FALSE(frames[1].preRender);
    EXPECT_EQ(frames[1].frameTimeUs, 1000000);
}

// The last shown frame is handed to the consumer again when asked; with
// nothing shown yet there is nothing to hand.
TEST_F(VideoPlayerFixture, LastFrameIsShownAgainOnRequest) {
    TestSourceClip clip = makeTestSourceClip(2);
    for (auto& frame : clip.frames) track->push(frame);
    makePlayer(false);
    ASSERT_EQ(player->init(), 0);
    player->showLastFrame();
    world.settle();
    EXPECT_TRUE(consumer->frames().empty());
    track->_videoCheckPoint.load()->onFirstVideoBufferDecoded();
    ASSERT_TRUE(consumer->waitForFrames(1));
    world.settle();
    player->showLastFrame();
    ASSERT_TRUE(consumer->waitForFrames(2));
    world.settle();
    const std::vector<trackkit::RenderedFrame> frames = consumer->frames();
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& shown : frames) {
        // Two different frames are queued, so finding frame 0's hash and time in both entries
        // proves a repeat and not the next frame.
        EXPECT_EQ(shown.md5, clip.md5[0]);
        EXPECT_EQ(shown.frameTimeUs, 0);
    }
}

TEST_F(VideoPlayerFixture, ControlAndCheckPointCalls) {
    makePlayer(true);
    ASSERT_EQ(player->init(), 0);
    ASSERT_TRUE(player->start());
    auto* checkPoint = track->_videoCheckPoint.load();
    // Lags come in as microseconds and go out as whole milliseconds: 1999 becomes the one "drop 1"
    // expected at the end, and the lag of 0 leaves no event.
    checkPoint->onDroppedFrames(5, 0);
    checkPoint->onDroppedFrames(5, 1999);
    EXPECT_EQ(checkPoint->getCurrentPlayingTimeUs(123), -1);
    // pause fails before the first play and play fails while already playing. A second pause
    // succeeds without reaching the track, whose pause count stays at 1.
    EXPECT_FALSE(player->pause());
    EXPECT_TRUE(player->play());
    EXPECT_FALSE(player->play());
    EXPECT_TRUE(player->pause());
    EXPECT_TRUE(player->pause());
    EXPECT_EQ(track->_pauses.load(), 1);
    EXPECT_EQ(checkPoint->getCurrentPlayingTimeUs(123), -1);
    track->getMetaData().setInt32(MediaMetaData::KEY_DISPLAY_WIDTH, 64);
    track->getMetaData().setInt32(MediaMetaData::KEY_DISPLAY_HEIGHT, 48);
    checkPoint->onVideoSizeChanged(64, 48);
    int32_t width = 0;
    EXPECT_TRUE(consumer->_metaData.getInt32(MediaMetaData::KEY_DISPLAY_WIDTH, width));
    EXPECT_EQ(width, 64);
    // A display size that was known and changes is reported as a change.
    track->getMetaData().setInt32(MediaMetaData::KEY_DISPLAY_WIDTH, 80);
    // True because the width went from 64 to 80; the repeat finds nothing new and returns false.
    // Neither call adds a size event for the observer.
    EXPECT_TRUE(player->updateVideoConsumerMetaData(track->getMetaData()));
    EXPECT_FALSE(player->updateVideoConsumerMetaData(track->getMetaData()));
    EXPECT_EQ(observer.events(), (std::vector<std::string>{"drop 1", "size 64x48"}));
}

// The player core as the application-renderer consumer sees it: its master
// clock is the video player's.
class VideoMasterPlayer : public MediaPlayer {
public:
    void notifyFirstRender(int64_t) override { log.add("firstRender"); }
    void notifyFirstPreRender(int64_t) override { log.add("firstPreRender"); }
    void firstRenderAfterSurfaceChanged() override {}
    int64_t getMasterTimeUs() override {
        // Loaded once into a local, so the check and the call use the same pointer even if the
        // test clears it in between. -1 means there is no player to ask.
        DefaultVideoPlayer* player = video.load();
        return player != nullptr ? player->getMasterTimeUs(-1) : -1;
    }
    std::atomic<DefaultVideoPlayer*> video{nullptr};
    consumer_doubles::EventLog log;
};

// The whole video path: player, threaded consumer with its synchroniser, and
// the application's renderer behind the external-renderer interface.
TEST_F(VideoPlayerFixture, FramesReachTheApplicationRendererThroughTheExternalConsumer) {
    track->getMetaData().setInt32(MediaMetaData::KEY_CODED_WIDTH, 32);
    track->getMetaData().setInt32(MediaMetaData::KEY_CODED_HEIGHT, 24);
    track->getMetaData().setInt32(MediaMetaData::KEY_PIXEL_FORMAT, AV_PIX_FMT_YUV420P);
    track->getMetaData().setInt64(MediaMetaData::KEY_FRAME_DURATION_US, kFrameUs);
    for (int i = 0; i < 4; ++i) track->push(trackkit::makeTestPicture(i * kFrameUs, kFrameUs));
    track->pushMarker(MediaBuffer::FLAG_END_OF_STREAM, 0);
    auto renderer = std::make_shared<consumer_doubles::RecordingRenderer>(_videoformat_t{0, 0, -1});
    auto* external = new ExternalVideoRendererConsumer(renderer, world.clock);
    external->setGLContext(std::make_shared<consumer_doubles::CpuDrawingContext>(AV_PIX_FMT_BGRA));
    turbo::refcount_ptr<VideoConsumer> externalRef(external);
    VideoMasterPlayer core;
    external->setMediaPlayer(&core);
    {
        DefaultVideoPlayer video(track, externalRef, world.context());
        core.video.store(&video);
        video.setObserver(&observer);
        ASSERT_EQ(video.init(), 0);
        ASSERT_TRUE(video.start());
        // The first decoded frame restarts nothing that runs (the renderer
        // hears start again) and is drawn ahead of play.
        track->_videoCheckPoint.load()->onFirstVideoBufferDecoded();
        ASSERT_TRUE(renderer->log.waitForCount(5));
        // The consumer is done with the marked frame before play takes it back.
        ASSERT_TRUE(turbo::testkit::waitUntil([&] { return static_cast<bool>(external->lastBuffer()); }));
        ASSERT_TRUE(video.play());
        // Frame 0 is due at once, but the renderer has it from the pre-render
        // already; frame 40 ms waits for the clock.
        ASSERT_TRUE(renderer->log.waitForCount(6));
        // The wait for the next frame must be in place before the clock moves, or the exact step
        // below would prove nothing about when the frame is released.
        ASSERT_TRUE(world.clock->waitForPending(1));
        EXPECT_EQ(renderer->log.events(), (std::vector<std::string>{"init 32x24/0", "start", "start", "preRender 0",
                                                                    "render 0", "preRender 40000"}));
        // 39999 us is 1 us short of the frame at 40000, so the count stays at 6; the next
        // microsecond releases it as event 7.
        world.clock->advanceUs(kFrameUs - 1);
        ASSERT_TRUE(world.clock->waitForPending(1));
        EXPECT_EQ(renderer->log.size(), 6u);
        world.clock->advanceUs(1);
        ASSERT_TRUE(renderer->log.waitForCount(7));
        EXPECT_EQ(renderer->log.events()[6], "render 40000");
        for (int i = 0; i < 4; ++i) {
            world.clock->advanceUs(kFrameUs);
            world.clock->waitForPending(1);
        }
        ASSERT_TRUE(observer.waitFor("eos"));
        std::vector<std::string> events = renderer->log.events();
        ASSERT_GE(events.size(), 11u);
        EXPECT_EQ(std::vector<std::string>(events.begin() + 7, events.begin() + 11),
                  (std::vector<std::string>{"preRender 80000", "render 80000", "preRender 120000", "render 120000"}));
        EXPECT_EQ(core.log.events(), (std::vector<std::string>{"firstPreRender", "firstRender"}));
        video.stop();
        // The consumer outlives this block and may still ask core for the time, so the pointer is
        // cleared before video is destroyed.
        core.video.store(nullptr);
    }
    EXPECT_EQ(renderer->log.events().back(), "stop");
}

}  // namespace
}  // namespace velora
