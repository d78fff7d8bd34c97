// The player core's own rules with scripted track players in place of the
// real ones: the data source still opens a small file made by ffmpeg, so the
// tracks are real, but what each track player answers (init, start, play,
// pause, seek) is the test's. The main queue runs on a looper of the test's,
// which the test drains by posting a marker behind the relays.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/sei/h264_sei_parser.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/subtitle/plugin_subtitle.h"
#include "ostreo/r2/src/trackplayer/testing/track_player_test_support.h"
#include "ostreo/turbo/task_queue_helper.h"
#include "ostreo/turbo/test_support.h"
#include "tests/player/player_test_support.h"
#include "tests/support/fuzz_input.h"
#include "tests/support/media_reference.h"
#include "tests/support/source_paths.h"

namespace playertest {
namespace {

using r2::MediaPlayer;

// What a scripted player answers, and what was asked of it.
struct Script {
  // The answers are read at the moment of each call, so a test can change them after the track
  // player was made.
  int32_t initResult = 0;
  bool startResult = true;
  bool playResult = true;
  bool pauseResult = true;
  bool seekable = true;
  // Names in the order of the calls. A seek carries its arguments, such as "seek 500000 precise",
  // and tests clear the list when earlier calls would get in the way.
  std::vector<std::string> calls;
};

// One template serves video and audio, since Base brings what differs and the script brings the
// answers. The script is shared with the fixture: it can be filled before the player core makes
// the object and read after the object is gone.
template <class Base>
class ScriptedPlayer : public Base {
 public:
  ScriptedPlayer(std::shared_ptr<velora::MediaTrack> track, turbo::refcount_ptr<velora::MediaConsumer> consumer,
                 std::shared_ptr<Script> script)
      : Base(std::move(track), std::move(consumer)), script_(std::move(script)) {}
  // Detaches from the consumer while this object is still complete, before the base class is taken
  // down. The this-> is needed because Base depends on the template parameter.
  ~ScriptedPlayer() override { this->detachConsumerListener(); }

  int32_t init() override { return record("init", script_->initResult); }
  bool start() override { return record("start", script_->startResult); }
  void stop() override { script_->calls.push_back("stop"); }
  bool play() override {
    // The playing flag follows the scripted answer, so isPlaying agrees with what play and pause
    // returned; a refused call leaves it as it was.
    if (script_->playResult) playing_ = true;
    return record("play", script_->playResult);
  }
  bool pause() override {
    if (script_->pauseResult) playing_ = false;
    return record("pause", script_->pauseResult);
  }
  bool isPlaying() const override { return playing_; }
  bool isSeekable() override { return script_->seekable; }
  // Accepts the seek and leaves it there. This player does not report it as done, so the tests
  // call onSeekOver or seekCompleted at the moment they choose.
  bool seekTo(int64_t timeUs, bool precise) override {
    script_->calls.push_back("seek " + std::to_string(timeUs) + (precise ? " precise" : ""));
    return true;
  }
  // No media flows through a scripted player, so presented times and ends of stream come from the
  // tests.
  turbo::refcount_ptr<velora::MediaBuffer> getMediaBuffer() override { return nullptr; }

 private:
  // The template parameter keeps the answer's own type, so init gets its int32_t back and start,
  // play and pause their bool.
  template <class T>
  T record(const std::string& name, T result) {
    script_->calls.push_back(name);
    return result;
  }
  std::shared_ptr<Script> script_;
  bool playing_ = false;
};

using ScriptedVideo = ScriptedPlayer<velora::VideoTrackPlayer>;
using ScriptedAudio = ScriptedPlayer<velora::AudioTrackPlayer>;

// A fake clock, a main looper of the fixture's own and scripted track players leave time and
// answers to the test. The usual order is settings and scripts first, then Prepare, start and
// play; callbacks are followed by Drain before the observer is read, because most reports are
// posted to the main queue.
class PlayerCoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp fills in the X characters in place, which needs a writable array.
    char pattern[] = "/tmp/player_core_XXXXXX";
    dir = new std::string(::mkdtemp(pattern));
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    ASSERT_EQ(std::system((ff +
                           "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -f lavfi -i "
                           "sine=frequency=440:sample_rate=44100:duration=1 -c:v libx264 -preset veryfast "
                           "-pix_fmt yuv420p -c:a aac -ac 2 '" +
                           *dir + "/av.mp4'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(
                  (ff + "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a aac '" + *dir + "/audio.m4a'")
                      .c_str()),
              0);
    // Only a subtitle stream: neither video nor audio.
    FILE* srt = std::fopen((*dir + "/text.srt").c_str(), "w");
    ASSERT_NE(srt, nullptr);
    // One cue from 0 to 1 s. The subtitle offset test computes its expected times from exactly
    // these.
    std::fputs("1\n00:00:00,000 --> 00:00:01,000\nhello\n", srt);
    std::fclose(srt);
    ASSERT_EQ(std::system((ff + "-i '" + *dir + "/text.srt' -c:s mov_text '" + *dir + "/text.mp4'").c_str()), 0);
    // Two audio languages and two subtitle tracks, each with a title.
    FILE* second = std::fopen((*dir + "/second.srt").c_str(), "w");
    ASSERT_NE(second, nullptr);
    std::fputs("1\n00:00:00,000 --> 00:00:01,000\nbonjour\n", second);
    std::fclose(second);
    // The maps keep the order of the inputs, which gives five tracks: the video, two audio and two
    // subtitle tracks. The titles and languages are what the best-match test scores against.
    ASSERT_EQ(std::system((ff +
                           "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 "
                           "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 "
                           "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=1 -i '" +
                           *dir + "/text.srt' -i '" + *dir +
                           "/second.srt' -map 0 -map 1 -map 2 -map 3 -map 4 -c:v libx264 -preset veryfast "
                           "-pix_fmt yuv420p -c:a aac -ac 2 -c:s mov_text "
                           "-metadata:s:v:0 language=eng -metadata:s:a:0 language=eng -metadata:s:a:0 title=Main "
                           "-metadata:s:a:1 language=fra -metadata:s:a:1 title=Commentary "
                           "-metadata:s:s:0 language=eng -metadata:s:s:0 title=Full "
                           "-metadata:s:s:1 language=fra -metadata:s:s:1 title=Forced '" +
                           *dir + "/tracks.mp4'")
                              .c_str()),
              0);
  }
  static void TearDownTestSuite() {
    if (dir != nullptr) std::system(("rm -rf '" + *dir + "'").c_str());
    delete dir;
  }

  void SetUp() override {
    main = turbo::Looper::create("velora_Main", 0);
    ASSERT_TRUE(main->start());
    // Sits on the same looper as the player's main queue, so a task posted here runs behind the
    // handlers posted before it.
    drain = std::make_unique<turbo::TaskQueue>(main);
    ASSERT_TRUE(drain->start());
  }
  // The player is stopped and released first, while the drain queue, the looper and the objects it
  // was given by address are still there.
  void TearDown() override {
    if (player) player->stop(true);
    player.reset();
    drain.reset();
  }

  // Each call builds a new context around the same clock, looper and scripts, so two players in
  // one test share their scripted answers and write into the same call lists.
  r2::MediaPlayerContext Context() {
    r2::MediaPlayerContext context = r2::MediaPlayerContext::defaults();
    context.mainLooper = main;
    context.clock = clock;
    context.makeVideoPlayer = [this](std::shared_ptr<velora::MediaTrack> track,
                                     turbo::refcount_ptr<velora::VideoConsumer> consumer) {
      return turbo::refcount_ptr<velora::VideoTrackPlayer>(
          new ScriptedVideo(std::move(track), turbo::refcount_ptr<velora::MediaConsumer>(consumer), video));
    };
    context.makeAudioPlayer = [this](std::shared_ptr<velora::MediaTrack> track,
                                     turbo::refcount_ptr<velora::AudioConsumer> consumer) {
      return turbo::refcount_ptr<velora::AudioTrackPlayer>(
          new ScriptedAudio(std::move(track), turbo::refcount_ptr<velora::MediaConsumer>(consumer), audio));
    };
    return context;
  }

  // Makes the player without preparing it, for tests that act earlier. A player from a previous
  // call is let go by the assignment, which is why some tests can prepare two files in a row.
  void Make(const std::string& name) {
    player = std::make_shared<MediaPlayer>(*dir + "/" + name, &delegate, &stats, settings, Context());
    player->setObserver(&observer);
    // The birth time lies on the fake clock, so offsets from it are exact: a first play 250000 us
    // later is recorded as 250.
    player->setPlayerBornTimeUs(clock->nowUs());
  }
  // Every handler posted so far has run.
  void Drain() {
    drain->postAndWait(TURBO_HERE, 60000000, [] {});
  }
  // Drains before returning, so the prepare report has reached the observer. The result is
  // returned rather than asserted, because a number of tests expect an error code.
  int Prepare(const std::string& name) {
    Make(name);
    const int result = player->prepare(false, 0);
    Drain();
    return result;
  }
  // A failing assertion here leaves this helper and not the calling test; HasFatalFailure tells
  // the caller, who would otherwise go on with track players that may be missing.
  void PrepareStartPlay(const std::string& name = "av.mp4") {
    ASSERT_EQ(Prepare(name), 0);
    ASSERT_EQ(player->start(), 0);
    ASSERT_TRUE(player->play());
  }
  // Borrowed pointers, valid as long as the player keeps the track player. Null when there is
  // none, as for the audio after its output was found missing.
  velora::MediaTrackPlayer* Video() { return player->videoPlayer().get(); }
  velora::MediaTrackPlayer* Audio() { return player->audioPlayer().get(); }

  static std::string* dir;
  // Stands still until a test advances it, so durations in counters and records come out as exact
  // numbers.
  std::shared_ptr<turbo::testkit::FakeClock> clock = std::make_shared<turbo::testkit::FakeClock>();
  std::shared_ptr<turbo::Looper> main;
  std::unique_ptr<turbo::TaskQueue> drain;
  std::shared_ptr<velora::VeloraSettings> settings = std::make_shared<velora::VeloraSettings>();
  std::shared_ptr<Script> video = std::make_shared<Script>();
  std::shared_ptr<Script> audio = std::make_shared<Script>();
  TestPlatformDelegate delegate;
  RecordingStatsProvider stats;
  RecordingObserver observer;
  std::shared_ptr<MediaPlayer> player;
};

std::string* PlayerCoreTest::dir = nullptr;

// ---- preparation results ----

struct PrepareCase {
  const char* name;
  const char* file;
  // Handed to the platform delegate, which then gives no consumer for that type. This matters just
  // for a file that has a track of the type.
  bool refuseVideo;
  bool refuseAudio;
  // What the scripted init answers. 0 succeeds and a code such as -5 becomes the result of the
  // preparation; a missing audio output is tolerated when there is video.
  int32_t audioInit;
  int32_t videoInit;
  int want;
  bool recorded;  // the statistics were ended with the code
};

class PrepareResultTest : public PlayerCoreTest, public ::testing::WithParamInterface<PrepareCase> {};

// Follows one code to the places it shows: the return value, the observer's last event, the
// prepared flag, the play status, the initialized bit and the statistics.
TEST_P(PrepareResultTest, ReportsTheCodeOnTheMainQueue) {
  const PrepareCase& c = GetParam();
  delegate.refuseVideo = c.refuseVideo;
  delegate.refuseAudio = c.refuseAudio;
  audio->initResult = c.audioInit;
  video->initResult = c.videoInit;
  EXPECT_EQ(Prepare(c.file), c.want);
  const auto events = observer.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "prepareEnd sync " + std::to_string(c.want));
  EXPECT_EQ(events.back().thread, "velora_Main");
  EXPECT_EQ(player->isPrepared(), c.want == 0);
  EXPECT_EQ(player->playStatStatus(), c.want == 0 ? MediaPlayer::kPlayStatusPrepared : 1);
  EXPECT_EQ((player->state() & MediaPlayer::kStateInitialized) != 0, c.want == 0);
  const auto records = stats.records();
  // A failed preparation ends the play, so its record exists at once. After a successful one there
  // is none yet; that comes with the end of the play.
  ASSERT_EQ(records.size(), c.recorded ? 1u : 0u);
  if (c.recorded) {
    EXPECT_EQ(records[0].at("a_result"), std::to_string(c.want));
  }
}

// Each row changes one thing against the plain case. Refusing the video consumer fails av.mp4 but
// means nothing to audio.m4a, which needs none, and -5 and -7 differ so that the result tells
// which init it came from.
INSTANTIATE_TEST_SUITE_P(
    Codes, PrepareResultTest,
    ::testing::Values(
        PrepareCase{"Prepared", "av.mp4", false, false, 0, 0, 0, false},
        PrepareCase{"NoAudioOrVideoTrack", "text.mp4", false, false, 0, 0, velora::status::kErrorNoTrack, true},
        PrepareCase{"NoVideoConsumer", "av.mp4", true, false, 0, 0, velora::status::kErrorNoVideoConsumer, true},
        PrepareCase{"NoAudioConsumer", "av.mp4", false, true, 0, 0, velora::status::kErrorNoAudioConsumer, true},
        PrepareCase{"NoAudioOutputIsTolerated", "av.mp4", false, false, velora::status::kErrorNoAudioOutput, 0, 0,
                    false},
        PrepareCase{"AudioInitFails", "av.mp4", false, false, -5, 0, -5, true},
        PrepareCase{"VideoInitFails", "av.mp4", false, false, 0, -7, -7, true},
        PrepareCase{"AudioOnlyAsksNoVideoConsumer", "audio.m4a", true, false, 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<PrepareCase>& info) { return std::string(info.param.name); });

// The audio player is dropped and the preparation still succeeds with the video alone. The code is
// kept under an_ap_iic, and the constant set here through MediaPlayer must equal the one in
// velora::status that the statistic is compared with.
TEST_F(PlayerCoreTest, NoAudioOutputLeavesAVideoOnlyPlayer) {
  audio->initResult = MediaPlayer::kErrorNoAudioOutput;
  ASSERT_EQ(Prepare("av.mp4"), 0);
  EXPECT_EQ(Audio(), nullptr);
  EXPECT_NE(Video(), nullptr);
  EXPECT_EQ(observer.count("audioNoDriver"), 1u);
  EXPECT_EQ(player->stat()->get("an_ap_iic"), std::to_string(velora::status::kErrorNoAudioOutput));
}

TEST_F(PlayerCoreTest, StoppedBeforePreparationRefusesIt) {
  Make("av.mp4");
  player->stop(true);
  EXPECT_EQ(player->prepare(false, 0), MediaPlayer::kErrorStoppedBeforePrepare);
  // The main queue went with the stop: nothing reaches the observer.
  Drain();
  EXPECT_TRUE(observer.events().empty());
}

// The 0 says that the task was accepted; the outcome arrives with the prepareEnd report. A second
// request is refused even though the first has already finished.
TEST_F(PlayerCoreTest, AsyncPreparationHappensOnce) {
  Make("av.mp4");
  ASSERT_EQ(player->prepare(true, 0), 0);
  ASSERT_EQ(observer.waitForPrefix("prepareEnd"), "prepareEnd async 0");
  EXPECT_EQ(player->prepare(true, 0), MediaPlayer::kErrorPrepareTask);
}

// Taking the pending volumes empties both settings, so another player made later with the same
// settings would not find them again.
TEST_F(PlayerCoreTest, PendingVolumeGoesToTheFirstPlayerOnly) {
  settings->set("rw.instance.pending_left_volume", "0.25");
  settings->set("rw.instance.pending_right_volume", "0.5");
  ASSERT_EQ(Prepare("av.mp4"), 0);
  EXPECT_EQ(settings->get("rw.instance.pending_left_volume"), "");
  EXPECT_EQ(settings->get("rw.instance.pending_right_volume"), "");
}

// ---- control: state bits, play status and results ----

TEST_F(PlayerCoreTest, ControlFollowsTheStateTable) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  // The state is a set of bits, checked here as a whole: after the preparation the initialized bit
  // stands alone, and the start adds the started bit to it.
  EXPECT_EQ(player->state(), MediaPlayer::kStateInitialized);
  EXPECT_FALSE(player->play()) << "not started";

  ASSERT_EQ(player->start(), 0);
  EXPECT_EQ(player->state(), MediaPlayer::kStateInitialized | MediaPlayer::kStateStarted);
  // Start and play go audio first; pause goes video first.
  EXPECT_EQ(audio->calls.back(), "start");

  EXPECT_TRUE(player->play());
  EXPECT_FALSE(player->play()) << "already playing";
  EXPECT_EQ(player->state() & MediaPlayer::kStatePlaying, MediaPlayer::kStatePlaying);
  EXPECT_EQ(player->playStatStatus(), MediaPlayer::kPlayStatusPlaying);
  EXPECT_TRUE(player->isPlaying());

  EXPECT_TRUE(player->pause(true));
  EXPECT_FALSE(player->pause(true)) << "paused already";
  EXPECT_EQ(player->playStatStatus(), MediaPlayer::kPlayStatusPaused);
  EXPECT_EQ(player->state() & MediaPlayer::kStatePlaying, 0u);

  // Buffering holds play back but counts as playing and as paused.
  player->bufferingStateUpdate(true, 1);
  Drain();
  EXPECT_TRUE(player->play());
  EXPECT_EQ(player->state() & MediaPlayer::kStatePlaying, 0u);
  EXPECT_TRUE(player->isPlaying());
  EXPECT_TRUE(player->pause(false));
  player->bufferingStateUpdate(false, 1);
  Drain();
  EXPECT_EQ(player->state() & MediaPlayer::kStateBuffering, 0u);

  player->stop(false);
  EXPECT_TRUE(player->isStoped());
  EXPECT_EQ(player->state() & (MediaPlayer::kStateStarted | MediaPlayer::kStatePlaying), 0u);
  // A stopped player cannot be started again, and position and duration answer 0 instead of the
  // last known values.
  EXPECT_EQ(player->start(), MediaPlayer::kErrorStart);
  EXPECT_FALSE(player->play());
  EXPECT_FALSE(player->pause(true));
  EXPECT_EQ(player->getPositionUs(false), 0);
  EXPECT_EQ(player->getDurationUs(), 0);
  EXPECT_EQ(observer.count("stopped"), 1u);
  // A second stop stops nothing and reports nothing.
  player->stop(false);
  EXPECT_EQ(observer.count("stopped"), 1u);
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("a_result"), "0");
}

// The refusal of the video player fails the whole start, although the audio player had accepted.
// Neither the starting nor the started bit may remain, and the record with the start error is made
// without waiting for a stop.
TEST_F(PlayerCoreTest, FailingVideoStartEndsThePlay) {
  video->startResult = false;
  ASSERT_EQ(Prepare("av.mp4"), 0);
  EXPECT_EQ(player->start(), MediaPlayer::kErrorStart);
  EXPECT_EQ(player->state() & (MediaPlayer::kStateStarted | MediaPlayer::kStateStarting), 0u);
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("a_result"), std::to_string(velora::status::kErrorStart));
}

// The accepted range is 0.1 to 10, as the fuzz test further down also checks, so 0.05 and 12 leave
// the 2 in place. NaN needs attention because its comparisons are false: a test for below the
// minimum or above the maximum alone would let it in.
TEST_F(PlayerCoreTest, PlaybackSpeedOutsideItsRangeIsIgnored) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  player->setPlaybackSpeed(2.0f, false);
  EXPECT_FLOAT_EQ(player->playbackSpeed(), 2.0f);
  // At double speed the fast end of buffering is not allowed; going back to 1 at the end of the
  // test brings it back.
  EXPECT_FALSE(player->isAllowFastBufferEnd());
  player->setPlaybackSpeed(0.05f, false);
  player->setPlaybackSpeed(12.0f, false);
  player->setPlaybackSpeed(std::nanf(""), false);
  EXPECT_FLOAT_EQ(player->playbackSpeed(), 2.0f);
  player->setPlaybackSpeed(1.0f, false);
  EXPECT_TRUE(player->isAllowFastBufferEnd());
}

TEST_F(PlayerCoreTest, PositionRules) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  // No position yet: the start position (0 without one).
  EXPECT_EQ(player->getPositionUs(false), 0);
  // Writes by hand what a real track player would keep up to date while presenting. The two values
  // differ so that the larger one, 300000, can be told apart.
  Audio()->getMetaData().setInt64(velora::MediaMetaData::KEY_LAST_PRESENTED_TIME_US, 300000);
  Video()->getMetaData().setInt64(velora::MediaMetaData::KEY_LAST_PRESENTED_TIME_US, 280000);
  EXPECT_EQ(player->getPositionUs(false), 300000) << "the larger of the two";
  ASSERT_EQ(player->start(), 0);
  ASSERT_TRUE(player->play());
  // During a seek: the target.
  ASSERT_TRUE(player->seekTo(500000, false, false));
  EXPECT_EQ(player->getPositionUs(false), 500000);
  EXPECT_TRUE(player->isSeeking());
  // The scripted player does not report the end of the seek itself, and until this call the
  // position would stay at the target.
  player->onSeekOver(nullptr, player->nowUs());
  EXPECT_FALSE(player->isSeeking());
  // After completion: at least the duration.
  player->endOfStream(Video());
  player->endOfStream(Audio());
  Drain();
  // Both media types have ended, so the 300000 last presented no longer counts and the position
  // has moved up to the duration.
  EXPECT_EQ(player->getPositionUs(false), player->getDurationUs());
}

// ---- seeking ----

struct SeekChoiceCase {
  const char* name;
  // Both durations are written into the metadata of the track players, so the choice can be tested
  // at 30 and 60 s with a clip of one second.
  int64_t videoDurationUs;
  int64_t audioDurationUs;
  int64_t targetUs;
  bool videoSeekable;
  const char* want;  // "video" or "audio"
};

class SeekChoiceTest : public PlayerCoreTest, public ::testing::WithParamInterface<SeekChoiceCase> {};

TEST_P(SeekChoiceTest, OnePlayerSeeks) {
  const SeekChoiceCase& c = GetParam();
  video->seekable = c.videoSeekable;
  ASSERT_EQ(Prepare("av.mp4"), 0);
  Video()->getMetaData().setInt64(velora::MediaMetaData::KEY_DURATION_US, c.videoDurationUs);
  Audio()->getMetaData().setInt64(velora::MediaMetaData::KEY_DURATION_US, c.audioDurationUs);
  // Removes the calls made during the preparation, such as init, so that the lists compared below
  // hold the seek alone.
  video->calls.clear();
  audio->calls.clear();
  ASSERT_TRUE(player->seekTo(c.targetUs, false, false));
  const std::string seek = "seek " + std::to_string(c.targetUs);
  const bool byVideo = std::string(c.want) == "video";
  // Checks both lists, so a seek sent to both players fails as well as one sent to the wrong
  // player.
  EXPECT_EQ(video->calls, byVideo ? std::vector<std::string>{seek} : std::vector<std::string>{});
  EXPECT_EQ(audio->calls, byVideo ? std::vector<std::string>{} : std::vector<std::string>{seek});
  // Status and position change with the request itself, before any track player has reported the
  // seek over.
  EXPECT_EQ(player->playStatStatus(), MediaPlayer::kPlayStatusSeeking);
  EXPECT_EQ(player->getPositionUs(false), c.targetUs);
}

// With 30 s of video and 60 s of audio, 34 s is 4 s past the video and stays with it, 40 s is 10 s
// past and goes to the audio, and 70 s is past both and goes to the video again. A video that is
// not seekable gives way even at 1 s.
INSTANTIATE_TEST_SUITE_P(
    Choice, SeekChoiceTest,
    ::testing::Values(SeekChoiceCase{"WithinTheVideo", 30000000, 60000000, 20000000, true, "video"},
                      SeekChoiceCase{"LessThan5sPastTheVideo", 30000000, 60000000, 34000000, true, "video"},
                      SeekChoiceCase{"WellPastTheVideo", 30000000, 60000000, 40000000, true, "audio"},
                      SeekChoiceCase{"PastBothEnds", 30000000, 60000000, 70000000, true, "video"},
                      SeekChoiceCase{"VideoNotSeekable", 30000000, 60000000, 1000000, false, "audio"}),
    [](const ::testing::TestParamInfo<SeekChoiceCase>& info) { return std::string(info.param.name); });

// Each report sets the done bit of its media type, 0 and 1 here, and the observer is told when
// both are set. A type such as 5 must not set a bit, or it could complete the pair too early.
TEST_F(PlayerCoreTest, SeekCompletesAfterEveryMediaType) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  ASSERT_TRUE(player->seekTo(400000, false, false));
  player->seekCompleted(0);
  Drain();
  EXPECT_EQ(observer.count("seekCompleted"), 0u);
  player->seekCompleted(5);  // no such type: no bit
  player->seekCompleted(1);
  Drain();
  EXPECT_EQ(observer.count("seekCompleted"), 1u);
  EXPECT_EQ(player->state() & MediaPlayer::kStateSeekDoneBits,
            MediaPlayer::kStateVideoSeekDone | MediaPlayer::kStateAudioSeekDone);
}

// The repeat 2 s after the first request is counted but does not move the start of the
// measurement. The over report 3 s after it therefore gives 5000000 us for two requests and one
// end, which is slow by the 4 s mark and not by the 6 s one.
TEST_F(PlayerCoreTest, SeekTimingCoversRepeatedRequests) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  ASSERT_TRUE(player->seekTo(1000000, false, false));
  clock->advanceUs(2000000);
  ASSERT_TRUE(player->seekTo(2000000, false, false));
  // The over report measures from the first request.
  player->onSeekOver(nullptr, player->nowUs() + 3000000);
  auto counters = player->seekCounters();
  EXPECT_EQ(counters.startCount, 2);
  EXPECT_EQ(counters.overCount, 1);
  EXPECT_EQ(counters.totalDurationUs, 5000000);
  EXPECT_EQ(counters.slow4sCount, 1);
  EXPECT_EQ(counters.slow6sCount, 0);
  EXPECT_EQ(player->stat()->get("an_seek_detail").empty(), false);
  // An inner seek is counted apart and is never slow.
  ASSERT_TRUE(player->seekToInner(300000, false));
  // 7 s would pass the 6 s mark for a user seek; here it goes into the inner totals and leaves the
  // slow count at 0. The duration comes from the time in the argument, as the clock has not moved.
  player->onSeekOver(nullptr, player->nowUs() + 7000000);
  counters = player->seekCounters();
  EXPECT_EQ(counters.startCount, 2);
  EXPECT_EQ(counters.innerStartCount, 1);
  EXPECT_EQ(counters.innerOverCount, 1);
  EXPECT_EQ(counters.innerTotalDurationUs, 7000000);
  EXPECT_EQ(counters.slow6sCount, 0);
}

// The two slow counts overlap: 5 s adds to the first, 7 s adds to both, which gives 2 and 1.
TEST_F(PlayerCoreTest, SlowUserSeeksAreCounted) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  for (int64_t costUs : {5000000, 7000000}) {
    ASSERT_TRUE(player->seekTo(100000, false, false));
    clock->advanceUs(costUs);
    player->onSeekOver(nullptr, player->nowUs());
  }
  const auto counters = player->seekCounters();
  EXPECT_EQ(counters.overCount, 2);
  EXPECT_EQ(counters.slow4sCount, 2);
  EXPECT_EQ(counters.slow6sCount, 1);
}

// ---- track-player callbacks ----

TEST_F(PlayerCoreTest, CompletionWaitsForEveryMediaType) {
  PrepareStartPlay();
  if (HasFatalFailure()) return;
  // The end of one media type sets its bit and nothing more; with an audio player still present
  // the observer hears nothing.
  player->endOfStream(Video());
  Drain();
  EXPECT_EQ(observer.count("endOfStream"), 0u);
  EXPECT_EQ(player->state() & MediaPlayer::kStateVideoEnded, MediaPlayer::kStateVideoEnded);
  player->endOfStream(Audio());
  Drain();
  EXPECT_EQ(observer.count("endOfStream"), 1u);
  EXPECT_EQ(player->playStatStatus(), MediaPlayer::kPlayStatusCompleted);
  // When the last end comes in, the ended bits are cleared together with the playing bit. The
  // audio player has been paused, since pause is the one call that resets the flag behind
  // isPlaying.
  EXPECT_EQ(player->state() & (MediaPlayer::kStateEndedBits | MediaPlayer::kStatePlaying), 0u);
  EXPECT_FALSE(Audio()->isPlaying());
}

// Without a video player the audio end alone completes the play; waiting for both types would
// leave such a file without an end.
TEST_F(PlayerCoreTest, AudioOnlyEndCompletes) {
  PrepareStartPlay("audio.m4a");
  if (HasFatalFailure()) return;
  player->endOfStream(Audio());
  Drain();
  EXPECT_EQ(observer.count("endOfStream"), 1u);
}

TEST_F(PlayerCoreTest, LoopingRestartsInsteadOfCompleting) {
  settings->set("rw.instance.set_looping", "1");
  PrepareStartPlay();
  if (HasFatalFailure()) return;
  player->endOfStream(Audio());
  player->endOfStream(Video());
  Drain();
  EXPECT_EQ(observer.count("loop"), 1u);
  EXPECT_EQ(observer.count("endOfStream"), 0u);
  EXPECT_EQ(player->loopPlayCount(), 1);
  EXPECT_EQ(player->state() & MediaPlayer::kStateEndedBits, 0u);
  // The loop continues with the same track players by seeking the video to 0, so the ended bits
  // had to be cleared for the next round.
  EXPECT_EQ(video->calls.back(), "seek 0");
  // The buffering a loop restart causes is not reported; the next one is.
  player->bufferingStateUpdate(true, 1);
  player->bufferingStateUpdate(false, 1);
  player->bufferingStateUpdate(true, 1);
  Drain();
  // Start, end, start were sent: the first pair belongs to the restart and is swallowed, which
  // leaves one start and no end.
  EXPECT_EQ(observer.count("bufferingStart"), 1u);
  EXPECT_EQ(observer.count("bufferingEnd"), 0u);
}

// The audio end does not set off the replay, the video end does, and it takes the place of the
// completion report. The last call on the video player is play, so it runs again.
TEST_F(PlayerCoreTest, AutoReplayFollowsTheVideoOnly) {
  settings->set("rw.instance.enable_auto_replay", "1");
  PrepareStartPlay();
  if (HasFatalFailure()) return;
  player->endOfStream(Audio());
  EXPECT_EQ(observer.count("autoReplay"), 0u);
  player->endOfStream(Video());
  Drain();
  EXPECT_EQ(observer.count("autoReplay"), 1u);
  EXPECT_EQ(observer.count("endOfStream"), 0u);
  EXPECT_EQ(video->calls.back(), "play");
}

// After the first failure the audio is paused, the video plays on and no record is made. The
// second failure leaves nothing to play, so its own code, -7 and not the earlier -5, goes to the
// observer and into the record.
TEST_F(PlayerCoreTest, AnErrorEndsThePlayOnlyWhenEveryPlayerFailed) {
  PrepareStartPlay();
  if (HasFatalFailure()) return;
  player->errorOfStream(Audio(), -5);
  Drain();
  EXPECT_EQ(observer.count("error 1 -5"), 0u);
  EXPECT_FALSE(Audio()->isPlaying()) << "the failed track goes silent";
  EXPECT_TRUE(stats.records().empty());
  player->errorOfStream(Video(), -7);
  Drain();
  EXPECT_EQ(observer.count("error 1 -7"), 1u);
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("a_result"), "-7");
  EXPECT_EQ(player->state() & (MediaPlayer::kStateVideoError | MediaPlayer::kStateAudioError),
            MediaPlayer::kStateVideoError | MediaPlayer::kStateAudioError);
}

TEST_F(PlayerCoreTest, FirstPlayOfAudioCountsOnlyWithoutVideo) {
  // Reads the figure from the running statistics instead of waiting for a record; a missing an_t3
  // is returned as empty text, so that absence can be compared like a value.
  const auto firstPlayOf = [](MediaPlayer& p) {
    velora::StatMap map;
    p.stat()->getStat(map);
    return map.count("an_t3") != 0 ? map.at("an_t3") : std::string();
  };
  ASSERT_EQ(Prepare("av.mp4"), 0);
  // With video in the file, the first audio does not count as the first play and nothing is
  // stored. For the audio file below, 250000 us after the player's birth is stored as 250 ms.
  player->onFirstPlay(Audio(), clock->nowUs() + 1000);
  EXPECT_EQ(firstPlayOf(*player), "");
  ASSERT_EQ(Prepare("audio.m4a"), 0);
  player->onFirstPlay(Audio(), clock->nowUs() + 250000);
  EXPECT_EQ(firstPlayOf(*player), "250");
}

// The answer comes through the reference arguments. For a file without audio or video the call
// returns false and leaves the rate at the 0 it was given.
TEST_F(PlayerCoreTest, PreferredAudioParamsComeFromTheTracks) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  int32_t format = -1, layout = -1, rate = 0;
  EXPECT_TRUE(player->getPreferredAudioParams(format, layout, rate));
  EXPECT_EQ(rate, 44100);
  ASSERT_EQ(Prepare("text.mp4"), MediaPlayer::kErrorNoTrack);
  format = -1, layout = -1, rate = 0;
  EXPECT_FALSE(player->getPreferredAudioParams(format, layout, rate));
  EXPECT_EQ(rate, 0);
}

// ---- relays ----

TEST_F(PlayerCoreTest, RelaysArriveInOrderOnTheMainQueue) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  player->onRetry(1, 2);
  // The message number selects what the observer hears: 1009 arrives as the speed report with the
  // first value, 4096.
  player->onDataSourceMessage(1009, 4096, 0, "");
  player->onInterceptRequest("r1");
  auto positions = std::make_shared<std::map<int, int>>(std::map<int, int>{{0, 10}, {20, 30}});
  player->onCachedPositionsUpdate(positions, true);
  positions->clear();  // the relay took a copy
  Drain();
  const auto names = observer.names();
  // Events of the preparation come before the four relays, so the comparison looks at the end of
  // the list; this check keeps end() - 4 inside it.
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"retry 1 2", "speed 4096", "intercept r1", "cached 0-10 20-30 1"}));
  for (const auto& e : observer.events()) EXPECT_EQ(e.thread, "velora_Main") << e.name;
}

// Cutting goes towards zero: 1999 us becomes 1 ms and -1999 us becomes -1, where rounding down
// would give -2. A call without SEI information is dropped.
TEST_F(PlayerCoreTest, SeiTimeIsTruncatedToMilliseconds) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  auto sei = std::make_shared<velora::VideoSEIInfo>(5, nullptr, 0, 0, 0);
  player->onSEIFramePlayed(Video(), sei, 1999);
  player->onSEIFramePlayed(Video(), sei, -1999);
  player->onSEIFramePlayed(Video(), nullptr, 5000);
  Drain();
  EXPECT_EQ(observer.count("sei 1"), 1u);
  EXPECT_EQ(observer.count("sei -1"), 1u);
  EXPECT_EQ(observer.count("sei 5"), 0u);
}

// The call before the start is dropped and not saved for later, so one report is counted after the
// second call and not two.
TEST_F(PlayerCoreTest, SurfaceRenderIsReportedOnlyWhileStarted) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  player->firstRenderAfterSurfaceChanged();
  Drain();
  EXPECT_EQ(observer.count("surfaceRender"), 0u);
  ASSERT_EQ(player->start(), 0);
  player->firstRenderAfterSurfaceChanged();
  Drain();
  EXPECT_EQ(observer.count("surfaceRender"), 1u);
}

TEST_F(PlayerCoreTest, BufferingEndsAPendingSeekUnlessItIsTheSeeksOwn) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  ASSERT_TRUE(player->seekTo(300000, false, false));
  // Not started: a seek's own buffering (reason 15) leaves the seek pending;
  // its start keeps the seeking status, its end sets playing.
  player->bufferingStateUpdate(true, MediaPlayer::kBufferingReasonSeek);
  Drain();
  EXPECT_EQ(player->playStatStatus(), MediaPlayer::kPlayStatusSeeking);
  player->bufferingStateUpdate(false, MediaPlayer::kBufferingReasonSeek);
  Drain();
  EXPECT_TRUE(player->isSeeking());
  EXPECT_EQ(player->playStatStatus(), MediaPlayer::kPlayStatusPlaying);
  // Another reason ends it on a player not started.
  player->bufferingStateUpdate(true, 1);
  player->bufferingStateUpdate(false, 1);
  Drain();
  EXPECT_FALSE(player->isSeeking());
  // The seek was closed through the normal bookkeeping and counts as over, rather than just being
  // forgotten.
  EXPECT_EQ(player->seekCounters().overCount, 1);
}

// The count is taken after the stop and compared after a Drain, so a relay still waiting on the
// looper would show up as an extra event. The looper is the fixture's own, which is why Drain
// works with a stopped player.
TEST_F(PlayerCoreTest, RelaysAfterStopAreDropped) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  player->stop(true);
  const size_t before = observer.events().size();
  player->onRetry(1, 2);
  player->bufferingUpdate(50);
  player->dropFrame(40);
  player->notifyFirstRender(player->nowUs());
  Drain();
  EXPECT_EQ(observer.events().size(), before);
}

// The caller needs the answer in its reference arguments when the call returns, so the question
// goes straight to the observer and not over the main queue, as the recorded thread name shows.
TEST_F(PlayerCoreTest, ProxyQuestionIsAnsweredOnTheCallersThread) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  int proxy = 0, port = 0;
  std::string host, auth;
  EXPECT_EQ(player->getProxyInfo("http://example.invalid/a", proxy, host, port, auth), 0);
  EXPECT_EQ(proxy, 1);
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 3128);
  EXPECT_EQ(observer.events().back().thread, CurrentThreadName());
}

}  // namespace
}  // namespace playertest

namespace playertest {
namespace {

// ---- instance commands and queries ----

TEST_F(PlayerCoreTest, InstanceCommandsAct) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  player->setVeloraSetting("rw.instance.set_playback_speed", "1.5");
  EXPECT_FLOAT_EQ(player->playbackSpeed(), 1.5f);
  player->setVeloraSetting("rw.instance.set_playback_speed", "abc");  // 0: out of range, ignored
  EXPECT_FLOAT_EQ(player->playbackSpeed(), 1.5f);

  // The command acts although its value is empty: what triggers the collection is the key.
  player->setVeloraSetting("rw.instance.collect_stat", "");
  EXPECT_EQ(player->manualStatCount(), 1);
  auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("an_reason"), "manual");
  // A manual collection is not the end: the final one still follows.
  player->stop(false);
  records = stats.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].at("an_reason"), "play_end");
}

TEST_F(PlayerCoreTest, QueriesAnswerLiveValues) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  struct Case {
    const char* key;
    const char* want;
  };
  settings->set("rw.instance.some_option", "kept");
  for (const Case& c :
       {Case{"ro.metadata.format", "mov,mp4,m4a,3gp,3g2,mj2"}, Case{"ro.instance.decode_video_use_mediacodec", "0"},
        Case{"ro.instance.datasouce_video_codec_name", "h264"}, Case{"ro.instance.datasouce_audio_codec_name", "aac"},
        Case{"ro.instance.current_audio", "1"}, Case{"ro.instance.current_subtitle", "-1"},
        Case{"ro.instance.is_using_native_render", "0"}, Case{"rw.instance.some_option", "kept"},
        Case{"rw.instance.never_set", "fallback"}}) {
    // Three sources are told apart here: live keys are answered by the player, an option from its
    // stored text, and a key that was not set by the fallback passed in.
    EXPECT_EQ(player->getVeloraSetting(c.key, "fallback"), c.want) << c.key;
  }
  Audio()->getMetaData().setInt64(velora::MediaMetaData::KEY_LAST_PRESENTED_TIME_US, 1999);
  Video()->getMetaData().setInt64(velora::MediaMetaData::KEY_LAST_PRESENTED_TIME_US, 0);
  // The larger of the two presented times is used and cut to milliseconds, so 1999 us reads 1.
  EXPECT_EQ(player->getVeloraSetting("ro.instance.current_pts", ""), "1");
}

TEST_F(PlayerCoreTest, ContainerVisibilityRecordsTwentyPeriods) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  player->setVeloraSetting("rw.instance.set_frame_hidden", "1");  // before the play begins: not recorded
  player->setVeloraSetting("rw.instance.set_frame_hidden", "0");
  // Opens the first visible period. The two changes made before it leave no trace in the list or
  // in the total.
  player->setUserPlayBeginTimeUs(clock->nowUs());
  bool visible = true;
  for (int i = 0; i < 21; ++i) {
    clock->advanceUs(100000);
    visible = !visible;
    // The option says hidden, so 0 means visible. The text "false" is not read as a zero: it hides
    // the container, as the 11 visible periods counted below confirm.
    player->setVeloraSetting("rw.instance.set_frame_hidden", visible ? "0" : "false");
  }
  const std::string periods = player->stat()->get("an_cvisiblity_dur");
  // Each recorded period has one colon, so counting colons counts periods.
  size_t count = 0;
  for (size_t at = periods.find(":"); at != std::string::npos; at = periods.find(":", at + 1)) ++count;
  EXPECT_EQ(count, 20u) << periods;
  EXPECT_EQ(periods.rfind("v:100", 0), 0u) << periods;
  // 21 switches end 21 periods, but the list stops at 20. The total goes on: periods 1, 3, 5 and
  // so on up to 21 were visible, 11 of them at 100 ms each.
  EXPECT_EQ(player->visibleTotalMs(), 1100) << "11 visible periods of 100 ms";
}

// With both track players present the audio player alone receives the time; the video player still
// answers -1, its unset value.
TEST_F(PlayerCoreTest, TargetTimeGoesToTheAudioPlayerFirst) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  player->setTargetTimeUs(700000);
  EXPECT_EQ(Audio()->getTargetTimeUs(), 700000);
  EXPECT_EQ(Video()->getTargetTimeUs(), -1);
}

}  // namespace
}  // namespace playertest

namespace playertest {
namespace {

// Random values for every command key: nothing crashes, the speed stays in
// its range and the queries still answer.
TEST_F(PlayerCoreTest, CommandValuesSurviveFuzzing) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  ASSERT_EQ(player->start(), 0);
  const std::vector<std::string> keys = {"rw.instance.set_playback_speed",
                                         "rw.instance.start_gif_record",
                                         "rw.instance.end_gif_record",
                                         "rw.instance.start_jpg_cut",
                                         "rw.instance.end_jpg_cut",
                                         "rw.instance.subtitle_time_offset_ms",
                                         "rw.instance.subtitle_time_diff_ms",
                                         "rw.instance.repeat_render_last_frame",
                                         "rw.instance.set_frame_hidden",
                                         "rw.instance.set_video_corner_radius_ratio",
                                         "rw.instance.set_render_delay_ms",
                                         "rw.instance.set_target_fps",
                                         "rw.instance.add_custom_t3_start_event",
                                         "rw.instance.control_cmd",
                                         "rw.instance.select_subtitle",
                                         "rw.instance.select_audio",
                                         "rw.instance.add_subtitle",
                                         "rw.instance.enable_preview_scheduler",
                                         "rw.instance.enable_adaptive_stream"};
  // The seeds cover a usable number, values too large for an integer or a double, nan, an empty
  // text, pairs and JSON; the helper feeds them and inputs derived from them.
  const std::vector<std::string> seeds = {"1.5", "0",     "-1", "/tmp/x.gif",    "a=5&b=-1", "99999999999999999999",
                                          "nan", "1e309", "",   "{\"buffer\":1}"};
  size_t n = 0;
  testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& value) {
    // Goes round the list of keys as the inputs arrive, so the inputs spread over the keys instead
    // of hitting one.
    player->setVeloraSetting(keys[n++ % keys.size()], value);
    const float speed = player->playbackSpeed();
    // Checks after each input and not just at the end, so the offending value stops the run. NaN
    // fails as well, because both comparisons are false for it.
    ASSERT_TRUE(speed >= 0.1f && speed <= 10.0f) << speed;
  });
  EXPECT_FALSE(player->getVeloraSetting("ro.instance.current_pts", "").empty());
  EXPECT_TRUE(nlohmann::json::accept(player->getVeloraSetting("ro.instance.datasouce_size", "")));
}

}  // namespace
}  // namespace playertest

namespace playertest {
namespace {

// The check sits inside getPositionUs, so the reads whose results are thrown away are what drives
// it. At an unchanged 400000 us, nothing is counted after 4 s and one case after 5 s more.
TEST_F(PlayerCoreTest, AFrozenPositionWhilePlayingIsCounted) {
  PrepareStartPlay();
  if (HasFatalFailure()) return;
  Audio()->getMetaData().setInt64(velora::MediaMetaData::KEY_LAST_PRESENTED_TIME_US, 400000);
  (void)player->getPositionUs(false);
  clock->advanceUs(4000000);
  (void)player->getPositionUs(false);
  EXPECT_EQ(player->forceLoadingCount(), 0) << "4 s is not frozen yet";
  clock->advanceUs(5000000);
  (void)player->getPositionUs(false);
  EXPECT_EQ(player->forceLoadingCount(), 1);
  // Moving on resets nothing but is not frozen.
  Audio()->getMetaData().setInt64(velora::MediaMetaData::KEY_LAST_PRESENTED_TIME_US, 900000);
  clock->advanceUs(6000000);
  (void)player->getPositionUs(false);
  EXPECT_EQ(player->forceLoadingCount(), 1);
}

}  // namespace
}  // namespace playertest

namespace playertest {
namespace {

// The status changes within the call itself, which is why it is checked before the Drain; the
// observer's report goes over the main queue.
TEST_F(PlayerCoreTest, T3IsRelayedWithThePlayingStatus) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  player->onT3(120, 1000, 1120);
  EXPECT_EQ(player->playStatStatus(), MediaPlayer::kPlayStatusPlaying);
  Drain();
  EXPECT_EQ(observer.count("statT3"), 1u);
}

}  // namespace
}  // namespace playertest

namespace playertest {
namespace {

// The download side of an input, as far as play messages go.
class PlayMessageRecorder final : public r2::MediaDataSourceObserver {
 public:
  void onContainerFormat(const char*) override {}
  int onCheckDLBufferLimitResume(const char*, int64_t, int64_t, bool) override { return 0; }
  // Keeps the kind and drops values and text, since the test asks which messages come and how
  // often.
  void onPlayMessage(r2::MediaPlayMessage kind, int64_t, int64_t, const std::string&) override {
    std::lock_guard lock(mutex);
    kinds.push_back(static_cast<int>(kind));
  }
  void getDataSourceSize(int64_t&, int64_t&, int64_t&) override {}
  int32_t getSupportRangeDetectResult() override { return 1; }
  bool isHttpLiveSingleStream() override { return false; }
  int64_t getRecentDownloadAvgSpeed(int64_t) override { return -1; }
  void onSetSwitchSameSource(const std::string&, bool) override {}
  int64_t getTotalReadBytes() override { return -1; }
  bool isFileCacheCompleted() override { return false; }
  int64_t getInitFileCachedBytes() override { return -1; }
  bool isDLBufferLimitPaused() override { return false; }

  std::vector<int> snapshot() {
    std::lock_guard lock(mutex);
    return kinds;
  }
  std::mutex mutex;
  std::vector<int> kinds;
};

TEST_F(PlayerCoreTest, TheDownloadSideHearsTheFirstFrameOnceAndTheStopBegin) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  auto recorder = std::make_shared<PlayMessageRecorder>();
  const auto streams = player->dataSource()->getStreams();
  ASSERT_EQ(streams.size(), 1u);
  streams[0]->setMediaDataSourceObserver(recorder);
  // The first frame is reported twice. The observer hears both, the download side gets its T3
  // message for the first one alone.
  player->notifyFirstRender(clock->nowUs());
  player->notifyFirstRender(clock->nowUs() + 1000);
  Drain();
  EXPECT_EQ(recorder->snapshot(), std::vector<int>{r2::kMediaPlayMessageT3});
  EXPECT_EQ(observer.count("renderStarting 0"), 2u);
  // The message goes out within the call: the snapshot that follows is taken without a Drain.
  player->notifyPlayerStopBegin();
  EXPECT_EQ(recorder->snapshot(), (std::vector<int>{r2::kMediaPlayMessageT3, r2::kMediaPlayMessageStopBegin}));
  streams[0]->setMediaDataSourceObserver(nullptr);
}

}  // namespace
}  // namespace playertest

namespace playertest {
namespace {

// ---- the statistics record ----

TEST_F(PlayerCoreTest, ScriptedPlayGivesTheGoldenRecord) {
  settings->set("rw.instance.business_unit", "unit-7");
  settings->set("rw.instance.velora_instance_id", "group-3");
  settings->set("rw.instance.cdn_url", "https://user:pw@cdn.example/v/a.m3u8?sig=SECRET#t=5");
  settings->set("rw.instance.http_headers", "Authorization: Bearer SECRET");
  PrepareStartPlay();
  // Play time counts from here and the clock has not moved since the player's birth, so play
  // duration and end time agree: 90000 ms at the manual collection and 100000 after another 10 s.
  player->onRealPlayStart();
  clock->advanceUs(90000000);
  player->setVeloraSetting("rw.instance.collect_stat", "");
  clock->advanceUs(10000000);
  player->stop(false);
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 2u);
  const auto& manual = records[0];
  const auto& last = records[1];
  struct Want {
    const char* key;
    const char* manual;  // null: absent
    const char* final;
  };
  const Want golden[] = {
      {"an_reason", "manual", "play_end"},
      {"ev_ac", "velora_manual", "velora"},
      {"a_result", "0", "0"},
      {"a_player_type", "1", "1"},
      {"an_vt_exists", "1", "1"},
      {"an_at_exists", "1", "1"},
      {"an_play_dur", "90000", "100000"},
      {"a_end_time", "90000", "100000"},
      {"a_bu", "unit-7", "unit-7"},
      {"an_instance_id", "group-3", "group-3"},
      {"an_mc_sc", "1", "1"},
      {"an_last_ps", "1.00", "1.00"},
      {"an_opensles", "0", "0"},
      {"an_sles_reuse", "0", "0"},
      {"a_hw_live", "0", "0"},
      {"a_realfps", "0.00", "0.00"},
      {"edge_cmd_ext_infos", nullptr, nullptr},  // empty text stores nothing
      {"rw.instance.business_unit", "unit-7", "unit-7"},
      // A signed URL loses its user information, query and fragment; header
      // options stay out of the record.
      {"rw.instance.cdn_url", "https://cdn.example/v/a.m3u8", "https://cdn.example/v/a.m3u8"},
      {"rw.instance.http_headers", nullptr, nullptr},
      {"an_st_exists", nullptr, nullptr},
      {"a_low_mem", nullptr, nullptr},
      {"an_aps_c", nullptr, nullptr},
  };
  for (const auto& w : golden) {
    for (const auto& [record, want] : {std::pair{&manual, w.manual}, std::pair{&last, w.final}}) {
      auto it = record->find(w.key);
      if (want == nullptr) {
        // The text after << is evaluated on failure, that is when the key was found; on a pass the
        // iterator is end() and must not be read. For the same reason the other branch asserts
        // before it looks at the value.
        EXPECT_EQ(it, record->end()) << w.key << " = " << it->second;
      } else {
        ASSERT_NE(it, record->end()) << w.key;
        EXPECT_EQ(it->second, want) << w.key;
      }
    }
  }
  // Searches every value of both records, so the marker is found even if it was copied to a key
  // other than the option it was set with.
  for (const auto& record : records) {
    for (const auto& [key, value] : record) {
      EXPECT_EQ(value.find("SECRET"), std::string::npos) << key;
    }
  }
  EXPECT_GE(std::atoi(last.at("an_mp_sc").c_str()), 1);
}

// Once a play_end record is out, later uploads are ignored whatever their reason. The error code
// -5 thus survives the 0 of an ordinary end that follows it.
TEST_F(PlayerCoreTest, TheFirstPlayEndIsFinal) {
  PrepareStartPlay();
  player->setStatResultAndUpload(-5, "play_end");
  player->setStatResultAndUpload(0, "manual");
  player->setStatResultAndUpload(0, "play_end");
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("a_result"), "-5");
  // No played time: no render rate.
  EXPECT_EQ(records[0].count("a_realfps"), 0u);
  // onRealPlayStart was not called here, so there is no played time and the key is left out rather
  // than set to 0.
  EXPECT_EQ(records[0].count("an_play_dur"), 0u);
}

// A play end asked for while statistics are off does not count as the final one: after switching
// them on again the same reason still makes a record.
TEST_F(PlayerCoreTest, DisabledStatisticsMakeNoRecord) {
  PrepareStartPlay();
  player->setDisableStat(true);
  player->setStatResultAndUpload(0, "play_end");
  EXPECT_TRUE(stats.records().empty());
  player->setDisableStat(false);
  player->setLowMemory(true);
  player->setStatResultAndUpload(0, "play_end");
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("a_low_mem"), "1");
}

// The slow-task log belongs to the whole process, so whatever earlier tests left in it is taken
// out before the tasks are added; otherwise the total and the ranking would be off.
TEST_F(PlayerCoreTest, SlowTasksListTheTenMostFrequent) {
  PrepareStartPlay();
  (void)turbo::SlowTaskLogger::getInstance().takeAll();
  // Task i ran i times, 3 ms each.
  for (int i = 1; i <= 12; ++i) {
    // 3000 us a run is what shows as the 3 in "task12,12,3", after the name and the number of
    // runs.
    for (int k = 0; k < i; ++k) turbo::SlowTaskLogger::getInstance().addSlowTask("task" + std::to_string(i), 3000);
  }
  player->setStatResultAndUpload(0, "manual");
  auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  // 1 + 2 + ... + 12 = 78: the total includes the tasks that do not make it into the list.
  EXPECT_EQ(records[0].at("an_slowtc"), "78");
  const std::string& list = records[0].at("an_slowts");
  EXPECT_EQ(list.rfind("task12,12,3|task11,11,3|", 0), 0u) << list;
  // Ten entries are joined by nine separators; tasks 1 and 2 ran least and fall out.
  EXPECT_EQ(std::count(list.begin(), list.end(), '|'), 9);
  EXPECT_EQ(list.find("task2,"), std::string::npos);
  // The log was emptied by the first record.
  player->setStatResultAndUpload(0, "manual");
  records = stats.records();
  EXPECT_EQ(records[1].at("an_slowtc"), "78");  // kept from before; nothing new
  EXPECT_TRUE(turbo::SlowTaskLogger::getInstance().takeAll().empty());
}

TEST_F(PlayerCoreTest, SeekFiguresReachTheRecord) {
  settings->set("vl_stat_level", "7");
  ASSERT_EQ(Prepare("av.mp4"), 0);
  // Two user seeks (one precise, 2 s), one inner seek of 0.5 ms.
  player->setStatIsPreciseSeek(true);
  player->setStatPreciseSeekEstimateDecodeDuration(40);
  player->setStatPreciseSeekActualDecodeDuration(55);
  player->setStatPreciseSeekTimeDistance(900);
  ASSERT_TRUE(player->seekTo(500000, false, true));
  clock->advanceUs(2000000);
  player->onSeekOver(nullptr, player->nowUs());
  player->setStatIsPreciseSeek(false);
  ASSERT_TRUE(player->seekTo(100000, false, false));
  clock->advanceUs(1000000);
  player->onSeekOver(nullptr, player->nowUs());
  ASSERT_TRUE(player->seekToInner(300000, false));
  clock->advanceUs(500);
  player->onSeekOver(nullptr, player->nowUs());
  EXPECT_EQ(player->preciseSeekCount(), 1);

  player->setStatResultAndUpload(0, "play_end");
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.at("an_seek_start_c"), "2");
  EXPECT_EQ(r.at("an_seek_over_c"), "2");
  // The user seeks took 2 s and 1 s, 3000 ms in all and 1500 ms on average over the two that
  // ended. The inner seek is left out of both figures.
  EXPECT_EQ(r.at("an_seek_t_dur"), "3000");
  EXPECT_EQ(r.at("an_seek_av_dur"), "1500");
  EXPECT_EQ(r.at("an_seek_i_start_c"), "1");
  EXPECT_EQ(r.at("an_seek_i_over_c"), "1");
  EXPECT_EQ(r.count("an_seek_it_dur"), 0u);  // under 1 ms
  // The three figures set above in the order estimated decoding, actual decoding and distance.
  EXPECT_EQ(r.at("a_pseek_info"), "40;55;900");
  // The final record resets the start counts.
  EXPECT_EQ(player->seekCounters().startCount, 0);
  EXPECT_EQ(player->seekCounters().innerStartCount, 0);
}

TEST_F(PlayerCoreTest, UserPlayBeginOffsetAndVisibleTime) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  const int64_t born = clock->nowUs();
  player->setUserPlayBeginTimeUs(0);  // ignored
  // Becomes the reference for the visible time as well: 250 ms after the player's birth, although
  // the clock has not got there yet.
  player->setUserPlayBeginTimeUs(born + 250000);
  clock->advanceUs(4000000);
  player->setContainerVisible(false);
  clock->advanceUs(3000000);
  player->setContainerVisible(true);
  clock->advanceUs(1000000);
  player->setStatResultAndUpload(0, "manual");
  clock->advanceUs(1000000);
  player->setStatResultAndUpload(0, "play_end");
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("an_adjust_bt_offset"), "250");
  // Visible from 0.25 s to 4 s and from 7 s on; the open period is counted
  // once even though two records were made.
  EXPECT_EQ(records[0].at("an_cvisible_t_dur"), "4750");
  // 4 s less the 0.25 s offset is 3750 ms, and the second from 7 s to 8 s makes 4750 in the manual
  // record. The next second gives 5750 here; adding the open period afresh at each record would
  // give more.
  EXPECT_EQ(records[1].at("an_cvisible_t_dur"), "5750");
}

// The line for a subtitle holds its type, cost, result and charset. The first was created 2500 us
// before its result; the second has no creation time and shows -1, an empty charset and, having
// failed, its raw text as a fifth part.
TEST_F(PlayerCoreTest, PluginSubtitleResultLines) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  auto fresh = std::make_shared<velora::PluginSubtitle>();
  fresh->type = "srt";
  fresh->charset = "GBK";
  fresh->createTimeUs = clock->nowUs();
  clock->advanceUs(2500);
  player->statAddPluginSubtitleResult(fresh, 0);
  auto broken = std::make_shared<velora::PluginSubtitle>();
  broken->type = "ass";
  broken->rawBase64 = "e30=";
  player->statAddPluginSubtitleResult(broken, -2);
  player->setStatResultAndUpload(0, "manual");
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("an_aps_info"), "srt;2500;0;GBK|ass;-1;-2;;e30=");
}

struct OptionCase {
  const char* name;
  const char* value;
  // True when the name alone keeps the option out of the record; the value is then not checked any
  // further.
  bool leftOut;
  const char* reported;
};

// Names are judged first and without regard to case, as Http_Header shows. The value of any other
// option is cut just when it is a URL: user information, query and fragment go, while host, port
// and path stay.
TEST(PlayerStatOptions, CredentialsStayOutAndUrlsLoseTheirSecrets) {
  const OptionCase cases[] = {
      {"rw.instance.business_unit", "a?b#c", false, "a?b#c"},  // not a URL: as it stands
      {"rw.instance.url", "http://h/p?token=1", false, "http://h/p"},
      {"rw.instance.url", "https://u:p@h:8443/p/q.mp4#frag", false, "https://h:8443/p/q.mp4"},
      {"rw.instance.proxy_info", "10.0.0.1:3128", true, ""},
      {"rw.instance.Http_Header", "X: y", true, ""},
      {"rw.instance.auth_token", "abc", true, ""},
      {"rw.instance.cookie", "a=b", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r2::MediaPlayer::isCredentialOption(c.name), c.leftOut) << c.name;
    if (!c.leftOut) {
      EXPECT_EQ(r2::MediaPlayer::reportedOptionValue(c.value), c.reported) << c.value;
    }
  }
}

// ---- track selection ----

std::shared_ptr<velora::MediaTrack> Described(int type, const char* title, const char* language,
                                              const char* pluginId = nullptr) {
  // A null argument leaves its key unset. For the plug-in id this differs from an empty text,
  // which marks the track as a plug-in but stores no id.
  auto track = std::make_shared<velora::trackkit::ScriptedTrack>();
  track->getMetaData().setInt32(velora::MediaMetaData::KEY_TRACK_TYPE, type);
  if (title != nullptr) track->getMetaData().setString(velora::MediaMetaData::KEY_TITLE, title);
  if (language != nullptr) track->getMetaData().setString(velora::MediaMetaData::KEY_LANGUAGE, language);
  if (pluginId != nullptr) {
    track->getMetaData().setInt32(velora::MediaMetaData::KEY_IS_PLUGIN, 1);
    if (*pluginId != '\0') track->getMetaData().setString(velora::MediaMetaData::KEY_RESOURCE_ID, pluginId);
  }
  return track;
}

// An equal title is worth 75 and an equal language 25. The comparison minds the case, so full
// against Full scores nothing, and the fillers unknown and und match nothing either. An equal
// plug-in id gives 100 whatever the titles are; different ids fall back to title and language.
TEST(PlayerMatchScore, ScoresTitleLanguageAndPluginId) {
  struct Case {
    std::shared_ptr<velora::MediaTrack> candidate, last;
    int want;
  };
  const Case cases[] = {
      {Described(3, "Full", "eng"), Described(3, "Full", "eng"), 100},
      {Described(3, "Full", "fra"), Described(3, "Full", "eng"), 75},
      {Described(3, "Other", "eng"), Described(3, "Full", "eng"), 25},
      {Described(3, "unknown", "eng"), Described(3, "unknown", "eng"), 25},
      {Described(3, "und", "und"), Described(3, "und", "und"), 0},
      {Described(3, "full", "ENG"), Described(3, "Full", "eng"), 0},
      {Described(3, nullptr, nullptr), Described(3, nullptr, nullptr), 0},
      // Two plug-in tracks without ids are the same plug-in subtitle.
      {Described(3, nullptr, nullptr, ""), Described(3, nullptr, nullptr, ""), 100},
      {Described(3, "a", nullptr, "id-1"), Described(3, "b", nullptr, "id-1"), 100},
      {Described(3, "a", "eng", "id-1"), Described(3, "a", "fra", "id-2"), 75},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r2::MediaPlayer::calcMatchScore(cases[i].candidate, cases[i].last), cases[i].want) << i;
  }
}

// Returns the index of the nth track of a type, counted from 0, or -1. nth goes down on a track of
// the right type alone, because && stops before it otherwise. The tests pass 1 for video, 2 for
// audio and 3 for subtitles.
int TrackOfType(MediaPlayer& p, int type, int nth) {
  const size_t count = p.dataSource()->getTrackCount();
  for (size_t i = 0; i < count; ++i) {
    auto track = p.dataSource()->getTrack(i);
    if (track && track->getTrackType() == type && nth-- == 0) return static_cast<int>(i);
  }
  return -1;
}

TEST_F(PlayerCoreTest, SubtitleSelectionRules) {
  PrepareStartPlay("tracks.mp4");
  const int count = static_cast<int>(player->dataSource()->getTrackCount());
  // Indexes run from 0 to 4, so the count itself serves below as the first index that does not
  // exist.
  ASSERT_EQ(count, 5);
  const int first = TrackOfType(*player, 3, 0);
  const int second = TrackOfType(*player, 3, 1);
  ASSERT_GE(second, 0);

  EXPECT_TRUE(player->selectSubtitle(-1));  // nothing to switch off
  // Switching off with nothing on succeeds without being counted. The two refused choices after it
  // are counted, hence the 2.
  EXPECT_EQ(player->subtitleSelectCount(), 0);
  EXPECT_FALSE(player->selectSubtitle(count));
  EXPECT_FALSE(player->selectSubtitle(TrackOfType(*player, 2, 0)));  // an audio track
  EXPECT_EQ(player->subtitleSelectCount(), 2);
  EXPECT_FALSE(player->getSubtitlePlayer());

  EXPECT_TRUE(player->selectSubtitle(first));
  auto subtitle = player->getSubtitlePlayer();
  ASSERT_TRUE(subtitle);
  EXPECT_EQ(player->getSubtitlePlayerIndex(), first);
  EXPECT_TRUE(player->dataSource()->getTrack(first)->isSelected());
  EXPECT_TRUE(player->selectSubtitle(first));  // the same track: same player
  EXPECT_EQ(player->getSubtitlePlayer().get(), subtitle.get());

  EXPECT_TRUE(player->selectSubtitle(second));
  EXPECT_EQ(player->getSubtitlePlayerIndex(), second);
  // Changing the track also takes the selection off the old one; otherwise two subtitle tracks
  // would be marked as selected.
  EXPECT_FALSE(player->dataSource()->getTrack(first)->isSelected());
  EXPECT_EQ(player->getVeloraSetting("ro.instance.current_subtitle", ""), std::to_string(second));

  player->setVeloraSetting("rw.instance.select_subtitle", "");  // empty: no change
  EXPECT_EQ(player->getSubtitlePlayerIndex(), second);
  player->setVeloraSetting("rw.instance.select_subtitle", "-1");
  EXPECT_FALSE(player->getSubtitlePlayer());
  EXPECT_EQ(player->getSubtitlePlayerIndex(), -1);
  EXPECT_EQ(player->subtitleSelectCount(), 5);

  player->stop(false);
  const auto records = stats.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().at("an_ssc"), "5");
}

TEST_F(PlayerCoreTest, AudioSelectionRules) {
  PrepareStartPlay("tracks.mp4");
  const int main = TrackOfType(*player, 2, 0);
  const int commentary = TrackOfType(*player, 2, 1);
  ASSERT_GE(commentary, 0);
  EXPECT_EQ(player->getVeloraSetting("ro.instance.current_audio", ""), std::to_string(main));
  EXPECT_FALSE(player->selectAudioTrack(TrackOfType(*player, 3, 0)));
  EXPECT_FALSE(player->selectAudioTrack(-7));
  EXPECT_TRUE(player->selectAudioTrack(main));  // already playing
  player->setVeloraSetting("rw.instance.select_audio", std::to_string(commentary));
  EXPECT_EQ(player->getVeloraSetting("ro.instance.current_audio", ""), std::to_string(commentary));
  EXPECT_FALSE(player->dataSource()->getTrack(main)->isSelected());
  EXPECT_TRUE(player->dataSource()->getTrack(commentary)->isSelected());
  // All four choices so far count: the two refused ones, the track that was already playing and
  // the change to the commentary. Switching the audio off afterwards leaves the number at 4.
  EXPECT_EQ(player->audioSelectCount(), 4);
  EXPECT_TRUE(player->selectAudioTrack(-1));
  EXPECT_EQ(player->getVeloraSetting("ro.instance.current_audio", ""), "-1");
  EXPECT_EQ(player->audioSelectCount(), 4);
}

TEST_F(PlayerCoreTest, BestMatchCarriesTheChoiceOver) {
  PrepareStartPlay("tracks.mp4");
  const int fraAudio = TrackOfType(*player, 2, 1);
  const int fraSubtitle = TrackOfType(*player, 3, 1);
  // The language alone (25) still wins over nothing.
  EXPECT_TRUE(player->selectBestMatchTrack(Described(2, "Other", "fra")));
  EXPECT_EQ(player->getVeloraSetting("ro.instance.current_audio", ""), std::to_string(fraAudio));
  // Title and language both fit the second subtitle track, 75 + 25, while the first fits in
  // neither and scores 0.
  EXPECT_TRUE(player->selectBestMatchTrack(Described(3, "Forced", "fra")));
  EXPECT_EQ(player->getSubtitlePlayerIndex(), fraSubtitle);
  EXPECT_FALSE(player->selectBestMatchTrack(Described(3, "None", "deu")));  // every track scores 0
  // Video: scored, then refused.
  EXPECT_FALSE(player->selectBestMatchTrack(Described(1, nullptr, "eng")));
}

}  // namespace
}  // namespace playertest

namespace playertest {
namespace {

// ---- plug-in subtitles ----

std::string SubtitleJson(const std::string& id, const std::string& url, const std::string& content = "") {
  // An empty argument leaves its key out, so SubtitleJson("ext-2", "") gives a request with
  // neither content nor URL. The type is srt in each request.
  nlohmann::json j;
  if (!id.empty()) j["subtitle_id"] = id;
  if (!url.empty()) j["subtitle_url"] = url;
  if (!content.empty()) j["subtitle_content"] = content;
  j["subtitle_type"] = "srt";
  return j.dump();
}

class PluginSubtitleTest : public PlayerCoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first: it makes the looper and the drain queue, and ends with an
    // assertion if either cannot start.
    PlayerCoreTest::SetUp();
    // A subtitle that cannot be opened fails at once.
    settings->__setPresetValue("vl_ds_retry_count", "1");
    settings->__setPresetValue("vl_ds_retry_sleep", "0");
  }
  // Drains the main queue until `done` holds; the time bound is a hang guard.
  template <class Pred>
  bool DrainUntil(Pred done) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > guard) return false;
      // Runs the handlers posted so far; the yield then lets threads outside the main queue get on
      // with the work that posts the next result.
      Drain();
      std::this_thread::yield();
    }
    return true;
  }
  size_t Results(int result) { return observer.count("subtitleResult " + std::to_string(result)); }
};

TEST_F(PluginSubtitleTest, AddedOnceAndRefusedUntilReady) {
  Make("tracks.mp4");
  // Not prepared yet: refused.
  player->setVeloraSetting("rw.instance.add_subtitle", SubtitleJson("ext-1", *dir + "/text.srt"));
  Drain();
  EXPECT_EQ(Results(-2), 1u);
  ASSERT_EQ(player->prepare(false, 0), 0);
  Drain();
  ASSERT_EQ(player->start(), 0);
  // A new track goes to the end of the list, so the old count is also the index expected for the
  // added one.
  const size_t before = player->dataSource()->getTrackCount();

  player->setVeloraSetting("rw.instance.add_subtitle", SubtitleJson("ext-1", *dir + "/text.srt"));
  ASSERT_TRUE(observer.waitFor("subtitleResult 0"));
  Drain();
  ASSERT_EQ(player->dataSource()->getTrackCount(), before + 1);
  auto added = player->dataSource()->getTrack(before);
  std::string id;
  ASSERT_TRUE(added->getMetaData().getString(velora::MediaMetaData::KEY_RESOURCE_ID, id));
  EXPECT_EQ(id, "ext-1");
  const auto map = player->getPluginSubtitleMap();
  ASSERT_EQ(map.count("ext-1"), 1u);
  EXPECT_EQ(map.at("ext-1")->index, static_cast<int64_t>(before));

  // The same id again: reported at once for the stored subtitle, no new track.
  player->setVeloraSetting("rw.instance.add_subtitle", SubtitleJson("ext-1", *dir + "/second.srt"));
  Drain();
  EXPECT_EQ(Results(0), 2u);
  EXPECT_EQ(player->dataSource()->getTrackCount(), before + 1);
  // The id alone decides. The second request named another file, but the stored subtitle keeps its
  // first URL.
  EXPECT_EQ(player->getPluginSubtitleMap().at("ext-1")->url, *dir + "/text.srt");

  // Neither content nor URL.
  player->setVeloraSetting("rw.instance.add_subtitle", SubtitleJson("ext-2", ""));
  Drain();
  EXPECT_EQ(Results(-2), 2u);

  player->stop(false);
  const auto records = stats.records();
  ASSERT_FALSE(records.empty());
  // Four requests: the one before the preparation and the one with neither content nor URL failed,
  // the new one and its repetition succeeded. Each has its line in the info text, so four lines
  // are joined by three separators.
  EXPECT_EQ(records.back().at("an_aps_c"), "4");
  EXPECT_EQ(records.back().at("an_apss_c"), "2");
  EXPECT_EQ(records.back().at("an_apsf_c"), "2");
  const std::string info = records.back().at("an_aps_info");
  EXPECT_EQ(std::count(info.begin(), info.end(), '|'), 3) << info;
}

// A new player restores the plug-in subtitle of the old one: the selection
// waits behind the adds queued before it, whatever the embedded tracks say.
TEST_F(PluginSubtitleTest, PluginChoiceIsRestoredAfterTheAdds) {
  PrepareStartPlay("tracks.mp4");
  const size_t embedded = player->dataSource()->getTrackCount();
  ASSERT_TRUE(player->addSubtitle(velora::PluginSubtitle::pluginSubtitleObjectFromJson(
      SubtitleJson("ext-a", "", "1\n00:00:00,000 --> 00:00:01,000\nfirst\n"))));
  ASSERT_TRUE(player->addSubtitle(
      velora::PluginSubtitle::pluginSubtitleObjectFromJson(SubtitleJson("ext-b", *dir + "/second.srt"))));
  // The old player played "ext-b", titled like an embedded track.
  EXPECT_TRUE(player->selectBestMatchTrack(Described(3, "Full", "eng", "ext-b")));
  // The selection answered true before the track could be chosen, so the test waits for the index
  // to change from -1.
  ASSERT_TRUE(DrainUntil([&] { return player->getSubtitlePlayerIndex() != -1; }));
  // The added tracks follow the embedded ones in the order of the requests, ext-a first, so ext-b
  // is at embedded + 1, which is 6 with five embedded tracks. The embedded Full/eng track would
  // score 100 too but must not win.
  EXPECT_EQ(player->getSubtitlePlayerIndex(), static_cast<int32_t>(embedded + 1));
  EXPECT_EQ(Results(0), 2u);
}

// Random add requests given in memory (a URL that cannot be opened is
// retried on the data source's own schedule): each one is answered once,
// with a known result, and nothing breaks.
TEST_F(PluginSubtitleTest, AddRequestsSurviveFuzzing) {
  PrepareStartPlay("av.mp4");
  const std::vector<std::string> seeds = {
      SubtitleJson("a", "", "1\n00:00:00,000 --> 00:00:01,000\nx\n"),
      SubtitleJson("b", "", "1\n00:00:00,000 --> 00:00:01,000\n<i>y</i>\n\n2\n00:00:01,000 --> 00:00:02,000\nz\n"),
      SubtitleJson("", ""),
      R"({"subtitle_id":7,"subtitle_lang":null,"subtitle_sub_type":"x"})",
      "not json",
      "",
  };
  size_t sent = 0;
  testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& value) {
    player->setVeloraSetting("rw.instance.add_subtitle", value);
    ++sent;
  });
  // The counter goes up with the request itself, even for text that is not JSON, so it can be
  // compared before the answers are in.
  EXPECT_EQ(static_cast<int32_t>(sent), player->pluginSubtitleAddCount());
  ASSERT_TRUE(DrainUntil([&] {
    size_t answered = 0;
    for (const auto& name : observer.names()) answered += name.rfind("subtitleResult ", 0) == 0 ? 1 : 0;
    return answered >= sent;
  })) << sent
      << " sent, " << observer.names().size() << " events";
  for (const auto& name : observer.names()) {
    if (name.rfind("subtitleResult ", 0) != 0) continue;
    EXPECT_TRUE(name == "subtitleResult 0" || name == "subtitleResult -1" || name == "subtitleResult -2") << name;
  }
}

}  // namespace
}  // namespace playertest

namespace playertest {
namespace {

// ---- consumer exchange ----

// Where one consumer points: its source, its error listener and its player.
struct Wiring {
  velora::MediaBufferSource* source = nullptr;
  // Locked from the consumer's weak reference; null once the listener is gone.
  std::shared_ptr<velora::MediaConsumerListener> listener;
  velora::MediaPlayer* player = nullptr;
  // Compares the three references as pointers, so equal means the same objects and not similar
  // ones.
  bool operator==(const Wiring&) const = default;
};

Wiring WiringOf(velora::MediaConsumer* consumer) {
  return Wiring{consumer->bufferSource(), consumer->_listener.lock(), consumer->mediaPlayer()};
}

TEST_F(PlayerCoreTest, DoubleExchangeRestoresEveryBackReference) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  auto first = player;
  auto second = std::make_shared<MediaPlayer>(*dir + "/av.mp4", &delegate, &stats, settings, Context());
  ASSERT_EQ(second->prepare(false, 0), 0);
  Drain();

  struct Side {
    velora::MediaTrackPlayer* track;
    // A reference of the test's own, so the consumer stays valid while the players pass it back
    // and forth.
    turbo::refcount_ptr<velora::MediaConsumer> consumer;
    Wiring wiring;
  };
  const auto sides = [&](MediaPlayer& p) {
    std::vector<Side> out;
    for (velora::MediaTrackPlayer* t : {static_cast<velora::MediaTrackPlayer*>(p.videoPlayer().get()),
                                        static_cast<velora::MediaTrackPlayer*>(p.audioPlayer().get())}) {
      auto c = t->getConsumer();
      // Bound as a started track player binds it.
      if (c->bufferSource() == nullptr) c->setBufferSource(t);
      out.push_back(Side{t, c, WiringOf(c.get())});
    }
    return out;
  };
  // Taken before the first exchange and kept as the reference for all later checks. In both lists
  // index 0 is the video side and index 1 the audio side.
  const auto a = sides(*first);
  const auto b = sides(*second);
  for (size_t k = 0; k < 2; ++k) {
    // Before: each consumer serves its own player.
    EXPECT_EQ(a[k].wiring.player, static_cast<velora::MediaPlayer*>(first.get()));
    EXPECT_EQ(a[k].wiring.source, static_cast<velora::MediaBufferSource*>(a[k].track));
    ASSERT_TRUE(a[k].wiring.listener);
    // The players must begin with different consumers, or the exchange would have nothing to show.
    EXPECT_NE(a[k].consumer.get(), b[k].consumer.get());
  }

  first->exchangeVideoConsumer(*second);
  first->exchangeAudioConsumer(*second);
  for (size_t k = 0; k < 2; ++k) {
    // Each consumer moved with all three references to its new owner.
    EXPECT_EQ(a[k].track->getConsumer().get(), b[k].consumer.get()) << k;
    EXPECT_EQ(b[k].track->getConsumer().get(), a[k].consumer.get()) << k;
    // The wiring belongs to the place and not to the consumer: the one that came from the second
    // player now carries what the first player's consumer had before.
    EXPECT_EQ(WiringOf(b[k].consumer.get()), a[k].wiring) << k;
    EXPECT_EQ(WiringOf(a[k].consumer.get()), b[k].wiring) << k;
  }

  first->exchangeVideoConsumer(*second);
  first->exchangeAudioConsumer(*second);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(a[k].track->getConsumer().get(), a[k].consumer.get()) << k;
    EXPECT_EQ(b[k].track->getConsumer().get(), b[k].consumer.get()) << k;
    EXPECT_EQ(WiringOf(a[k].consumer.get()), a[k].wiring) << k;
    EXPECT_EQ(WiringOf(b[k].consumer.get()), b[k].wiring) << k;
  }
  // TearDown stops the fixture's player alone, so the second one is stopped here.
  second->stop(true);
}

// If one side lacks the track player, nothing moves at all. Otherwise the other player would give
// its consumer away to a player with no place for it and get none back.
TEST_F(PlayerCoreTest, ExchangeNeedsBothTrackPlayers) {
  ASSERT_EQ(Prepare("audio.m4a"), 0);  // no video player
  auto other = std::make_shared<MediaPlayer>(*dir + "/av.mp4", &delegate, &stats, settings, Context());
  ASSERT_EQ(other->prepare(false, 0), 0);
  Drain();
  auto otherVideo = other->videoPlayer()->getConsumer();
  player->exchangeVideoConsumer(*other);
  EXPECT_EQ(other->videoPlayer()->getConsumer().get(), otherVideo.get());
  EXPECT_EQ(otherVideo->mediaPlayer(), static_cast<velora::MediaPlayer*>(other.get()));
  other->stop(true);
}

TEST_F(PlayerCoreTest, NewVideoConsumerIsWiredIn) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  auto video = player->videoPlayer();
  auto fresh = delegate.createAndSetVideoConsumer(player.get(), false);
  ASSERT_TRUE(fresh);
  // The links have to be set both ways: the track player takes the consumer, and the consumer
  // learns which source it pulls from and which player it serves.
  player->setNewVideoConsumer(fresh);
  EXPECT_EQ(video->getConsumer().get(), fresh.get());
  EXPECT_EQ(fresh->bufferSource(), static_cast<velora::MediaBufferSource*>(video.get()));
  EXPECT_EQ(fresh->mediaPlayer(), static_cast<velora::MediaPlayer*>(player.get()));

  // Without a video player nothing is wired.
  auto audioOnly = std::make_shared<MediaPlayer>(*dir + "/audio.m4a", &delegate, &stats, settings, Context());
  ASSERT_EQ(audioOnly->prepare(false, 0), 0);
  Drain();
  auto unused = delegate.createAndSetVideoConsumer(audioOnly.get(), false);
  audioOnly->setNewVideoConsumer(unused);
  EXPECT_EQ(unused->bufferSource(), nullptr);
  EXPECT_EQ(unused->mediaPlayer(), nullptr);
  audioOnly->stop(true);
}

}  // namespace
}  // namespace playertest

namespace playertest {
namespace {

// A video consumer that records what the instance commands hand it, and
// reports itself as the native renderer.
class CommandRecordingConsumer : public velora::trackkit::CpuVideoConsumer {
 public:
  CommandRecordingConsumer() : CpuVideoConsumer(velora::TrackPlayerContext::defaults(), true) {}
  int32_t getConsumerType() const override { return 1; }
  void postJpgCut(const char* path, std::string info) override {
    // A command that ends a recording passes no path; the null is written as (none), because
    // building a string from a null pointer is undefined.
    calls.push_back("jpg " + std::string(path != nullptr ? path : "(none)") + " [" + info + "]");
  }
  void postGifRecord(const char* path, std::string info) override {
    calls.push_back("gif " + std::string(path != nullptr ? path : "(none)") + " [" + info + "]");
  }
  void setRenderDelayUs(int64_t delayUs) override { calls.push_back("delay " + std::to_string(delayUs)); }
  void setTargetFps(int32_t fps) override { calls.push_back("fps " + std::to_string(fps)); }
  void setCornerRadius(float radius) override { calls.push_back("corner " + std::to_string(radius)); }
  void repeatRenderLastFrame(int64_t timeUs) override { calls.push_back("repeat " + std::to_string(timeUs)); }
  std::vector<std::string> calls;
};

// Each command key that acts on the video output, in the state it needs:
// what reaches the consumer, or that nothing does.
TEST_F(PlayerCoreTest, CommandKeysReachTheVideoOutput) {
  PrepareStartPlay();
  if (HasFatalFailure()) return;
  // The test keeps its own typed reference to read the calls, while the player uses the same
  // object as its output.
  turbo::refcount_ptr<CommandRecordingConsumer> consumer(new CommandRecordingConsumer());
  player->setNewVideoConsumer(turbo::refcount_ptr<velora::VideoConsumer>(consumer));
  // These parameters are stored ahead of the commands and reach the consumer as the info text,
  // which the recorder shows in brackets.
  settings->set("rw.instance.set_gif_parameters", "fps=10");
  settings->set("rw.instance.set_jpg_parameters", "q=2");
  struct Step {
    const char* action;  // "play", "pause", or a key to set
    const char* value;
    const char* want;  // the consumer's newest call after the step, "" for none new
  };
  const Step steps[] = {
      {"rw.instance.set_video_corner_radius_ratio", "0.25", "corner 0.250000"},
      {"rw.instance.set_render_delay_ms", "40", "delay 40000"},
      {"rw.instance.set_render_delay_ms", "x", "delay 0"},
      {"rw.instance.set_target_fps", "24", "fps 24"},
      {"rw.instance.start_gif_record", "/tmp/a.gif", "gif /tmp/a.gif [fps=10]"},
      {"rw.instance.end_gif_record", "", "gif (none) [fps=10]"},
      {"rw.instance.start_jpg_cut", "/tmp/a.jpg", "jpg /tmp/a.jpg [q=2]"},
      {"rw.instance.end_jpg_cut", "ignored", "jpg (none) [q=2]"},
      {"rw.instance.repeat_render_last_frame", "500", ""},  // playing: ignored
      {"pause", "", ""},
      {"rw.instance.repeat_render_last_frame", "0", ""},  // invalid duration
      {"rw.instance.repeat_render_last_frame", "500", "repeat 500"},
      {"rw.instance.start_gif_record", "/tmp/b.gif", ""},  // only while playing
      {"rw.instance.start_jpg_cut", "/tmp/b.jpg", ""},
      {"rw.instance.end_gif_record", "", "gif (none) [fps=10]"},  // the end goes through paused too
  };
  // The rows build on each other. Repeating the last frame is ignored while playing and works
  // after the pause row; starting a recording is the other way round. 40 ms arrives as 40000 us,
  // and text that is no number as 0.
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.action) + " = " + step.value);
    // The number of calls is compared as well as the text, since the end of a GIF recording
    // appears twice with the same words and a missing second call would otherwise go unnoticed.
    const size_t before = consumer->calls.size();
    if (std::string(step.action) == "pause") {
      ASSERT_TRUE(player->pause(true));
    } else {
      player->setVeloraSetting(step.action, step.value);
    }
    if (std::string(step.want).empty()) {
      EXPECT_EQ(consumer->calls.size(), before);
    } else {
      ASSERT_EQ(consumer->calls.size(), before + 1);
      EXPECT_EQ(consumer->calls.back(), step.want);
    }
  }
  EXPECT_EQ(player->getVeloraSetting("ro.instance.is_using_native_render", ""), "1");
}

// Without a video output the same keys do nothing and the query answers 0.
TEST_F(PlayerCoreTest, CommandKeysWithoutAVideoOutputDoNothing) {
  ASSERT_EQ(Prepare("audio.m4a"), 0);
  for (const char* key :
       {"rw.instance.set_video_corner_radius_ratio", "rw.instance.set_render_delay_ms", "rw.instance.set_target_fps",
        "rw.instance.start_gif_record", "rw.instance.end_gif_record", "rw.instance.start_jpg_cut",
        "rw.instance.end_jpg_cut", "rw.instance.repeat_render_last_frame", "rw.instance.subtitle_time_offset_ms",
        "rw.instance.subtitle_time_diff_ms"}) {
    player->setVeloraSetting(key, "5");
  }
  EXPECT_EQ(player->getVeloraSetting("ro.instance.is_using_native_render", ""), "0");
  EXPECT_EQ(player->getVeloraSetting("ro.instance.decode_video_use_mediacodec", ""), "0");
  // The key is known even without a video track, so its answer is an empty text and not the
  // caller's fallback.
  EXPECT_EQ(player->getVeloraSetting("ro.instance.datasouce_video_codec_name", "x"), "");
  EXPECT_EQ(player->getVeloraSetting("ro.instance.datasouce_video_codec_profile_name", "x"), "");
  EXPECT_EQ(player->getVeloraSetting("ro.instance.decode_video_error_message", "x"), "");
}

// The live queries that read the tracks and the data source, never the
// stored settings of the same name.
TEST_F(PlayerCoreTest, LiveQueriesAreNotAnsweredFromTheSettings) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  for (const char* key : {"ro.instance.datasouce_video_codec_profile_name", "ro.instance.decode_video_error_message",
                          "ro.instance.file_cache_completed", "ro.instance.audio_buf_duration",
                          "ro.instance.video_buf_duration", "ro.instance.media_buf_duration"}) {
    // Two wrong answers are planted: "stale" shows a lookup in the settings, and "fallback" shows
    // a key that the player does not answer itself.
    settings->set(key, "stale");
    EXPECT_NE(player->getVeloraSetting(key, "fallback"), "stale") << key;
    EXPECT_NE(player->getVeloraSetting(key, "fallback"), "fallback") << key;
  }
  // The first name of the decoder's profile table, not the stream's own profile.
  EXPECT_EQ(player->getVeloraSetting("ro.instance.datasouce_video_codec_profile_name", ""), "Baseline");
  EXPECT_EQ(player->getVeloraSetting("ro.instance.decode_video_error_message", ""), "0");
  EXPECT_EQ(player->getVeloraSetting("ro.instance.file_cache_completed", ""), "0");
}

// A control command is kept as the current one, with the playable time
// after the position at the moment it was set (none cached for a local
// file here: 0, where an unset value reads -1).
TEST_F(PlayerCoreTest, ControlCommandRecordsThePlayableTimeWhenSet) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  EXPECT_EQ(player->getCurrentBufferControlCmd(), nullptr);
  player->setVeloraSetting("rw.instance.control_cmd", R"({"control_cmd":"c1"})");
  auto first = player->getCurrentBufferControlCmd();
  ASSERT_NE(first, nullptr);
  // The first check ties the value to what the data source answers, the second fixes it at 0, so
  // together they rule out the unset -1.
  EXPECT_EQ(first->getStatResult(),
            "cid:c1&vlstr:-1&pat:" + std::to_string(player->dataSource()->getPlayableDurMsAfterCurPos()));
  EXPECT_EQ(first->getStatResult(), "cid:c1&vlstr:-1&pat:0");
  player->setVeloraSetting("rw.instance.control_cmd", R"({"control_cmd":"c2"})");
  ASSERT_NE(player->getCurrentBufferControlCmd(), nullptr);
  EXPECT_EQ(player->getCurrentBufferControlCmd()->getStatResult().rfind("cid:c2&", 0), 0u) << "the newest is current";
}

}  // namespace
}  // namespace playertest

namespace playertest {
namespace {

// ---- the remaining instance keys ----

// The download side of an input, as far as its sizes go.
class SizeReporter final : public r2::MediaDataSourceObserver {
 public:
  SizeReporter(int64_t total, int64_t downloaded, int64_t header)
      : total_(total), downloaded_(downloaded), header_(header) {}
  void onContainerFormat(const char*) override {}
  int onCheckDLBufferLimitResume(const char*, int64_t, int64_t, bool) override { return 0; }
  void onPlayMessage(r2::MediaPlayMessage, int64_t, int64_t, const std::string&) override {}
  void getDataSourceSize(int64_t& total, int64_t& downloaded, int64_t& header) override {
    total = total_;
    downloaded = downloaded_;
    header = header_;
  }
  int32_t getSupportRangeDetectResult() override { return 1; }
  bool isHttpLiveSingleStream() override { return false; }
  int64_t getRecentDownloadAvgSpeed(int64_t) override { return -1; }
  void onSetSwitchSameSource(const std::string&, bool) override {}
  int64_t getTotalReadBytes() override { return -1; }
  bool isFileCacheCompleted() override { return false; }
  int64_t getInitFileCachedBytes() override { return -1; }
  bool isDLBufferLimitPaused() override { return false; }

 private:
  const int64_t total_, downloaded_, header_;
};

// The source's byte counts as a JSON object, from the download side of the
// input; never the stored setting of the same name.
TEST_F(PlayerCoreTest, DataSourceSizeIsAskedOfTheDownloadSide) {
  settings->set("ro.instance.datasouce_size", "stale");
  // Parsing throws if the answer is the word stale or fallback, which are not JSON. The size check
  // makes a fourth key fail even though it would not be read.
  const auto sizeOf = [this] {
    const auto json = nlohmann::json::parse(player->getVeloraSetting("ro.instance.datasouce_size", "fallback"));
    EXPECT_EQ(json.size(), 3u) << json.dump();
    return std::vector<int64_t>{json.at("total_bytes").get<int64_t>(), json.at("downloaded_bytes").get<int64_t>(),
                                json.at("header_wrote_bytes").get<int64_t>()};
  };
  Make("av.mp4");  // no input opened yet
  EXPECT_EQ(sizeOf(), (std::vector<int64_t>{0, 0, 0}));
  // Replaces the player that was made above without an input; the same question is now asked of an
  // opened local file.
  ASSERT_EQ(Prepare("av.mp4"), 0);
  EXPECT_EQ(sizeOf(), (std::vector<int64_t>{0, 0, 0})) << "a local file has no download side";
  const auto streams = player->dataSource()->getStreams();
  ASSERT_EQ(streams.size(), 1u);
  struct Case {
    int64_t total, downloaded, header;
    std::vector<int64_t> want;
  };
  // Each size is treated alone: in the row 8000000, -1, 0 the total counts, while the unknown
  // downloaded size becomes 0.
  for (const Case& c : {Case{5000000, 1200000, 4096, {5000000, 1200000, 4096}},
                        Case{-1, -1, -1, {0, 0, 0}},  // unknown sizes count nothing
                        Case{8000000, -1, 0, {8000000, 0, 0}}, Case{0, 0, 512, {0, 0, 512}}}) {
    SCOPED_TRACE(::testing::PrintToString(c.want));
    // Every round puts a new reporter on the same input, so an answer remembered from the round
    // before fails.
    streams[0]->setMediaDataSourceObserver(std::make_shared<SizeReporter>(c.total, c.downloaded, c.header));
    EXPECT_EQ(sizeOf(), c.want);
  }
  streams[0]->setMediaDataSourceObserver(nullptr);
}

// Switching on is only taken up after the first frame was played, and only
// then sets the adapter up; switching off never does.
TEST_F(PlayerCoreTest, AdaptiveStreamCommandSetsTheAdapterUpAfterTheFirstFrame) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  const std::string self = *dir + "/av.mp4";
  settings->set("rw.instance.adaptive_stream_info",
                R"([{"url":")" + self + R"(","bit_rate":2000000,"codec":"h264","expire_time":9000000000},)" +
                    R"({"url":"http://127.0.0.1:9/low.flv","bit_rate":500000,"codec":"h264",)" +
                    R"("expire_time":9000000000}])");
  // The owner stores the key before handing it over.
  settings->set("rw.instance.enable_adaptive_stream", "1");
  player->setVeloraSetting("rw.instance.enable_adaptive_stream", "1");
  EXPECT_FALSE(player->dataSource()->hasStreamAdapter()) << "no frame played yet";
  // The switch-on refused above is not remembered. After the first frame the adapter is still
  // missing until the command comes again with 1.
  player->onFirstPlay(Video(), clock->nowUs());
  ASSERT_TRUE(player->isFirstPlayHappened());
  settings->set("rw.instance.enable_adaptive_stream", "0");
  player->setVeloraSetting("rw.instance.enable_adaptive_stream", "0");
  EXPECT_FALSE(player->dataSource()->hasStreamAdapter());
  settings->set("rw.instance.enable_adaptive_stream", "true");
  player->setVeloraSetting("rw.instance.enable_adaptive_stream", "true");  // only "1" switches on
  EXPECT_FALSE(player->dataSource()->hasStreamAdapter());
  settings->set("rw.instance.enable_adaptive_stream", "1");
  player->setVeloraSetting("rw.instance.enable_adaptive_stream", "1");
  EXPECT_TRUE(player->dataSource()->hasStreamAdapter());
}

// Key frame byte positions of the first video stream, from ffprobe.
std::vector<int64_t> KeyFramePositionsOf(const std::string& path) {
  std::istringstream in(testsupport::CommandOutput(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pos,flags -of csv=p=0 '" + path + "'"));
  std::vector<int64_t> out;
  for (std::string line; std::getline(in, line);) {
    // long long is what %lld asks for, whatever int64_t is on the platform, and %7s leaves room
    // for the terminating zero in the eight characters.
    long long pos = 0;
    char flags[8] = {};
    // Both fields have to be read, so a packet whose position is not a number is skipped. A key
    // frame has K as its first flag.
    if (std::sscanf(line.c_str(), "%lld,%7s", &pos, flags) == 2 && flags[0] == 'K') out.push_back(pos);
  }
  return out;
}

// The preview command generates the local file's preview information once,
// and only while the option is 1; the text reaches the observer.
TEST_F(PlayerCoreTest, PreviewSchedulerCommandGeneratesTheLocalPreviewOnce) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  player->setVeloraSetting("rw.instance.enable_preview_scheduler", "");
  Drain();
  EXPECT_FALSE(player->hasPreviewInfoProcessor()) << "the option is not set";
  settings->set("rw.instance.enable_preview_scheduler", "2");
  player->setVeloraSetting("rw.instance.enable_preview_scheduler", "");
  Drain();
  EXPECT_FALSE(player->hasPreviewInfoProcessor()) << "only 1 turns it on";

  settings->set("rw.instance.enable_preview_scheduler", "1");
  player->setVeloraSetting("rw.instance.enable_preview_scheduler", "ignored");
  // The generation reports through the observer when it is done, so the test waits for the text
  // instead of draining the queue.
  const std::string text = observer.waitForPrefix("preview ");
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(player->hasPreviewInfoProcessor());
  const auto json = nlohmann::json::parse(text.substr(std::string("preview ").size()));
  EXPECT_EQ(json.at("path"), *dir + "/av.mp4");
  const auto keys = KeyFramePositionsOf(*dir + "/av.mp4");
  ASSERT_FALSE(keys.empty());
  ASSERT_EQ(json.at("infos").size(), keys.size()) << json.dump();
  // ffprobe's own reading of the file is the yardstick: the ids count the key frames from 0 and
  // each position is that packet's byte offset.
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(json.at("infos")[i].at("id"), std::to_string(i));
    EXPECT_EQ(json.at("infos")[i].at("pos").get<int64_t>(), keys[i]);
  }
  // Asked again: the processor has done its one generation.
  player->setVeloraSetting("rw.instance.enable_preview_scheduler", "");
  Drain();
  // A second generation over the same file would report the same text again, so a count of 1 shows
  // there was none.
  EXPECT_EQ(observer.count(text), 1u);
  EXPECT_EQ(observer.events().back().thread, "velora_Main");
}

// The subtitle offset keys move an existing subtitle player's times (ms to
// µs); a subtitle player made later starts with the stored offset. The
// subtitle's clock stands still at 2.1 s; the file shows "hello" from 0 to
// 1 s, so without an offset it has expired and is only cleared.
TEST_F(PlayerCoreTest, SubtitleOffsetKeysMoveTheShownSubtitle) {
  const std::string instance = "core-subtitle-offset";
  settings->set("rw.instance.velora_instance_id", instance);
  auto action = std::make_shared<velora::trackkit::RecordingSubtitleAction>();
  // The registry is shared by the whole process and looked up by instance id. The test uses an id
  // of its own and clears the entry at the end, so other tests do not meet this action.
  r2::VeloraActionManager::getInstance().setAction(instance, d2::VeloraActionTypeDefinitions::NOTIFY_SUBTITLE, action);
  auto subtitleClock = std::make_shared<turbo::testkit::FakeClock>(2100000);
  // Plays with the subtitle on; the key (when given) goes to its player.
  const auto playWithSubtitle = [&](const std::string& key, const std::string& value) {
    ASSERT_EQ(Prepare("tracks.mp4"), 0);
    player->startMediaTrackAndDataSource();
    ASSERT_EQ(player->start(), 0);
    ASSERT_TRUE(player->selectSubtitle(TrackOfType(*player, 3, 0)));
    ASSERT_TRUE(player->getSubtitlePlayer());
    // Comes after the selection, because the key acts on an existing subtitle player, and before
    // the play, so the first subtitle sent already has the offset.
    if (!key.empty()) player->setVeloraSetting(key, value);
    ASSERT_TRUE(player->play());
    player->getSubtitlePlayer()->setTimeSource(
        turbo::refcount_ptr<velora::TimeSource>(new velora::SystemTimeSource(subtitleClock)));
  };
  struct Case {
    const char* key;
    const char* value;
    const char* text;
    int64_t startUs, endUs;
  };
  size_t seen = 0;
  // The cue from 0 to 1 s moves to 2 to 3 s with 2000 and to 1.5 to 2.5 s with 1500, and both
  // spans contain the clock's 2.1 s. The text x gives no offset, so the cue is over and an empty
  // text comes with its end, 1000000, as both times.
  for (const Case& c : {Case{"rw.instance.subtitle_time_offset_ms", "2000", "hello", 2000000, 3000000},
                        Case{"rw.instance.subtitle_time_diff_ms", "1500", "hello", 1500000, 2500000},
                        Case{"rw.instance.subtitle_time_offset_ms", "x", "", 1000000, 1000000}}) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    playWithSubtitle(c.key, c.value);
    // The assertions in the lambda leave the lambda alone; break then skips the remaining cases
    // but still reaches the clean-up of the registry below.
    if (HasFatalFailure()) break;
    ASSERT_TRUE(action->waitForCount(seen + 1));
    const auto shown = action->maps()[seen];
    EXPECT_EQ(shown.at("text"), c.text);
    EXPECT_EQ(shown.at("start_time_us"), std::to_string(c.startUs));
    EXPECT_EQ(shown.at("end_time_us"), std::to_string(c.endUs));
    player->stop(true);
    // Everything the stopped player sent is skipped, so the next round looks at its own first
    // notification.
    seen = action->maps().size();
  }
  // Stored before the subtitle player exists: it starts with the offset.
  settings->set("rw.instance.subtitle_time_diff_ms", "1900");
  playWithSubtitle("", "");
  if (!HasFatalFailure()) {
    ASSERT_TRUE(action->waitForCount(seen + 1));
    // The stored 1900 ms moves the start from 0 to 1.9 s, and with its end at 2.9 s the cue is
    // showing at 2.1 s.
    EXPECT_EQ(action->maps()[seen].at("start_time_us"), "1900000");
  }
  if (player) player->stop(true);
  r2::VeloraActionManager::getInstance().clearActions(instance);
}

// The configuration string of a control command goes into the instance
// settings, reaches the data source's buffer limits and is marked on the
// command; a command without one changes nothing.
TEST_F(PlayerCoreTest, ControlCommandAppliesItsConfigurationString) {
  ASSERT_EQ(Prepare("av.mp4"), 0);
  const int64_t maxBefore = player->dataSource()->getMaxBufferTimeUs();
  const int64_t nextBefore = player->dataSource()->getNextBufferTimeUs();
  // The limits set below must differ from the ones in force, or a command without effect would
  // pass.
  ASSERT_NE(maxBefore, 7000000);
  ASSERT_NE(nextBefore, 4000000);
  player->setVeloraSetting("rw.instance.control_cmd", R"({"control_cmd":"plain"})");
  ASSERT_NE(player->getCurrentBufferControlCmd(), nullptr);
  // -1 marks a command that came without a configuration string; the one below reads 1 after its
  // string was applied.
  EXPECT_EQ(player->getCurrentBufferControlCmd()->getStatResult().rfind("cid:plain&vlstr:-1&", 0), 0u);
  EXPECT_EQ(player->dataSource()->getMaxBufferTimeUs(), maxBefore);

  player->setVeloraSetting("rw.instance.control_cmd",
                           R"({"control_cmd":"tuned","velora_str":"vl_max_buf=7000&vl_next_buf=4000"})");
  auto cmd = player->getCurrentBufferControlCmd();
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->getStatResult().rfind("cid:tuned&vlstr:1&", 0), 0u) << cmd->getStatResult();
  EXPECT_EQ(settings->get("vl_max_buf"), "7000");
  EXPECT_EQ(settings->get("vl_next_buf"), "4000");
  // The string gives milliseconds and the data source keeps microseconds, so 7000 and 4000 become
  // 7000000 and 4000000.
  EXPECT_EQ(player->dataSource()->getMaxBufferTimeUs(), 7000000);
  EXPECT_EQ(player->dataSource()->getNextBufferTimeUs(), 4000000);
}

// A preload asked for before the play holds the inputs at their preload
// size; starting the player ends it.
TEST_F(PlayerCoreTest, StartEndsAPlayerPreload) {
  // Set before the preparation, which opens the inputs and takes the preload up; the start is then
  // what switches it off.
  settings->set("rw.instance.enable_player_preload", "1");
  ASSERT_EQ(Prepare("av.mp4"), 0);
  EXPECT_TRUE(player->dataSource()->isPlayerPreloading());
  ASSERT_EQ(player->start(), 0);
  EXPECT_FALSE(player->dataSource()->isPlayerPreloading());
}

}  // namespace
}  // namespace playertest
