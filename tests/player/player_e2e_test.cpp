// The player core over the real data source, decoding tracks and track
// players, with the CPU test consumer and the audio consumer over the paced
// null output unit: local files made by ffmpeg at test time play from
// prepare to the end of the stream; the observer hears the events in order
// on the main queue's thread; a lossless frame-number clip presents every
// picture once, in order, as `ffmpeg -vf format=bgra -f framemd5` lists it;
// seeks land on the key frame at or before the target (from ffprobe).

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/d2/common/platform_object_factory.h"
#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/r2/src/decoder/media_decoder.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "tests/player/player_test_support.h"
#include "tests/support/media_reference.h"
#include "tests/support/source_paths.h"

// libavcodec's own decoding threads hand frames over through atomics in
// libavutil, which is not built with the race detector.
extern "C" const char* __tsan_default_suppressions() { return "race:libavutil.so\nrace:libavcodec.so\n"; }

namespace playertest {
namespace {

std::string Shell(const std::string& command, int* status) {
  std::string out = testsupport::CommandOutput(command + "; echo \"::$?\"");
  const size_t mark = out.rfind("::");
  *status = mark == std::string::npos ? -1 : std::atoi(out.c_str() + mark + 2);
  return mark == std::string::npos ? out : out.substr(0, mark);
}

using ReferenceFrame = testsupport::VideoFrameLine;
using testsupport::BgraFrameMd5Of;

// Key frame times (µs) of the first video stream, from ffprobe's packets.
std::vector<int64_t> KeyFrameTimesOf(const std::string& path) {
  const std::string tbText = testsupport::CommandOutput(
      "ffprobe -v error -select_streams v:0 -show_entries stream=time_base -of csv=p=0 '" + path + "'");
  AVRational tb{1, 1};
  std::sscanf(tbText.c_str(), "%d/%d", &tb.num, &tb.den);
  std::istringstream in(testsupport::CommandOutput(
      "ffprobe -v error -select_streams v:0 -show_entries packet=pts,flags -of csv=p=0 '" + path + "'"));
  std::vector<int64_t> keys;
  for (std::string line; std::getline(in, line);) {
    long long pts = 0;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%lld,%7s", &pts, flags) == 2 && flags[0] == 'K') {
      keys.push_back(testsupport::TimeBaseToUs(pts, tb));
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

class PlayerEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/player_e2e_XXXXXX";
    dir = new std::string(::mkdtemp(pattern));
    int status = 0;
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    Shell(ff +
              "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i "
              "sine=frequency=440:sample_rate=44100:duration=2 "
              "-c:v libx264 -preset veryfast -g 12 -pix_fmt yuv420p -c:a aac -ac 2 '" +
              *dir + "/av.mp4'",
          &status);
    ASSERT_EQ(status, 0);
    Shell(ff + "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -c:a aac -ac 2 '" + *dir + "/audio.m4a'",
          &status);
    ASSERT_EQ(status, 0);
    const std::string script = std::string(testsupport::SourceDir()) + "/tests/player/make_frame_number_clip.sh";
    Shell("sh '" + script + "' '" + *dir + "/numbers.mp4' 40 20 10", &status);
    ASSERT_EQ(status, 0);
    Shell("sh '" + script + "' '" + *dir + "/seek.mp4' 200 20 20", &status);
    ASSERT_EQ(status, 0);
    // Key frames 2.5 s apart, remuxed: a container with an index of its key
    // frames, one with cues, and a transport stream with neither.
    Shell("sh '" + script + "' '" + *dir + "/gop50.mp4' 200 20 50", &status);
    ASSERT_EQ(status, 0);
    for (const char* container : {"mkv", "ts"}) {
      Shell(ff + "-i '" + *dir + "/gop50.mp4' -c copy '" + *dir + "/gop50." + container + "'", &status);
      ASSERT_EQ(status, 0);
    }
    // Numbered pictures for 4 s whose sound starts 2 s in.
    Shell("sh '" + script + "' '" + *dir + "/late_video.mp4' 100 25 25 48", &status);
    ASSERT_EQ(status, 0);
    for (const char* late : {"late.mp4 -c:a aac", "late.mkv -c:a pcm_s16le"}) {
      const std::string spec(late);
      const std::string name = spec.substr(0, spec.find(' '));
      Shell(ff + "-i '" + *dir +
                "/late_video.mp4' -itsoffset 2 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 "
                "-map 0:v -map 1:a -c:v copy " +
                spec.substr(spec.find(' ') + 1) + " -ac 2 '" + *dir + "/" + name + "'",
            &status);
      ASSERT_EQ(status, 0);
    }
    // Among them a cut Matroska file whose first key frame is damaged.
    Shell("sh '" + std::string(testsupport::SourceDir()) + "/tests/player/make_flawed_clips.sh' '" + *dir + "'",
          &status);
    ASSERT_EQ(status, 0);
  }
  static void TearDownTestSuite() {
    if (dir != nullptr) std::system(("rm -rf '" + *dir + "'").c_str());
    delete dir;
  }
  void TearDown() override {
    if (player) player->stop(true);
    player.reset();
  }

  std::string File(const std::string& name) const { return *dir + "/" + name; }

  // Makes, prepares, starts and plays a player of `path`; with video, play
  // waits for the first picture to be shown ahead of its time.
  void StartPlaying(const std::string& path, bool video = true) {
    settings->set("rw.instance.velora_instance_id", "e2e");
    player = std::make_shared<r2::MediaPlayer>(path, &delegate, &stats, settings);
    player->setObserver(&observer);
    player->setPlayerBornTimeUs(player->nowUs());
    ASSERT_EQ(player->prepare(true, 0), 0);
    ASSERT_TRUE(observer.waitFor("prepareEnd async 0")) << ::testing::PrintToString(observer.names());
    player->notifyOnPrepared(player->nowUs());
    player->startMediaTrackAndDataSource();
    ASSERT_EQ(player->start(), 0);
    if (video) {
      ASSERT_TRUE(observer.waitFor("firstPreRender"));
    }
    ASSERT_TRUE(player->play());
  }

  void PlayToEnd(const std::string& path, bool video = true) {
    StartPlaying(path, video);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(observer.waitFor("endOfStream")) << ::testing::PrintToString(observer.names());
    player->stop(false);
  }

  // The relays came on the main queue's thread, in the order of a play.
  void ExpectPlayOrder(bool video) {
    const auto events = observer.events();
    ASSERT_FALSE(events.empty());
    SCOPED_TRACE(::testing::PrintToString(observer.names()));
    const int prepared = observer.indexOf("prepareEnd async 0");
    const int end = observer.indexOf("endOfStream");
    ASSERT_GE(prepared, 0);
    ASSERT_GT(end, prepared);
    if (video) {
      const int preRender = observer.indexOf("firstPreRender");
      const int render = observer.indexOf("renderStarting 0");
      ASSERT_GT(preRender, prepared);
      ASSERT_GT(render, preRender);
      EXPECT_GT(end, render);
      EXPECT_EQ(observer.count("firstPreRender"), 1u);
      EXPECT_EQ(observer.count("renderStarting 0"), 1u);
    } else {
      EXPECT_EQ(observer.indexOf("firstPreRender"), -1);
      EXPECT_EQ(observer.indexOf("renderStarting 0"), -1);
    }
    EXPECT_EQ(observer.count("endOfStream"), 1u);
    // Nothing after the end but the stop's own report, on the stopping thread.
    ASSERT_EQ(events.back().name, "stopped");
    EXPECT_EQ(static_cast<size_t>(end), events.size() - 2);
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      if (events[i].name.rfind("size ", 0) == 0) continue;  // sent on the track's thread
      EXPECT_EQ(events[i].thread, "velora_Main") << events[i].name;
    }
  }

  static std::string* dir;
  std::shared_ptr<velora::VeloraSettings> settings = std::make_shared<velora::VeloraSettings>();
  TestPlatformDelegate delegate;
  RecordingStatsProvider stats;
  RecordingObserver observer;
  std::shared_ptr<r2::MediaPlayer> player;
};

std::string* PlayerEndToEndTest::dir = nullptr;

TEST_F(PlayerEndToEndTest, VideoAndAudioFilePlaysToTheEnd) {
  PlayToEnd(File("av.mp4"));
  if (HasFatalFailure()) return;
  ExpectPlayOrder(true);
  EXPECT_EQ(delegate.videoAsked.load(), 1);
  EXPECT_EQ(delegate.audioAsked.load(), 1);
  // Every picture was drawn, in time order.
  std::vector<int64_t> times;
  for (const auto& p : delegate.presented()) {
    if (!p.preRender) times.push_back(p.timeUs);
  }
  // Late pictures are skipped, and how many are late depends on the
  // machine's load: only the bounds and the order are fixed here.
  EXPECT_GE(times.size(), 1u);
  EXPECT_LE(times.size(), 50u);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end()) << "each picture once";
  // The stop ended the record once, with its result.
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("a_result"), "0");
  EXPECT_EQ(records[0].at("an_reason"), "play_end");
  EXPECT_TRUE(records[0].count("an_t2") == 1 && records[0].count("an_t3") == 1);
}

TEST_F(PlayerEndToEndTest, AudioOnlyFilePlaysWithoutAVideoConsumer) {
  PlayToEnd(File("audio.m4a"), false);
  if (HasFatalFailure()) return;
  ExpectPlayOrder(false);
  EXPECT_EQ(delegate.videoAsked.load(), 0);
  EXPECT_EQ(delegate.audioAsked.load(), 1);
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].count("an_t3"), 1u) << "the first audio played counts as the first play";
}

// A video-only clip whose pictures carry their numbers: every picture is
// presented once, in order, equal to ffmpeg's BGRA decode of it.
TEST_F(PlayerEndToEndTest, EveryFrameOfAVideoOnlyClipIsPresentedOnceInOrder) {
  const auto reference = BgraFrameMd5Of(File("numbers.mp4"));
  ASSERT_EQ(reference.size(), 40u);
  {
    // The reference itself holds only black and white bytes.
    int status = 0;
    const std::string bytes = Shell("ffmpeg -nostdin -v error -i '" + File("numbers.mp4") +
                                        "' -vf format=bgra -f rawvideo - | od -An -tu1 -v | tr -s ' ' '\\n' | sort -u",
                                    &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(bytes, "\n0\n255\n");
  }
  std::set<std::string> distinct;
  for (const auto& r : reference) distinct.insert(r.md5);
  ASSERT_EQ(distinct.size(), reference.size()) << "each picture differs";

  PlayToEnd(File("numbers.mp4"));
  if (HasFatalFailure()) return;
  ExpectPlayOrder(true);
  EXPECT_EQ(delegate.audioAsked.load(), 0);
  std::vector<std::string> shown;
  for (const auto& p : delegate.presented()) {
    if (!p.preRender) shown.push_back(p.bgraMd5);
  }
  ASSERT_EQ(shown.size(), reference.size());
  for (size_t i = 0; i < reference.size(); ++i) EXPECT_EQ(shown[i], reference[i].md5) << "frame " << i;
}

// Sound that starts 2 s after the pictures (MP4 and MKV): the pictures play
// from their own first stamp at their own pace, with silence until the
// first sample, so every one shows once, in order, and the play lasts the
// whole clip (a lower bound on time only).
TEST_F(PlayerEndToEndTest, SoundThatStartsLateLeavesThePicturesTheirPace) {
  for (const char* file : {"late.mp4", "late.mkv"}) {
    SCOPED_TRACE(file);
    TestPlatformDelegate pictures;
    RecordingObserver watcher;
    player = std::make_shared<r2::MediaPlayer>(File(file), &pictures, &stats, settings);
    player->setObserver(&watcher);
    player->setPlayerBornTimeUs(player->nowUs());
    ASSERT_EQ(player->prepare(true, 0), 0);
    ASSERT_TRUE(watcher.waitFor("prepareEnd async 0"));
    player->notifyOnPrepared(player->nowUs());
    player->startMediaTrackAndDataSource();
    ASSERT_EQ(player->start(), 0);
    ASSERT_TRUE(watcher.waitFor("firstPreRender"));
    const auto playedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(watcher.waitFor("endOfStream"));
    const auto playedFor = std::chrono::steady_clock::now() - playedAt;
    player->stop(true);
    player.reset();
    std::vector<int64_t> shown;
    std::vector<Presented> inPlay;
    for (const auto& p : pictures.presented()) {
      if (p.preRender) continue;
      shown.push_back(p.timeUs);
      inPlay.push_back(p);
    }
    std::vector<int64_t> want;
    for (int64_t frame = 0; frame < 100; ++frame) want.push_back(frame * 40000);
    EXPECT_EQ(shown, want);
    EXPECT_GE(playedFor, std::chrono::milliseconds(3800));
    // None ahead of its pace (a load can only hold pictures back).
    for (const Presented& p : inPlay) {
      EXPECT_GE(p.shownAtUs - inPlay.front().shownAtUs, p.timeUs - inPlay.front().timeUs - 100000)
          << "picture at " << p.timeUs;
    }
  }
}

// A file cut off after a damaged first group plays every picture ffmpeg
// decodes of it, each once, in order, then ends: the ten pictures of the
// second group up to the cut, all of which the decoder still held when the
// file ended.
TEST_F(PlayerEndToEndTest, ACutFileWithADamagedFirstGroupPlaysWhatDecodes) {
  const auto reference = BgraFrameMd5Of(File("damaged.mkv"));
  ASSERT_EQ(reference.size(), 10u);
  PlayToEnd(File("damaged.mkv"));
  if (HasFatalFailure()) return;
  ExpectPlayOrder(true);
  std::vector<std::string> shown;
  for (const auto& p : delegate.presented()) {
    if (!p.preRender) shown.push_back(p.bgraMd5);
  }
  std::vector<std::string> want;
  for (const auto& r : reference) want.push_back(r.md5);
  EXPECT_EQ(shown, want);
}

// Hands out the paced null sink as the audio output and, beside each
// picture the CPU consumer draws in play, the media time of the newest audio
// buffer the sink had pulled by then. That buffer is heard the sink's
// latency later.
class SyncRecordingDelegate : public TestPlatformDelegate {
 public:
  explicit SyncRecordingDelegate(int64_t sinkLatencyUs) : sinkLatencyUs(sinkLatencyUs) {}
  const int64_t sinkLatencyUs;

  struct Pair {
    int64_t pictureUs;
    int64_t audioUs;  // -1 when no audio had been pulled
    int64_t audioDurationUs;
  };

  turbo::refcount_ptr<velora::VideoConsumer> createAndSetVideoConsumer(r2::MediaPlayer* player, bool) override {
    auto* consumer = new velora::trackkit::CpuVideoConsumer(velora::TrackPlayerContext::defaults(), false);
    consumer->setMasterClock([player](int64_t timeUs) { return player->getMasterTimeUs(timeUs); });
    consumer->setPresentHook([this](velora::FFmpegVideoBuffer& picture) {
      if ((picture.getFlags() & velora::MediaBuffer::FLAG_PRE_RENDER) != 0) return std::string();
      std::lock_guard lock(mutex_);
      const auto played = sink_ ? sink_->played() : std::vector<velora::trackkit::PacedNullAudioSink::Played>{};
      Pair pair{picture.getTimeUs(), -1, 0};
      if (!played.empty()) {
        pair.audioUs = played.back().timeUs;
        if (played.size() > 1) pair.audioDurationUs = played.back().timeUs - played[played.size() - 2].timeUs;
      }
      pairs_.push_back(pair);
      return std::string();
    });
    return turbo::refcount_ptr<velora::VideoConsumer>(consumer);
  }
  turbo::refcount_ptr<velora::AudioConsumer> createAndSetAudioConsumer(r2::MediaPlayer*) override {
    turbo::refcount_ptr<velora::trackkit::PacedNullAudioSink> sink(
        new velora::trackkit::PacedNullAudioSink(velora::TrackPlayerContext::defaults(), sinkLatencyUs));
    std::lock_guard lock(mutex_);
    sink_ = sink;
    return turbo::refcount_ptr<velora::AudioConsumer>(sink);
  }
  std::vector<Pair> pairs() const {
    std::lock_guard lock(mutex_);
    return pairs_;
  }

 private:
  mutable std::mutex mutex_;
  turbo::refcount_ptr<velora::trackkit::PacedNullAudioSink> sink_;
  std::vector<Pair> pairs_;
};

// Audio and video stay within 20 ms of each other. Compared in media time,
// not wall time: when a picture is drawn in play, the audio being played is
// the newest buffer the sink pulled, taken at its middle, heard the sink's
// latency later. An output latency under the clock's drift limit must be
// honoured too. A slow moment of a loaded machine delays single pictures, so
// the median offset is checked.
TEST_F(PlayerEndToEndTest, PicturesAreDrawnWithin20MsOfTheAudioPlaying) {
  for (const int64_t latencyUs : {int64_t{0}, int64_t{40000}}) {
    SCOPED_TRACE("sink latency " + std::to_string(latencyUs));
    SyncRecordingDelegate sync(latencyUs);
    RecordingObserver watcher;
    player = std::make_shared<r2::MediaPlayer>(File("av.mp4"), &sync, &stats, settings);
    player->setObserver(&watcher);
    player->setPlayerBornTimeUs(player->nowUs());
    ASSERT_EQ(player->prepare(true, 0), 0);
    ASSERT_TRUE(watcher.waitFor("prepareEnd async 0"));
    player->notifyOnPrepared(player->nowUs());
    player->startMediaTrackAndDataSource();
    ASSERT_EQ(player->start(), 0);
    ASSERT_TRUE(watcher.waitFor("firstPreRender"));
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(watcher.waitFor("endOfStream"));
    player->stop(true);
    player.reset();
    std::vector<int64_t> offsets;
    for (const auto& pair : sync.pairs()) {
      if (pair.audioUs < 0 || pair.audioDurationUs <= 0) continue;
      offsets.push_back(pair.pictureUs - (pair.audioUs + pair.audioDurationUs / 2 - sync.sinkLatencyUs));
    }
    ASSERT_GE(offsets.size(), 20u) << "pictures drawn while audio played";
    std::sort(offsets.begin(), offsets.end());
    const int64_t median = offsets[offsets.size() / 2];
    EXPECT_LE(std::llabs(median), 20000) << ::testing::PrintToString(offsets);
  }
}

// A pause holds from the moment it returns, with audio and video, and a
// play holds likewise.
TEST_F(PlayerEndToEndTest, IsPlayingFollowsPauseAndPlayAtOnce) {
  StartPlaying(File("av.mp4"));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(observer.waitFor("renderStarting 0"));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(player->pause(true));
    EXPECT_FALSE(player->isPlaying()) << "pause " << i;
    ASSERT_TRUE(player->play());
    EXPECT_TRUE(player->isPlaying()) << "play " << i;
  }
  player->stop(false);
}

// Seeks to random times land on the key frame at or before the target.
TEST_F(PlayerEndToEndTest, SeeksLandOnTheKeyFrameAtOrBeforeTheTarget) {
  const auto keys = KeyFrameTimesOf(File("seek.mp4"));
  const auto reference = BgraFrameMd5Of(File("seek.mp4"));
  ASSERT_EQ(keys.size(), 10u);
  ASSERT_EQ(reference.size(), 200u);
  StartPlaying(File("seek.mp4"));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(observer.waitFor("renderStarting 0"));
  // Scrubbing while paused: each landing picture is shown ahead of play.
  ASSERT_TRUE(player->pause(true));
  ASSERT_EQ(delegate.preRenderCount(), 1u);
  const unsigned seed = SeekSeed();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> target(0, 9500000);
  for (int i = 1; i <= 20; ++i) {
    const int64_t targetUs = target(rng);
    SCOPED_TRACE(SeekSeedTrace(seed) + ", seek " + std::to_string(i) + " to " + std::to_string(targetUs));
    ASSERT_TRUE(player->seekTo(targetUs, false, false));
    ASSERT_TRUE(observer.waitFor("seekCompleted", static_cast<size_t>(i)));
    ASSERT_TRUE(delegate.waitForPreRenders(static_cast<size_t>(i) + 1));
    const auto presented = delegate.presented();
    const auto last =
        std::find_if(presented.rbegin(), presented.rend(), [](const Presented& p) { return p.preRender; });
    ASSERT_NE(last, presented.rend());
    const int64_t want = *std::prev(std::upper_bound(keys.begin(), keys.end(), targetUs));
    EXPECT_EQ(last->timeUs, want);
    const auto ref =
        std::find_if(reference.begin(), reference.end(), [&](const ReferenceFrame& r) { return r.timeUs == want; });
    ASSERT_NE(ref, reference.end());
    EXPECT_EQ(last->bgraMd5, ref->md5);
    ASSERT_TRUE(observer.waitFor("seekPreRender", static_cast<size_t>(i)));
  }
  EXPECT_EQ(player->seekCounters().startCount, 20);
  player->stop(false);
  EXPECT_EQ(observer.count("stopped"), 1u);
}

// Precise seeks land on the picture `ffmpeg -ss` shows first for the same
// target: the first one that starts at or after it, not the key frame
// before it nor the picture that merely covers the target.
TEST_F(PlayerEndToEndTest, PreciseSeeksLandOnThePictureFfmpegShows) {
  StartPlaying(File("seek.mp4"));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(observer.waitFor("renderStarting 0"));
  ASSERT_TRUE(player->pause(true));
  const unsigned seed = SeekSeed();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> target(0, 9500000);
  for (int i = 1; i <= 20; ++i) {
    // Seeks 5, 10, 15 and 20 go to a picture's time, seeks 2, 7, 12 and 17
    // a little past one: up to half a tick of the clip's clock (49 us) is
    // still on it.
    int64_t targetUs = i % 5 == 0 ? target(rng) / 50000 * 50000 : target(rng);
    if (i % 5 == 2) targetUs = targetUs / 50000 * 50000 + 1 + targetUs % 97;
    SCOPED_TRACE(SeekSeedTrace(seed) + ", seek " + std::to_string(i) + " to " + std::to_string(targetUs));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", static_cast<double>(targetUs) / 1e6);
    const auto want = testsupport::ParseFrameMd5(testsupport::CommandOutput(
        std::string("ffmpeg -nostdin -v error -threads 1 -ss ") + seconds + " -i '" + File("seek.mp4") +
        "' -map 0:v:0 -frames:v 1 -vf format=bgra -f framemd5 - 2>/dev/null"));
    ASSERT_EQ(want.size(), 1u);
    ASSERT_TRUE(player->seekTo(targetUs, false, true));
    ASSERT_TRUE(observer.waitFor("seekCompleted", static_cast<size_t>(i)));
    ASSERT_TRUE(delegate.waitForPreRenders(static_cast<size_t>(i) + 1));
    const auto presented = delegate.presented();
    const auto last =
        std::find_if(presented.rbegin(), presented.rend(), [](const Presented& p) { return p.preRender; });
    ASSERT_NE(last, presented.rend());
    EXPECT_EQ(last->bgraMd5, want[0].md5) << "landed on the picture at " << last->timeUs;
  }
  player->stop(false);
}

// A precise seek lands on the asked picture in every container, the
// transport stream too, whose seek lands on whatever packet comes near the
// target: the first picture starting at or after the target, told by the
// number it carries (ffmpeg -ss itself is no reference on a transport
// stream). Targets fall on a picture's start or half-way into one.
TEST_F(PlayerEndToEndTest, PreciseSeeksLandOnTheAskedPictureInEveryContainer) {
  const auto reference = BgraFrameMd5Of(File("gop50.mp4"));
  ASSERT_EQ(reference.size(), 200u);
  constexpr int64_t kFrameUs = 50000;
  const unsigned seed = SeekSeed();
  for (const char* container : {"mp4", "mkv", "ts"}) {
    SCOPED_TRACE(container);
    RecordingObserver rowObserver;
    TestPlatformDelegate rowDelegate;
    settings->set("rw.instance.velora_instance_id", "e2e");
    player = std::make_shared<r2::MediaPlayer>(File(std::string("gop50.") + container), &rowDelegate, &stats, settings);
    player->setObserver(&rowObserver);
    player->setPlayerBornTimeUs(player->nowUs());
    ASSERT_EQ(player->prepare(true, 0), 0);
    ASSERT_TRUE(rowObserver.waitFor("prepareEnd async 0")) << ::testing::PrintToString(rowObserver.names());
    player->notifyOnPrepared(player->nowUs());
    player->startMediaTrackAndDataSource();
    ASSERT_EQ(player->start(), 0);
    ASSERT_TRUE(rowObserver.waitFor("firstPreRender"));
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(rowObserver.waitFor("renderStarting 0"));
    ASSERT_TRUE(player->pause(true));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int64_t> frame(1, 195);
    for (int i = 1; i <= 10; ++i) {
      const int64_t number = frame(rng);
      const bool halfway = i % 2 == 0;
      const int64_t targetUs = number * kFrameUs - (halfway ? kFrameUs / 2 : 0);
      SCOPED_TRACE(SeekSeedTrace(seed) + ", seek " + std::to_string(i) + " to " + std::to_string(targetUs));
      ASSERT_TRUE(player->seekTo(targetUs, false, true));
      ASSERT_TRUE(rowObserver.waitFor("seekCompleted", static_cast<size_t>(i)));
      ASSERT_TRUE(rowDelegate.waitForPreRenders(static_cast<size_t>(i) + 1));
      const auto presented = rowDelegate.presented();
      const auto last =
          std::find_if(presented.rbegin(), presented.rend(), [](const Presented& p) { return p.preRender; });
      ASSERT_NE(last, presented.rend());
      const auto shown = std::find_if(reference.begin(), reference.end(),
                                      [&](const ReferenceFrame& r) { return r.md5 == last->bgraMd5; });
      EXPECT_EQ(shown - reference.begin(), number) << "landed on the picture at " << last->timeUs;
    }
    player->stop(false);
    player.reset();
  }
}

// Hands out the CPU consumer, noting the time of the first bright picture,
// and the paced null sink keeping every sample it played as 16-bit PCM.
class AudioRecordingDelegate : public TestPlatformDelegate {
 public:
  turbo::refcount_ptr<velora::VideoConsumer> createAndSetVideoConsumer(r2::MediaPlayer* player, bool) override {
    auto* consumer = new velora::trackkit::CpuVideoConsumer(velora::TrackPlayerContext::defaults(), false);
    consumer->setMasterClock([player](int64_t timeUs) { return player->getMasterTimeUs(timeUs); });
    consumer->setPresentHook([this](velora::FFmpegVideoBuffer& picture) {
      const AVFrame* frame = picture._frame;
      if (frame == nullptr || frame->data[0] == nullptr) return std::string();
      const uint8_t luma =
          frame->data[0][static_cast<size_t>(frame->height / 2) * frame->linesize[0] + frame->width / 2];
      std::lock_guard lock(mutex_);
      if (luma > 128 && flashUs_ < 0) flashUs_ = picture.getTimeUs();
      return std::string();
    });
    return turbo::refcount_ptr<velora::VideoConsumer>(consumer);
  }
  explicit AudioRecordingDelegate(uint32_t outputRate = 0) : outputRate_(outputRate) {}

  turbo::refcount_ptr<velora::AudioConsumer> createAndSetAudioConsumer(r2::MediaPlayer*) override {
    turbo::refcount_ptr<velora::trackkit::PacedNullAudioSink> sink(
        new velora::trackkit::PacedNullAudioSink(velora::TrackPlayerContext::defaults(), 0));
    sink->keepS16Samples(outputRate_);
    std::lock_guard lock(mutex_);
    sink_ = sink;
    return turbo::refcount_ptr<velora::AudioConsumer>(sink);
  }
  turbo::refcount_ptr<velora::trackkit::PacedNullAudioSink> sink() const {
    std::lock_guard lock(mutex_);
    return sink_;
  }
  int64_t flashUs() const {
    std::lock_guard lock(mutex_);
    return flashUs_;
  }

 private:
  const uint32_t outputRate_;
  mutable std::mutex mutex_;
  turbo::refcount_ptr<velora::trackkit::PacedNullAudioSink> sink_;
  int64_t flashUs_ = -1;
};

// The index of the first interleaved sample louder than a quarter of full
// scale, or -1.
int64_t FirstLoudSample(const std::vector<int16_t>& samples) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] > 8192 || samples[i] < -8192) return static_cast<int64_t>(i);
  }
  return -1;
}

// Every audio codec in every container it goes in: the player delivers as
// many samples as ffmpeg decodes, the tail included, and each buffer's time
// says where its samples lie, so the beep that starts with the flash at one
// second is stamped within 20 ms of the flash's picture.
TEST_F(PlayerEndToEndTest, EveryAudioCodecDeliversAllItsSamplesOnTime) {
  struct Row {
    const char* codec;
    const char* container;
    const char* encoder;
    int rate;
  };
  const Row rows[] = {
      {"aac", "mp4", "-c:a aac -b:a 128k", 44100},
      {"aac", "mkv", "-c:a aac -b:a 128k", 44100},
      {"opus", "mp4", "-c:a libopus -b:a 96k", 48000},
      {"opus", "mkv", "-c:a libopus -b:a 96k", 48000},
      {"opus", "webm", "-c:a libopus -b:a 96k", 48000},
      {"vorbis", "mkv", "-c:a libvorbis -q:a 4", 44100},
      {"vorbis", "webm", "-c:a libvorbis -q:a 4", 44100},
      {"mp3", "mp4", "-c:a libmp3lame -b:a 128k", 44100},
      {"mp3", "mkv", "-c:a libmp3lame -b:a 128k", 44100},
      {"flac", "mp4", "-c:a flac -strict -2", 44100},
      {"flac", "mkv", "-c:a flac", 44100},
      {"pcm", "mkv", "-c:a pcm_s16le", 44100},
      {"pcm", "mov", "-c:a pcm_s16le", 44100},
  };
  for (const Row& row : rows) {
    const std::string name = std::string("beep_") + row.codec + "." + row.container;
    SCOPED_TRACE(name);
    const bool webm = std::string(row.container) == "webm";
    const std::string rate = std::to_string(row.rate);
    int status = 0;
    Shell(
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=black:size=160x120:rate=25:duration=2 "
        "-f lavfi -i \"aevalsrc=if(between(t\\,1\\,1.2)\\,0.5*sin(2*PI*1000*t)\\,0)|if(between(t\\,1\\,1.2)\\,0.5*"
        "sin(2*PI*1000*t)\\,0):s=" +
            rate + ":d=2\" -vf \"geq=lum='if(between(T,0.999,1.19),235,16)':cb=128:cr=128\" " +
            (webm ? "-c:v libvpx -deadline realtime -cpu-used 8 -b:v 200k " : "-c:v libx264 -preset veryfast ") +
            "-pix_fmt yuv420p " + row.encoder + " -ac 2 '" + File(name) + "'",
        &status);
    ASSERT_EQ(status, 0);
    const std::string pcm = testsupport::CommandOutput("ffmpeg -nostdin -v error -i '" + File(name) +
                                                       "' -map 0:a -f s16le -acodec pcm_s16le -");
    std::vector<int16_t> reference(pcm.size() / 2);
    std::memcpy(reference.data(), pcm.data(), reference.size() * 2);
    ASSERT_GT(reference.size(), static_cast<size_t>(row.rate));

    AudioRecordingDelegate recording;
    RecordingObserver watcher;
    player = std::make_shared<r2::MediaPlayer>(File(name), &recording, &stats, settings);
    player->setObserver(&watcher);
    player->setPlayerBornTimeUs(player->nowUs());
    ASSERT_EQ(player->prepare(true, 0), 0);
    ASSERT_TRUE(watcher.waitFor("prepareEnd async 0"));
    player->notifyOnPrepared(player->nowUs());
    player->startMediaTrackAndDataSource();
    ASSERT_EQ(player->start(), 0);
    ASSERT_TRUE(watcher.waitFor("firstPreRender"));
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(watcher.waitFor("endOfStream"));
    player->stop(true);
    player.reset();

    const auto sink = recording.sink();
    ASSERT_TRUE(sink);
    const std::vector<int16_t> delivered = sink->samples();
    EXPECT_EQ(delivered.size() / 2, reference.size() / 2) << "samples per channel";
    const int64_t loud = FirstLoudSample(delivered);
    ASSERT_GE(loud, 0) << "no beep delivered";
    const int64_t beep = loud / 2;
    const int64_t referenceBeep = FirstLoudSample(reference) / 2;
    EXPECT_EQ(beep, referenceBeep) << "the same beep at the same sample";
    // The stamped time of the beep's sample: its buffer's time plus its place in it.
    int64_t beepUs = -1;
    int64_t start = 0;
    for (const auto& played : sink->played()) {
      if (beep < start + static_cast<int64_t>(played.samples)) {
        beepUs = played.timeUs + (beep - start) * 1000000 / row.rate;
        break;
      }
      start += static_cast<int64_t>(played.samples);
    }
    ASSERT_GE(beepUs, 0);
    ASSERT_GE(recording.flashUs(), 0);
    EXPECT_LE(std::llabs(beepUs - recording.flashUs()), 20000)
        << "beep at " << beepUs << " us, flash at " << recording.flashUs() << " us";
  }
}

// An output at another rate than the stream's: what the resampler still
// holds when the stream ends is played too, so the output is as long as
// ffmpeg's resampling of the whole stream.
TEST_F(PlayerEndToEndTest, ResampledAudioKeepsItsTail) {
  const std::string pcm = testsupport::CommandOutput("ffmpeg -nostdin -v error -i '" + File("audio.m4a") +
                                                     "' -map 0:a -ar 48000 -f s16le -acodec pcm_s16le -");
  AudioRecordingDelegate recording(48000);
  player = std::make_shared<r2::MediaPlayer>(File("audio.m4a"), &recording, &stats, settings);
  player->setObserver(&observer);
  player->setPlayerBornTimeUs(player->nowUs());
  ASSERT_EQ(player->prepare(true, 0), 0);
  ASSERT_TRUE(observer.waitFor("prepareEnd async 0"));
  player->notifyOnPrepared(player->nowUs());
  player->startMediaTrackAndDataSource();
  ASSERT_EQ(player->start(), 0);
  ASSERT_TRUE(player->play());
  ASSERT_TRUE(observer.waitFor("endOfStream"));
  player->stop(true);
  const auto sink = recording.sink();
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->samples().size() * 2, pcm.size()) << "bytes of 16-bit samples";
}

// The metadata report, read back by Python's json, agrees with ffprobe.
TEST_F(PlayerEndToEndTest, MetadataReportMatchesFfprobe) {
  player = std::make_shared<r2::MediaPlayer>(File("av.mp4"), &delegate, &stats, settings);
  EXPECT_EQ(player->getVeloraMetaData().asJsonString(), R"({"bitrate":0,"duration":0,"format":"","header":"","ip":""})")
      << "not prepared: the empty record";
  ASSERT_EQ(player->prepare(false, 0), 0);
  const std::string json = File("meta.json");
  {
    FILE* out = std::fopen(json.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(player->getVeloraMetaData().asJsonString().c_str(), out);
    std::fclose(out);
  }
  const std::string check = R"PY(
import json, subprocess, sys
meta = json.load(open(sys.argv[1]))
probe = json.loads(subprocess.check_output(
    ["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", sys.argv[2]]))
problems = []
def want(what, got, expected):
    if got != expected:
        problems.append("%s: %r != %r" % (what, got, expected))
want("format", meta["format"], probe["format"]["format_name"])
want("duration", meta["duration"], int(float(probe["format"]["duration"]) * 100))
want("tracks", len(meta["tracks"]), len(probe["streams"]))
kinds = {"video": 1, "audio": 2, "subtitle": 3}
for track, stream in zip(meta["tracks"], probe["streams"]):
    want("type", track["track_type"], kinds.get(stream["codec_type"], -1))
    want("index", track["track_index"], stream["index"])
    want("codec", track["track_codec_name"], stream["codec_name"])
    want("plugin", track["track_is_plugin"], False)
    want("sub type", track["track_sub_type"], -1)
    if track["track_type"] == 2:
        want("rate", track["audio_sample_rate"], int(stream["sample_rate"]))
        want("channels", track["audio_channels"], stream["channels"])
    else:
        want("audio keys", "audio_sample_rate" in track, False)
print("ok" if not problems else "; ".join(problems))
)PY";
  const std::string script = File("check_meta.py");
  {
    FILE* out = std::fopen(script.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(check.c_str(), out);
    std::fclose(out);
  }
  int status = 0;
  const std::string verdict = Shell("python3 '" + script + "' '" + json + "' '" + File("av.mp4") + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(verdict, "ok\n");
  player->stop(true);
  EXPECT_EQ(player->getVeloraMetaData().tracks.size(), 0u) << "stopped: the empty record";
}

TEST_F(PlayerEndToEndTest, MissingFileFailsPreparationOnTheMainQueue) {
  settings->__setPresetValue("vl_ds_retry_count", "1");
  settings->__setPresetValue("vl_ds_retry_sleep", "0");
  player = std::make_shared<r2::MediaPlayer>(File("missing.mp4"), &delegate, &stats, settings);
  player->setObserver(&observer);
  ASSERT_EQ(player->prepare(true, 0), 0);
  const std::string end = observer.waitForPrefix("prepareEnd ");
  EXPECT_EQ(end.rfind("prepareEnd async -", 0), 0u) << ::testing::PrintToString(observer.names());
  for (const auto& e : observer.events()) EXPECT_EQ(e.thread, "velora_Main") << e.name;
  // Prepared once: the second request is refused.
  EXPECT_EQ(player->prepare(true, 0), r2::MediaPlayer::kErrorPrepareTask);
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].at("a_result"), "0");
}

}  // namespace
}  // namespace playertest

namespace playertest {
namespace {

// The delegate a host's wrapper is: the platform's hardware decoder for a
// track that asks, and a consumer that keeps every picture's hash, NV12 for
// hardware pictures and the frame's own format for software ones.
class HardwareDelegate : public TestPlatformDelegate {
 public:
  struct Shown {
    int64_t timeUs;
    std::string md5;
    bool hardware;
  };

  std::shared_ptr<velora::MediaDecoder> createVideoHardwareDecoder(
      const std::shared_ptr<velora::MediaDecoderAssistant>& assistant, AVCodecContext* ctx,
      const AVCodec* codec) override {
    ++hardwareAsked;
    return d2::PlatformObjectFactory::createVideoHardwareDecoder(settings, assistant, ctx, codec, nullptr);
  }
  turbo::refcount_ptr<velora::VideoConsumer> createAndSetVideoConsumer(r2::MediaPlayer* player, bool) override {
    auto* consumer = new velora::trackkit::CpuVideoConsumer(velora::TrackPlayerContext::defaults(), false);
    consumer->setMasterClock([player](int64_t timeUs) { return player->getMasterTimeUs(timeUs); });
    consumer->setPresentHook([this](velora::FFmpegVideoBuffer& picture) {
      if ((picture.getFlags() & velora::MediaBuffer::FLAG_PRE_RENDER) != 0) return std::string();
      const auto* pixels = static_cast<const d2::PixelBuffer*>(picture.getOpaque());
      Shown s{picture.getTimeUs(), pixels != nullptr ? Nv12Md5(*pixels) : testsupport::PictureMd5(picture._frame),
              pixels != nullptr};
      std::lock_guard lock(mutex_);
      shown_.push_back(s);
      return std::string();
    });
    return turbo::refcount_ptr<velora::VideoConsumer>(consumer);
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

  std::shared_ptr<velora::VeloraSettings> settings;
  std::atomic<int> hardwareAsked{0};

 private:
  static std::string Nv12Md5(const d2::PixelBuffer& b) {
    std::vector<uint8_t> bytes;
    for (int y = 0; y < b.planeHeight(0); ++y) {
      const uint8_t* row = b.planeData(0) + static_cast<size_t>(y) * b.planeStride(0);
      bytes.insert(bytes.end(), row, row + b.width());
    }
    for (int y = 0; y < b.planeHeight(1); ++y) {
      const uint8_t* row = b.planeData(1) + static_cast<size_t>(y) * b.planeStride(1);
      bytes.insert(bytes.end(), row, row + 2 * b.planeWidth(1));
    }
    uint8_t sum[16];
    av_md5_sum(sum, bytes.data(), static_cast<int>(bytes.size()));
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
  }

  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
};

// With hardware decoding switched on, B pyramids of both codecs, open
// groups, a live playlist and 4:2:2 (which the hardware decoder hands to
// software at its first picture) show every picture once, in presentation
// order, equal to ffmpeg's: NV12 from the hardware decoder, the clip's own
// format after a fall-back.
TEST(PlayerHardwareDecodeTest, EveryPictureInPresentationOrderAsFfmpegDecodesIt) {
  char pattern[] = "/tmp/player_hw_XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  const std::string src = "-f lavfi -i testsrc2=size=192x108:rate=25:duration=3 ";
  const std::string x264 =
      "-c:v libx264 -preset veryfast -bitexact -bf 3 -x264-params threads=1:keyint=25:"
      "min-keyint=25:scenecut=0:b-pyramid=normal";
  struct Case {
    std::string file;
    std::string make;
    bool hardware;  // every picture from the hardware decoder
  };
  const std::vector<Case> cases = {
      {"pyramid.mp4", ff + src + x264 + " -pix_fmt yuv420p '" + dir + "/pyramid.mp4'", true},
      {"hevc.mp4",
       ff + src +
           "-c:v libx265 -preset ultrafast -x265-params log-level=none:bframes=4:b-pyramid=1:keyint=25:"
           "min-keyint=25:scenecut=0:pools=1 -tag:v hvc1 -pix_fmt yuv420p '" +
           dir + "/hevc.mp4'",
       true},
      {"opengop.mp4", ff + src + x264 + ":open-gop=1 -pix_fmt yuv420p '" + dir + "/opengop.mp4'", true},
      {"live/index.m3u8",
       "mkdir -p '" + dir + "/live' && " + ff + "-i '" + dir +
           "/opengop.mp4' -c copy -f hls -hls_time 1 -hls_list_size 0 -hls_playlist_type event '" + dir +
           "/live/index.m3u8'",
       true},
      {"yuv422.mp4", ff + src + x264 + " -pix_fmt yuv422p '" + dir + "/yuv422.mp4'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(std::system(c.make.c_str()), 0);
    const std::string path = dir + "/" + c.file;
    const auto want = c.hardware ? testsupport::ParseFrameMd5(testsupport::CommandOutput(
                                       "ffmpeg -nostdin -v error -threads 1 -i '" + path +
                                       "' -map 0:v:0 -pix_fmt nv12 -f framemd5 - 2>/dev/null"))
                                 : testsupport::FrameMd5Of(path);
    ASSERT_EQ(want.size(), 75u);

    auto settings = std::make_shared<velora::VeloraSettings>();
    settings->set("rw.instance.velora_instance_id", "hw");
    settings->set("rw.instance.vl_hwa_enable", "1");
    HardwareDelegate delegate;
    delegate.settings = settings;
    delegate.refuseAudio = true;
    RecordingStatsProvider stats;
    RecordingObserver observer;
    auto player = std::make_shared<r2::MediaPlayer>(path, &delegate, &stats, settings);
    player->setObserver(&observer);
    player->setPlayerBornTimeUs(player->nowUs());
    ASSERT_EQ(player->prepare(true, 0), 0);
    ASSERT_TRUE(observer.waitFor("prepareEnd async 0")) << ::testing::PrintToString(observer.names());
    player->notifyOnPrepared(player->nowUs());
    player->startMediaTrackAndDataSource();
    ASSERT_EQ(player->start(), 0);
    ASSERT_TRUE(observer.waitFor("firstPreRender"));
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(observer.waitFor("endOfStream")) << ::testing::PrintToString(observer.names());
    player->stop(true);
    player.reset();

    EXPECT_EQ(delegate.hardwareAsked.load(), 1);
    const auto shown = delegate.shown();
    ASSERT_EQ(shown.size(), want.size());
    size_t hardware = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(shown[i].timeUs, want[i].timeUs) << "picture " << i;
      EXPECT_EQ(shown[i].md5, want[i].md5) << "picture " << i;
      hardware += shown[i].hardware ? 1 : 0;
    }
    EXPECT_EQ(hardware, c.hardware ? want.size() : 0u);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace playertest
