/*
 * Drives the player with a scripted track, a recording observer and fake outputs. Most tests pull
 * getMediaBuffer themselves in place of the render thread; two let a paced sink pull as fake time
 * advances. Because the clock moves by hand, latencies, no-data runs and the media clock are
 * checked to the microsecond. The consumer error is the exception: it travels through the default
 * looper and has to be waited for.
 */
#include "ostreo/r2/src/trackplayer/default_audio_player.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <vector>
#include <fstream>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/trackplayer/testing/track_player_test_support.h"

namespace velora {
namespace {

using trackkit::FakeTimeWorld;
using trackkit::PacedNullAudioSink;
using trackkit::RecordingObserver;
using trackkit::ScriptedTrack;

// At 48 kHz this is 960 frames, the figure the WAV test counts with. It also equals
// kSilencePieceUs.
constexpr int64_t kAudioBufferUs = 20000;

// Counts the control calls an audio output receives.
class CountingAudioConsumer : public AudioConsumer {
public:
    // Takes the source format as the target, so the format the observer prefers reaches the track,
    // and nextBuffer finds the sample rate it needs to make silence.
    int32_t init() override {
        _targetFormat = _sourceFormat;
        return AudioConsumer::init();
    }
    // Counts the attempt even when startResult makes it fail, and never calls the base class, so
    // no pull comes from this output by itself.
    bool start() override {
        starts.fetch_add(1);
        return startResult;
    }
    // The player's stop passes true and its pause false, which keeps the two counts apart.
    void stop(bool isFinal) override { (isFinal ? finalStops : pauses).fetch_add(1); }
    void flushBuffers() override { flushes.fetch_add(1); }
    std::atomic<int> starts{0};
    std::atomic<int> finalStops{0};
    std::atomic<int> pauses{0};
    std::atomic<int> flushes{0};
    bool startResult = true;
};

class AudioPlayerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // A monotonic clock far from 0, as on a running machine.
        world.clock->advanceUs(100000000);
        // Lets the observer answer with preferred audio parameters; without them init fails, as
        // InitFailsWithoutUsableFormats shows.
        observer._hasAudio.store(true);
    }

    // The observer is set before init, which asks it for the output format. The player keeps a
    // plain pointer to it; being local to the test body, the player goes before the fixture's
    // members do.
    std::unique_ptr<DefaultAudioPlayer> makePlayer(turbo::refcount_ptr<AudioConsumer> consumer) {
        auto player = std::make_unique<DefaultAudioPlayer>(track, consumer, world.context());
        player->setObserver(&observer);
        return player;
    }

    FakeTimeWorld world;
    std::shared_ptr<ScriptedTrack> track = std::make_shared<ScriptedTrack>();
    RecordingObserver observer;
};

// The sink pulls in real time; the clock follows the audible time, so the
// output latency is taken off from the fourth buffer on (the refresh starts
// there) and the clock re-anchors at its first reading, also when the latency
// is under the drift limit.
TEST_F(AudioPlayerFixture, PacedSinkPullAdvancesTheClockLessTheOutputLatency) {
    // A latency of 0 takes the path without a re-anchor, since the first reading only re-anchors
    // when it is not 0.
    for (int64_t latency : {int64_t{0}, int64_t{40000}, int64_t{150000}}) {
        SCOPED_TRACE(latency);
        FakeTimeWorld w;
        w.clock->advanceUs(100000000);
        auto scripted = std::make_shared<ScriptedTrack>();
        // Twelve buffers for eight checked pulls, so the sink does not run dry during the loop.
        for (int i = 0; i < 12; ++i)
            scripted->push(trackkit::makeTestAudio(1000000 + i * kAudioBufferUs, kAudioBufferUs));
        // The consumer pointer below owns the sink; the raw pointer is kept to ask it what it
        // played.
        auto* sink = new PacedNullAudioSink(w.context(), latency);
        turbo::refcount_ptr<AudioConsumer> consumer(sink);
        DefaultAudioPlayer player(scripted, consumer, w.context());
        player.setObserver(&observer);
        ASSERT_EQ(player.init(), 0);
        EXPECT_EQ(sink->_targetFormat.channelCount(), 2u);
        ASSERT_TRUE(player.start());
        ASSERT_TRUE(player.play());
        // Lets the first pull happen before any fake time passes, so the loop starts with one
        // buffer played.
        w.settle();
        for (int pulled = 1; pulled <= 8; ++pulled) {
            ASSERT_EQ(sink->played().size(), static_cast<size_t>(pulled));
            const int64_t t = sink->played().back().timeUs;
            // With 40 ms, the third buffer at 1.04 s puts the clock at 1.04 s and the fourth at
            // 1.06 s puts it at 1.02 s: the clock steps back once when the latency becomes known.
            const int64_t heard = pulled >= 4 ? t - latency : t;
            EXPECT_EQ(player.getLastPlayedTimeUs(), heard) << pulled;
            int64_t position = 0;
            ASSERT_TRUE(player.getMetaData().getInt64(MediaMetaData::KEY_LAST_PRESENTED_TIME_US, position));
            EXPECT_EQ(position, heard);
            // No fake time passes between the pull and this check, so the running clock still
            // equals the heard time.
            EXPECT_EQ(player.getTimeSourceUs(), heard) << pulled;
            // One buffer duration brings exactly one more pull.
            w.advance(kAudioBufferUs, kAudioBufferUs);
        }
        // The sink's pace: one buffer duration between pulls.
        auto played = sink->played();
        for (size_t i = 1; i < played.size(); ++i)
            EXPECT_EQ(played[i].pulledAtUs - played[i - 1].pulledAtUs, kAudioBufferUs);
        player.stop();
        EXPECT_EQ(scripted->_stops.load(), 1);
    }
}

// An output that measures, at each pull, how long until the pulled buffer
// is heard (a device asked for what it still holds).
class MeasuringAudioConsumer : public CountingAudioConsumer {
public:
    // One value drives both answers: below 0 the output does not measure and the player takes its
    // other path, from 0 up it does.
    int64_t getRenderLatencyTimeUs() override { return latencyUs.load(); }
    bool isRenderLatencyMeasured() override { return latencyUs.load() >= 0; }
    std::atomic<int64_t> latencyUs{-1};
};

// With a measured latency the clock reads the sample being heard from the
// first pull on: a reading within the tolerance leaves the running clock
// alone, a larger one sets it; the clock never runs before 0 nor past the
// end of what the output was given (a device that stalls plays nothing),
// and at double speed the queued wall time is twice the media time.
TEST_F(AudioPlayerFixture, MeasuredLatencySetsTheClockToTheSampleBeingHeard) {
    struct Step {
        int64_t bufferUs;   // media time of the pulled buffer; -1: no pull
        int64_t latencyUs;  // measured for that pull
        int64_t thenUs;     // fake time that passes after it
        int64_t clockUs;    // the clock then
    };
    struct Case {
        const char* name;
        float speed;
        std::vector<Step> steps;
    };
    const int64_t tol = DefaultAudioPlayer::kMeasuredClockToleranceUs;
    // Within the tolerance: the clock runs from 940 to 960 ms, the next buffer at 1020 ms with 57
    // ms latency is heard at 963 ms, and 3 ms off changes nothing. Beyond it: 65 ms latency gives
    // 955 ms, 5 ms off, and the clock is set. Stalled: 940 ms plus 1 s is held at 1020 ms. Before
    // the start: -60 ms reads as 0 until 70 ms have passed, then 10 ms. Double speed: 30 ms
    // latency is 60 ms of media, and 5 ms of waiting moves the clock by 10 ms.
    const std::vector<Case> cases = {
        {"heard from the first pull", 1.0f, {{1000000, 60000, 0, 940000}, {-1, 0, 10000, 950000}}},
        {"jitter within the tolerance keeps the clock",
         1.0f,
         {{1000000, 60000, 20000, 960000}, {1020000, 60000 - tol + 1000, 0, 960000}}},
        {"a larger error sets it",
         1.0f,
         {{1000000, 60000, 20000, 960000}, {1020000, 60000 + tol + 1000, 0, 960000 - tol - 1000}}},
        {"a stalled device holds the clock at the end of what it got",
         1.0f,
         {{1000000, 60000, 0, 940000}, {-1, 0, 1000000, 1000000 + kAudioBufferUs}}},
        {"not before the start", 1.0f, {{0, 60000, 0, 0}, {-1, 0, 20000, 0}, {-1, 0, 50000, 10000}}},
        {"double speed", 2.0f, {{1000000, 30000, 0, 940000}, {-1, 0, 5000, 950000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Track, consumer and player are new for each case while the fake clock runs on; the
        // expected values depend only on the time that passes within a case.
        auto scripted = std::make_shared<ScriptedTrack>();
        turbo::refcount_ptr<MeasuringAudioConsumer> consumer(new MeasuringAudioConsumer());
        DefaultAudioPlayer player(scripted, turbo::refcount_ptr<AudioConsumer>(consumer), world.context());
        player.setObserver(&observer);
        ASSERT_EQ(player.init(), 0);
        // Set before the first pull, so that the first latency reading is already scaled by the
        // speed.
        player.setPlaybackSpeed(c.speed);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            // A step without a pull only lets time pass: the clock must run on from its last
            // anchor by itself.
            if (step.bufferUs >= 0) {
                scripted->push(trackkit::makeTestAudio(step.bufferUs, kAudioBufferUs));
                consumer->latencyUs = step.latencyUs;
                // Pulling needs neither start nor play; init is enough.
                ASSERT_TRUE(player.getMediaBuffer()->isDataBuffer());
            }
            world.clock->advanceUs(step.thenUs);
            EXPECT_EQ(player.getTimeSourceUs(), step.clockUs) << "step " << i;
        }
    }
}

// Bridging a late start: sound that starts 50 ms or more after the play's
// start (0, or a seek's target) is led in by silence in pieces of 20 ms up
// to its own time; a shorter gap, or no bridging, hands the data at once.
TEST_F(AudioPlayerFixture, SilenceLeadsInSoundThatStartsLate) {
    struct Case {
        const char* name;
        bool bridges;
        int64_t seekUs;                  // -1: no seek marker
        int64_t firstUs;                 // the first data buffer's time
        std::vector<int64_t> silenceUs;  // times of the silent pieces before it
    };
    // A gap of 70 ms takes three full pieces and one of 10 ms, so the last silence starts at 60
    // ms. After the seek the gap is 560 - 500 = 60 ms, exactly three pieces. At 40 ms the gap is
    // under the limit and the data comes first.
    const std::vector<Case> cases = {
        {"a late start", true, -1, 70000, {0, 20000, 40000, 60000}},
        {"a gap under 50 ms", true, -1, 40000, {}},
        {"not bridged", false, -1, 70000, {}},
        {"after a seek", true, 500000, 560000, {500000, 520000, 540000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scripted = std::make_shared<ScriptedTrack>();
        turbo::refcount_ptr<AudioConsumer> consumer(new CountingAudioConsumer());
        DefaultAudioPlayer player(scripted, consumer, world.context());
        player.setObserver(&observer);
        ASSERT_EQ(player.init(), 0);
        // Arms the silence from media time 0, so it has to come before the first pull.
        player.setBridgesLateStart(c.bridges);
        if (c.seekUs >= 0) {
            // The marker alone moves the start of the silence to the seek's time; no seekTo is
            // needed for that.
            scripted->pushMarker(MediaBuffer::FLAG_SEEK, c.seekUs);
            EXPECT_EQ(player.getMediaBuffer()->getFlags(), MediaBuffer::FLAG_SEEK);
        }
        scripted->push(trackkit::makeTestAudio(c.firstUs, kAudioBufferUs));
        std::vector<int64_t> silence;
        for (;;) {
            auto buffer = player.getMediaBuffer();
            ASSERT_TRUE(buffer->isDataBuffer());
            // Silent pieces all start before the data's time, so the time tells the two apart.
            if (buffer->getTimeUs() == c.firstUs) break;
            auto* audio = dynamic_cast<AudioBuffer*>(buffer.get());
            ASSERT_NE(audio, nullptr);
            // Zero bytes are silence in the signed 16-bit format the observer asks for.
            for (uint64_t i = 0; i < audio->_size; ++i) ASSERT_EQ(audio->_data[i], 0);
            silence.push_back(buffer->getTimeUs());
            // Ends the loop if the data never comes.
            ASSERT_LE(silence.size(), 10u);
        }
        EXPECT_EQ(silence, c.silenceUs);
    }
}

TEST_F(AudioPlayerFixture, SeekMarkerThenFirstBufferCompletesTheSeekAndReachesTheTarget) {
    turbo::refcount_ptr<AudioConsumer> consumer(new CountingAudioConsumer());
    auto player = makePlayer(consumer);
    ASSERT_EQ(player->init(), 0);
    player->setTargetTimeUs(5000000);
    // State 1 shows the request is out; nothing has been pulled yet.
    EXPECT_TRUE(player->seekTo(5000000, false));
    EXPECT_EQ(player->getSeekState(), 1u);
    EXPECT_EQ(track->_seekTarget.load(), 5000000);
    track->pushMarker(MediaBuffer::FLAG_SEEK, 5000000);
    // Starts before the target but ends at 4980000 + 23220 = 5003220, past it, so this first
    // buffer already reaches the target.
    track->push(trackkit::makeTestAudio(4980000, 23220));
    track->push(trackkit::makeTestAudio(5003220, 23220));
    track->push(trackkit::makeTestAudio(5026440, 23220));

    EXPECT_EQ(player->getMediaBuffer()->getFlags(), MediaBuffer::FLAG_SEEK);
    EXPECT_EQ(player->getSeekState(), 2u);
    int64_t position = 0;
    ASSERT_TRUE(player->getMetaData().getInt64(MediaMetaData::KEY_LAST_PRESENTED_TIME_US, position));
    // The marker puts the position on the seek's target before any data is pulled, although the
    // first data starts 20 ms earlier.
    EXPECT_EQ(position, 5000000);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(player->getMediaBuffer()->isDataBuffer());
    EXPECT_EQ(player->getSeekState(), 3u);
    EXPECT_EQ(player->getTargetTimeUs(), -1);
    // The order is that of the checks in getMediaBuffer: first play, seek over, target. The two
    // later buffers add no events.
    EXPECT_EQ(observer.events(),
              (std::vector<std::string>{"seekStarted 5000000", "firstPlay", "seekOver", "target 4980000"}));
}

TEST_F(AudioPlayerFixture, NoDataRunsKeepTheLongestAndAreReported) {
    turbo::refcount_ptr<AudioConsumer> consumer(new CountingAudioConsumer());
    auto player = makePlayer(consumer);
    ASSERT_EQ(player->init(), 0);
    int64_t t = 0;
    // Fake time stands still here, so a run ends exactly 10 ms after its last empty pull.
    auto pullData = [&] {
        track->push(trackkit::makeTestAudio(t, kAudioBufferUs));
        t += kAudioBufferUs;
        ASSERT_TRUE(player->getMediaBuffer()->isDataBuffer());
    };
    // Each empty pull is 10 ms after the previous one.
    auto pullEmpty = [&](int n) {
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(player->getMediaBuffer()->getFlags(), MediaBuffer::FLAG_NO_BUFFER);
            world.clock->advanceUs(10000);
        }
    };
    pullData();
    // Empty pulls at 0, 10, 20, 30 and 40 ms and data at 50 ms: five pulls, 50 ms. The run of
    // seven then replaces it with 70 ms, and the run of two, 20 ms long, does not.
    pullEmpty(5);
    pullData();
    EXPECT_EQ(player->getMaxNoDataCount(), 5);
    EXPECT_EQ(player->getMaxNoDataDurationUs(), 50000);
    pullEmpty(7);
    pullData();
    pullEmpty(2);
    pullData();
    EXPECT_EQ(player->getMaxNoDataCount(), 7);
    EXPECT_EQ(player->getMaxNoDataDurationUs(), 70000);
    // After an end-of-stream marker an empty pull starts no run.
    track->pushMarker(MediaBuffer::FLAG_END_OF_STREAM, t);
    player->getMediaBuffer();
    // Counted as a run, these would be 12 pulls over 120 ms and would replace the 7.
    pullEmpty(12);
    pullData();
    EXPECT_EQ(player->getMaxNoDataCount(), 7);

    auto stat = std::make_shared<VeloraStat>(7);
    player->onCollectStat(stat);
    StatMap out;
    stat->getStat(out);
    // The stat is in milliseconds: 70000 µs becomes 70.
    EXPECT_EQ(out["an_apm_ndcd"], "70");
    EXPECT_EQ(out["an_apm_ndc"], "7");
}

TEST_F(AudioPlayerFixture, PauseClosesAnOpenRunAtThePause) {
    turbo::refcount_ptr<AudioConsumer> consumer(new CountingAudioConsumer());
    auto player = makePlayer(consumer);
    ASSERT_EQ(player->init(), 0);
    // pause closes a run only while playing, so play has to come first.
    ASSERT_TRUE(player->play());
    track->push(trackkit::makeTestAudio(0, kAudioBufferUs));
    player->getMediaBuffer();
    // The track is empty from here on. The run opens at this pull, the second empty pull follows
    // 30 ms later and the pause another 15 ms after that: two pulls, 45 ms, counted up to the
    // pause and not to the last pull.
    player->getMediaBuffer();
    world.clock->advanceUs(30000);
    player->getMediaBuffer();
    world.clock->advanceUs(15000);
    EXPECT_TRUE(player->pause());
    EXPECT_EQ(player->getMaxNoDataCount(), 2);
    EXPECT_EQ(player->getMaxNoDataDurationUs(), 45000);
}

TEST_F(AudioPlayerFixture, MarkersReportEndAndErrorsAndPositionTakesTheDuration) {
    // Set before the player is built, because the end marker looks the duration up in the player's
    // own metadata.
    track->getMetaData().setInt64(MediaMetaData::KEY_DURATION_US, 60000000);
    turbo::refcount_ptr<AudioConsumer> consumer(new CountingAudioConsumer());
    auto player = makePlayer(consumer);
    ASSERT_EQ(player->init(), 0);
    // The marker's error code has to reach the observer unchanged.
    track->pushMarker(MediaBuffer::FLAG_ERROR, 0, -5);
    track->pushMarker(MediaBuffer::FLAG_END_OF_STREAM, 0);
    EXPECT_EQ(player->getMediaBuffer()->getFlags(), MediaBuffer::FLAG_ERROR);
    EXPECT_EQ(player->getMediaBuffer()->getFlags(), MediaBuffer::FLAG_END_OF_STREAM);
    int64_t position = 0;
    ASSERT_TRUE(player->getMetaData().getInt64(MediaMetaData::KEY_LAST_PRESENTED_TIME_US, position));
    EXPECT_EQ(position, 60000000);
    EXPECT_EQ(observer.events(), (std::vector<std::string>{"error -5", "eos"}));
    // Markers move no clock.
    EXPECT_EQ(player->getTimeSourceUs(), 0);
}

TEST_F(AudioPlayerFixture, ControlCallsReachConsumerAndTrackOnce) {
    auto* counting = new CountingAudioConsumer();
    turbo::refcount_ptr<AudioConsumer> consumer(counting);
    auto player = makePlayer(consumer);
    ASSERT_EQ(player->init(), 0);
    // The output format comes from the observer's preferred parameters.
    EXPECT_EQ(counting->_sourceFormat,
              AudioFormat(AudioFormat::SAMPLE_FMT_S16, AudioFormat::CHANNEL_LAYOUT_STEREO, 48000));
    EXPECT_EQ(track->_audioCheckPoint.load() != nullptr, true);
    EXPECT_TRUE(player->play());
    // Succeeds without a second start, as the count below shows.
    EXPECT_TRUE(player->play());
    EXPECT_EQ(counting->starts.load(), 1);
    EXPECT_TRUE(player->isPlaying());
    EXPECT_TRUE(player->pause());
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(counting->pauses.load(), 1);
    // The track's flush reaches the consumer.
    track->_audioCheckPoint.load()->onFlush();
    EXPECT_EQ(counting->flushes.load(), 1);
    // The player is paused here, so play has to start the consumer again and now meets the
    // failure.
    counting->startResult = false;
    EXPECT_FALSE(player->play());
    // A consumer error is reported from the default looper.
    consumer->_listener.lock()->onError(-5, "device gone");
    // The report is posted to another thread, hence the wait. It must arrive before stop, which
    // detaches the queue that carries it.
    EXPECT_TRUE(observer.waitFor("error -5"));
    player->stop();
    EXPECT_EQ(counting->finalStops.load(), 1);
    EXPECT_EQ(track->_stops.load(), 1);
}

// The old track must lose its check point and the new one gain it, together with the speed set
// before the switch. Metadata of the new track becomes readable through the player.
TEST_F(AudioPlayerFixture, TrackSwitchMovesCheckPointSpeedAndMetadata) {
    turbo::refcount_ptr<AudioConsumer> consumer(new CountingAudioConsumer());
    auto player = makePlayer(consumer);
    ASSERT_EQ(player->init(), 0);
    player->setPlaybackSpeed(1.5f);
    auto next = std::make_shared<ScriptedTrack>();
    next->getMetaData().setInt32(MediaMetaData::KEY_SAMPLE_RATE, 44100);
    EXPECT_TRUE(player->setTrack(next));
    EXPECT_EQ(track->_audioCheckPoint.load(), nullptr);
    EXPECT_NE(next->_audioCheckPoint.load(), nullptr);
    EXPECT_EQ(next->_speed.load(), 1.5f);
    int32_t rate = 0;
    EXPECT_TRUE(player->getMetaData().getInt32(MediaMetaData::KEY_SAMPLE_RATE, rate));
    EXPECT_EQ(rate, 44100);
    // Pulls now read the new track.
    next->push(trackkit::makeTestAudio(7000000, kAudioBufferUs));
    // The first pull after the switch is the new track's data at its own time: bridging is off
    // here, so no silence leads up to 7 s.
    EXPECT_EQ(player->getMediaBuffer()->getTimeUs(), 7000000);
}

// With no preferred parameters the source format stays unset, the consumer's init fails and its
// error is passed on. The check point is still null because init returned before setting it.
TEST_F(AudioPlayerFixture, InitFailsWithoutUsableFormats) {
    observer._hasAudio.store(false);
    turbo::refcount_ptr<AudioConsumer> consumer(new CountingAudioConsumer());
    auto player = makePlayer(consumer);
    EXPECT_EQ(player->init(), velora::status::kErrorInvalidAudioFormat);
    EXPECT_EQ(track->_audioCheckPoint.load(), nullptr);
}

TEST_F(AudioPlayerFixture, SinkWritesWhatItPlayedAsWav) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("audio_sink_" + std::to_string(::getpid()) + ".wav")).string();
    auto* sink = new PacedNullAudioSink(world.context(), 0, path);
    turbo::refcount_ptr<AudioConsumer> consumer(sink);
    auto player = makePlayer(consumer);
    for (int i = 0; i < 10; ++i) track->push(trackkit::makeTestAudio(i * kAudioBufferUs, kAudioBufferUs));
    ASSERT_EQ(player->init(), 0);
    ASSERT_TRUE(player->play());
    world.settle();
    // Two durations more than the ten buffers need; the pulls that find the track empty add
    // nothing to what was played.
    world.advance(12 * kAudioBufferUs, kAudioBufferUs);
    // Stopped before the file is measured and probed, so the sink has no more to write.
    player->stop();
    EXPECT_EQ(sink->played().size(), 10u);
    // 10 buffers of 960 stereo 16-bit frames.
    EXPECT_EQ(std::filesystem::file_size(path), 44u + 10u * 960u * 4u);
    // Has a separate program read the file, so the header is checked as well as the size; ffprobe
    // must be installed. The 9600 frames at 48 kHz give the 0.2 s expected below.
    std::string command =
        "ffprobe -v error -show_entries stream=sample_rate,channels:format=duration -of "
        "default=noprint_wrappers=1 '" +
        path + "'";
    std::FILE* probe = ::popen(command.c_str(), "r");
    ASSERT_NE(probe, nullptr);
    std::string report;
    char line[256];
    while (std::fgets(line, sizeof(line), probe) != nullptr) report += line;
    ::pclose(probe);
    EXPECT_NE(report.find("sample_rate=48000"), std::string::npos) << report;
    EXPECT_NE(report.find("channels=2"), std::string::npos) << report;
    EXPECT_NE(report.find("duration=0.200000"), std::string::npos) << report;
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace velora
