// The player core's add-on features over a real data source and the default
// track players: thumbnails through an injected generator, the caching
// switch as the download side hears it, and black-border detection on the
// video output with its result reported at once.

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/addons/black_margin_detector.h"
#include "ostreo/r2/src/trackplayer/default_audio_player.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue.h"
#include "ostreo/turbo/test_support.h"
#include "tests/player/player_test_support.h"

namespace playertest {
namespace {

using r2::MediaPlayer;
using Params = MediaPlayer::BlackMarginParams;
using Result = velora::BlackMarginDetector::DetectBlackMarginResult;

// ---- black-border parameters and result text ----

struct ParamsCase {
  const char* text;
  Params want;
};

// Arguments follow the field order of Params. Times are microseconds here but milliseconds in the
// option text, so interval_ms=250 is expected as 250000.
Params With(int startUs, int intervalUs, int count, float line, float pixel) {
  return Params{startUs, intervalUs, count, line, pixel};
}

TEST(PlayerBlackMarginParams, BadPiecesLeaveTheDefaults) {
  const Params defaults;
  // Pins the defaults as literals, because several rows below use the defaults object itself as
  // the expected value and would go along with a changed default.
  EXPECT_EQ(defaults, With(0, 3000000, 5, 0.2f, 0.9f));
  const ParamsCase cases[] = {
      {"", defaults},
      {"interval_ms=0&detect_count=3", With(0, 3000000, 3, 0.2f, 0.9f)},
      {"pixel_blackness_threshold=1.5", defaults},
      {"line_non_black_threshold=1", With(0, 3000000, 5, 1.0f, 0.9f)},
      {"start_time_ms=1500.9", With(1500000, 3000000, 5, 0.2f, 0.9f)},
      {"start_time_ms=1e3&interval_ms=250", With(1000000, 250000, 5, 0.2f, 0.9f)},
      // The detector keeps 32-bit microseconds.
      {"start_time_ms=2147483&interval_ms=2147484", With(2147483000, 3000000, 5, 0.2f, 0.9f)},
      {"interval_ms=0.5&detect_count=0.9&start_time_ms=-1", defaults},
      {"detect_count=2147483648&detect_count=-3", defaults},
      {"detect_count=2&detect_count=4", With(0, 3000000, 4, 0.2f, 0.9f)},
      {"=5&start_time_ms=&interval_ms&&detect_count=7&", With(0, 3000000, 7, 0.2f, 0.9f)},
      {"unknown=3&line_non_black_threshold=0&pixel_blackness_threshold=nan", defaults},
      {"pixel_blackness_threshold=0.25&line_non_black_threshold=abc", With(0, 3000000, 5, 0.2f, 0.25f)},
      {"detect_count=6=7", With(0, 3000000, 6, 0.2f, 0.9f)},
  };
  // Each piece is judged alone. 1500.9 ms is cut to 1500 before it becomes 1500000 us; 2147483 ms
  // still fits in 32 bits as 2147483000 us, while 2147484 ms would pass 2147483647 and leaves the
  // default interval. For a repeated key the later usable value stands, so 2 and then 4 gives 4.
  for (const ParamsCase& c : cases) {
    const Params got = MediaPlayer::parseBlackMarginParams(c.text);
    EXPECT_EQ(got, c.want) << c.text << " -> " << got.startTimeUs << "," << got.intervalUs << "," << got.detectCount
                           << "," << got.lineNonBlackThreshold << "," << got.pixelBlacknessThreshold;
  }
}

// A result without detection shrinks to detected=0; the score and width set on it must not show up
// in the text.
TEST(PlayerBlackMarginResult, TextFormats) {
  Result none;
  none.detected = false;
  none.score = 3.5f;
  none.width = 640;
  EXPECT_EQ(MediaPlayer::blackMarginResultText(none), "detected=0");
  Result found;
  found.detected = true;
  found.score = 0.75f;
  // The rectangle is given as left, top, right, bottom, while the text puts top before left: 10,
  // 20 reads top=20&left=10. Four different numbers make a swapped pair visible.
  found.rect = velora::BlackMarginDetector::Rect{10, 20, 630, 460};
  found.width = 640;
  found.height = 480;
  EXPECT_EQ(MediaPlayer::blackMarginResultText(found),
            "detected=1&score=0.750000&top=20&left=10&right=630&bottom=460&video_width=640&video_height=480");
}

// ---- the features on a prepared player ----

class AddonObserver : public RecordingObserver {
 public:
  // The calling thread's name is part of the recorded text, so one string comparison checks both
  // the result and the thread that delivered it.
  void onDetectBlackMarginResult(Player*, const std::string& result) override {
    std::lock_guard lock(mutex);
    margins.push_back(result + " on " + CurrentThreadName());
  }
  void onSuggestSwitchSameSource(Player*, int type, int reason, const std::string& detail) override {
    std::lock_guard lock(mutex);
    suggestions.push_back(std::to_string(type) + " " + std::to_string(reason) + " " + detail + " on " +
                          CurrentThreadName());
  }
  void onDetectNoiseResult(Player*, float score) override {
    std::lock_guard lock(mutex);
    noise.push_back(score);
  }
  std::vector<std::string> marginResults() {
    std::lock_guard lock(mutex);
    return margins;
  }
  std::vector<float> noiseResults() {
    std::lock_guard lock(mutex);
    return noise;
  }
  // Guards the three vectors below, which are filled from different threads: suggestions on the
  // main queue, noise scores on a track's thread, margins on whichever thread reported them.
  std::mutex mutex;
  std::vector<std::string> margins;
  std::vector<float> noise;
  std::vector<std::string> suggestions;
};

// Keeps the request texts as they came, makes no image and gives its request count to the
// statistics, so a test sees what the player passed on and whether it collected the figure.
class RecordingGenerator final : public r2::PreviewImageGenerator {
 public:
  void generatePreviewImageAsync(const std::string& request) override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
  }
  void onCollectStat(const std::shared_ptr<velora::VeloraStat>& stat) override {
    std::lock_guard lock(mutex);
    stat->setStat(velora::VeloraStat::STAT_KEY_PREVIEW_IMAGE_GENERATOR_COUNT, static_cast<int>(requests.size()), true);
  }
  void stop() override { stopped = true; }

  std::mutex mutex;
  std::vector<std::string> requests;
  std::atomic<bool> stopped{false};
};

class CachingRecorder final : public r2::MediaDataSourceObserver {
 public:
  void onContainerFormat(const char*) override {}
  int onCheckDLBufferLimitResume(const char*, int64_t, int64_t, bool) override { return 0; }
  // A message becomes its kind, both values and the quoted text, so a pause reads 6 1 0 ''. The
  // kind is written as a number, which ties the expected strings to the enum's values.
  void onPlayMessage(r2::MediaPlayMessage kind, int64_t value1, int64_t value2, const std::string& text) override {
    std::lock_guard lock(mutex);
    messages.push_back(std::to_string(static_cast<int>(kind)) + " " + std::to_string(value1) + " " +
                       std::to_string(value2) + " '" + text + "'");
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

  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};

// The default audio player, keeping the loudest sample it handed the output
// (full scale 1).
class PeakAudioPlayer final : public velora::DefaultAudioPlayer {
 public:
  PeakAudioPlayer(std::shared_ptr<velora::MediaTrack> track, turbo::refcount_ptr<velora::AudioConsumer> consumer,
                  std::shared_ptr<std::atomic<float>> peak)
      : DefaultAudioPlayer(std::move(track), std::move(consumer)), peak_(std::move(peak)) {}

  // Lets the base class produce the buffer, scans it and returns it unchanged, so measuring does
  // not alter what is played. A null buffer fails the cast and passes through, as do buffers
  // without data.
  turbo::refcount_ptr<velora::MediaBuffer> getMediaBuffer() override {
    auto buffer = DefaultAudioPlayer::getMediaBuffer();
    if (auto* audio = dynamic_cast<velora::AudioBuffer*>(buffer.get()); audio != nullptr && audio->isDataBuffer()) {
      float loudest = peak_->load();
      const uint64_t channels = audio->_format.channelCount();
      const int32_t format = audio->_format._sampleFormat;
      // Relies on the enum listing the planar formats from SAMPLE_FMT_U8P upwards and the
      // interleaved ones before it.
      const bool planar = format >= velora::AudioFormat::SAMPLE_FMT_U8P;
      // Plane 0 alone is scanned. With 1024 stereo samples it holds 2048 interleaved values, but
      // just the 1024 of the first channel when planar; counting channels there would read past
      // them.
      const uint64_t n = audio->_sampleCount * (planar ? 1 : channels);
      for (uint64_t i = 0; i < n; ++i) {
        float v = 0;
        if (format == velora::AudioFormat::SAMPLE_FMT_S16 || format == velora::AudioFormat::SAMPLE_FMT_S16P) {
          // Dividing by 32768 puts 16-bit samples on the scale of the float ones: 16384 becomes
          // 0.5 and -32768 becomes 1 after fabs.
          v = static_cast<float>(reinterpret_cast<const int16_t*>(audio->_planes[0])[i]) / 32768.0f;
        } else if (format == velora::AudioFormat::SAMPLE_FMT_FLT || format == velora::AudioFormat::SAMPLE_FMT_FLTP) {
          v = reinterpret_cast<const float*>(audio->_planes[0])[i];
        } else {
          // A format without a conversion fails the test rather than passing as silence; the break
          // limits this to one failure per buffer.
          ADD_FAILURE() << "sample format " << format;
          break;
        }
        loudest = std::max(loudest, std::fabs(v));
      }
      peak_->store(loudest);
    }
    return buffer;
  }

 private:
  std::shared_ptr<std::atomic<float>> peak_;
};

// A test fills the settings, calls Prepare with one of the generated files and drives the player;
// the observer, the stats provider and the generator record what comes out. The looper made in
// SetUp becomes the player's main one, hence the thread name velora_Main in the expectations.
class PlayerAddonsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/player_addons_XXXXXX";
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
    ASSERT_EQ(std::system((ff +
                           "-f lavfi -i testsrc2=size=64x48:rate=25:duration=1 -c:v libx264 -preset veryfast "
                           "-pix_fmt yuv420p '" +
                           *dir + "/video.mp4'")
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
  }
  void TearDown() override {
    // Also runs after tests that stopped the player themselves. The reset then releases the player
    // while the delegate, stats provider and observer it was given by address still exist.
    if (player) player->stop(true);
    player.reset();
  }

  void Prepare(const std::string& name) {
    r2::MediaPlayerContext context = r2::MediaPlayerContext::defaults();
    context.mainLooper = main;
    context.makePreviewImageGenerator = makeGenerator;
    context.makeAudioPlayer = [this](std::shared_ptr<velora::MediaTrack> track,
                                     turbo::refcount_ptr<velora::AudioConsumer> consumer) {
      return turbo::refcount_ptr<velora::AudioTrackPlayer>(
          new PeakAudioPlayer(std::move(track), std::move(consumer), audioPeak));
    };
    player = std::make_shared<MediaPlayer>(*dir + "/" + name, &delegate, &stats, settings, context);
    player->setObserver(&observer);
    player->setPlayerBornTimeUs(player->nowUs());
    ASSERT_EQ(player->prepare(false, 0), 0);
  }
  // Every relay posted so far has reached the observer.
  void Drain() {
    // A second queue on the same looper: its empty task runs behind the relays posted earlier, so
    // they are done when the wait returns. It is detached again because it lives for this call
    // alone.
    turbo::TaskQueue drain(main);
    ASSERT_TRUE(drain.start());
    drain.postAndWait(TURBO_HERE, 60000000, [] {});
    drain.detachFromLooper(TURBO_HERE);
  }
  // Plays the prepared player to its end and stops it; `started` runs once
  // the tracks run (their decoders exist from then on).
  void PlayToEnd(const std::function<void()>& started = nullptr) {
    // Ends recorded by an earlier play in the same test are counted first, so with one already
    // there the wait below is for the second.
    const size_t ends = observer.count("endOfStream");
    player->notifyOnPrepared(player->nowUs());
    player->startMediaTrackAndDataSource();
    ASSERT_EQ(player->start(), 0);
    if (started) started();
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(observer.waitFor("endOfStream", ends + 1)) << ::testing::PrintToString(observer.names());
    player->stop(false);
  }
  // Null without a video player or with a consumer of another type. The pointer is borrowed from
  // the track player's reference, so a test that takes the consumer off must hold one itself.
  velora::VideoConsumer* VideoOutput() {
    auto video = player->videoPlayer();
    return video ? dynamic_cast<velora::VideoConsumer*>(video->getConsumer().get()) : nullptr;
  }

  static std::string* dir;
  std::shared_ptr<turbo::Looper> main;
  std::shared_ptr<velora::VeloraSettings> settings = std::make_shared<velora::VeloraSettings>();
  std::vector<std::string> generatorIds;
  std::shared_ptr<RecordingGenerator> generator = std::make_shared<RecordingGenerator>();
  // Notes the id of each call and hands out the same recorder, so the length of generatorIds tells
  // how many times the player asked for a generator. Prepare copies this function into the
  // context; a test that replaces it must do so before.
  std::function<std::shared_ptr<r2::PreviewImageGenerator>(const std::string&)> makeGenerator =
      [this](const std::string& id) {
        generatorIds.push_back(id);
        return generator;
      };
  std::shared_ptr<std::atomic<float>> audioPeak = std::make_shared<std::atomic<float>>(0.0f);
  TestPlatformDelegate delegate;
  RecordingStatsProvider stats;
  AddonObserver observer;
  std::shared_ptr<MediaPlayer> player;
};

std::string* PlayerAddonsTest::dir = nullptr;

TEST_F(PlayerAddonsTest, ThumbnailRequestsShareOneGeneratorMadeOnTheFirst) {
  settings->set("rw.instance.velora_instance_id", "inst-7");
  Prepare("av.mp4");
  EXPECT_EQ(player->previewImageGenerator(), nullptr);
  player->setVeloraSetting("rw.instance.generate_preview_image", R"({"id":"1","time":"500"})");
  player->setVeloraSetting("rw.instance.generate_preview_image", R"({"id":"2","time":"900"})");
  EXPECT_EQ(generatorIds, std::vector<std::string>{"inst-7"});
  EXPECT_EQ(generator->requests,
            (std::vector<std::string>{R"({"id":"1","time":"500"})", R"({"id":"2","time":"900"})"}));
  // Its figures join the record; the player's end stops it.
  player->stop(false);
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("an_pig_c"), "2");
  // The stop collects the generator's count but leaves it running. It is the destruction of the
  // player that stops it, before reset returns.
  EXPECT_FALSE(generator->stopped.load());
  player.reset();
  EXPECT_TRUE(generator->stopped.load());
}

// A factory that answers null must be survived on the first request and on a repeated one, and the
// record then lacks the count altogether instead of showing 0.
TEST_F(PlayerAddonsTest, WithoutAGeneratorARequestIsDropped) {
  makeGenerator = [](const std::string&) { return nullptr; };
  Prepare("av.mp4");
  player->generatePreviewImage(R"({"id":"1"})");
  player->generatePreviewImage(R"({"id":"1"})");
  EXPECT_EQ(player->previewImageGenerator(), nullptr);
  player->stop(false);
  ASSERT_EQ(stats.records().size(), 1u);
  EXPECT_EQ(stats.records()[0].count("an_pig_c"), 0u);
}

// The first value says whether caching is paused: the texts 1 and 7 give 1, while 0, abc and the
// empty text give 0. The sixth message comes from the direct stopCaching call.
TEST_F(PlayerAddonsTest, PausePreloadBecomesTheCachingMessage) {
  Prepare("av.mp4");
  auto recorder = std::make_shared<CachingRecorder>();
  const auto streams = player->dataSource()->getStreams();
  ASSERT_EQ(streams.size(), 1u);
  streams[0]->setMediaDataSourceObserver(recorder);
  for (const char* value : {"1", "0", "7", "abc", ""}) player->setVeloraSetting("rw.instance.pause_preload", value);
  player->stopCaching(true);
  EXPECT_EQ(recorder->taken(),
            (std::vector<std::string>{"6 1 0 ''", "6 0 0 ''", "6 1 0 ''", "6 0 0 ''", "6 0 0 ''", "6 1 0 ''"}));
  streams[0]->setMediaDataSourceObserver(nullptr);
}

TEST_F(PlayerAddonsTest, BlackMarginDetectorGoesToTheVideoOutput) {
  Prepare("av.mp4");
  velora::VideoConsumer* output = VideoOutput();
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->blackMarginDetector(), nullptr);
  player->setVeloraSetting("rw.instance.detect_black_margins", "interval_ms=0&detect_count=3");
  const auto first = output->blackMarginDetector();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->isFinished());
  EXPECT_EQ(player->stat()->get("an_dbm_params"), "interval_ms=0&detect_count=3");
  // Each set-up makes a new detector in place of the old.
  player->initBlackMarginDetector("");
  const auto second = output->blackMarginDetector();
  ASSERT_NE(second, nullptr);
  // first still holds the old detector, so its address cannot have been reused and a different
  // address proves a new object.
  EXPECT_NE(second.get(), first.get());

  // A video player without an output gets no detector; the text is kept.
  auto video = player->videoPlayer();
  // Keeps the consumer alive while it is off the track player; output is a raw pointer to it and
  // is used again below.
  auto kept = video->getConsumer();
  video->setConsumer(nullptr);
  player->initBlackMarginDetector("detect_count=9");
  EXPECT_EQ(player->stat()->get("an_dbm_params"), "detect_count=9");
  video->setConsumer(kept);
  // The set-up without an output changed the statistic to detect_count=9 but left the detector of
  // the set-up before it on the consumer.
  EXPECT_EQ(output->blackMarginDetector().get(), second.get());
}

TEST_F(PlayerAddonsTest, BlackMarginResultIsReportedAtOnceOnTheCallersThread) {
  Prepare("av.mp4");
  Result found;
  found.detected = true;
  found.score = 0.5f;
  found.rect = velora::BlackMarginDetector::Rect{0, 6, 64, 42};
  found.width = 64;
  found.height = 48;
  const std::string text = "detected=1&score=0.500000&top=6&left=0&right=64&bottom=42&video_width=64&video_height=48";
  // The call comes from a thread with its own name, so the recorded name shows that the result
  // went straight to the observer and not over the main queue. After the join it can be read
  // without a Drain.
  std::thread render([&] {
    ::pthread_setname_np(::pthread_self(), "render_test");
    player->notifyDetectingBlackMarginResult(found);
  });
  render.join();
  EXPECT_EQ(observer.marginResults(), std::vector<std::string>{text + " on render_test"});
  EXPECT_EQ(player->stat()->get("an_dbm_result"), text);
  player->notifyDetectingBlackMarginResult(Result{});
  EXPECT_EQ(player->stat()->get("an_dbm_result"), "detected=0");
  // Without an observer the statistic is still kept.
  player->setObserver(nullptr);
  // The list stays at the two earlier results, while the statistic goes from detected=0 back to
  // the full text, which shows that this call wrote it.
  player->notifyDetectingBlackMarginResult(found);
  EXPECT_EQ(observer.marginResults().size(), 2u);
  EXPECT_EQ(player->stat()->get("an_dbm_result"), text);
}

// Unlike a video player that lacks an output, a play without video does not even keep the
// parameter text.
TEST_F(PlayerAddonsTest, WithoutAVideoPlayerNoDetectorIsSetUp) {
  Prepare("audio.m4a");
  EXPECT_EQ(player->videoPlayer(), nullptr);
  player->setVeloraSetting("rw.instance.detect_black_margins", "detect_count=3");
  EXPECT_EQ(player->stat()->get("an_dbm_params"), "");
  EXPECT_FALSE(player->isUseHardwareDecoder());
}

TEST_F(PlayerAddonsTest, AConfiguredSourceSuggestsThroughThePlayer) {
  settings->set("rw.instance.suggest_switch_same_source_config", "errorCode=404,503&max_count=2");
  Prepare("av.mp4");
  auto manager = player->dataSource()->suggestSwitchManager();
  ASSERT_NE(manager, nullptr);
  // The download side finds it through the data source.
  EXPECT_EQ(player->dataSource()->getSuggestSwitchSameSourceManager().get(), manager.get());
  // 503 is in the configured list and is accepted. 404 is listed too, yet the request that follows
  // at once is refused although max_count is 2, and the record below counts one suggestion.
  EXPECT_TRUE(manager->suggestSwitchSourceIfNeeded(1, 503));
  EXPECT_FALSE(manager->suggestSwitchSourceIfNeeded(1, 404));
  Drain();
  {
    // The vector is read directly, so the test takes the lock itself; the block gives it back
    // before the stop, whose callbacks may want it.
    std::lock_guard lock(observer.mutex);
    EXPECT_EQ(observer.suggestions, std::vector<std::string>{"1 1 503 on velora_Main"});
  }
  player->stop(false);
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("an_sug_sss_cf"), "1");
  EXPECT_EQ(records[0].at("an_sug_sss_c"), "1");
  EXPECT_EQ(records[0].at("an_sug_sss_dr"), "503");
}

TEST_F(PlayerAddonsTest, WithoutConfigurationThereIsNoSuggestionManager) {
  Prepare("av.mp4");
  EXPECT_EQ(player->dataSource()->suggestSwitchManager(), nullptr);
  EXPECT_EQ(player->dataSource()->getSuggestSwitchSameSourceManager(), nullptr);
  player->stop(false);
  ASSERT_EQ(stats.records().size(), 1u);
  EXPECT_EQ(stats.records()[0].count("an_sug_sss_cf"), 0u);
}

// The same clip played plain and with volume=2 from the start of decoding
// on: the filtered play's loudest sample is twice the plain one's. The noise
// arguments reach the decoder too: without a model its detection ends at the
// first frame with -1, reported on the track's thread.
TEST_F(PlayerAddonsTest, AudioFilterAndNoiseArgumentsReachTheAudioDecoder) {
  Prepare("audio.m4a");
  PlayToEnd();
  // The assertions in PlayToEnd leave that helper and not the test, so without this check the peak
  // of an unfinished play would be used.
  if (HasFatalFailure()) return;
  const float plain = audioPeak->load();
  // Makes the division below meaningful: a silent or unmeasured first play would give a useless
  // ratio.
  EXPECT_GT(plain, 0.05f);
  EXPECT_TRUE(observer.noiseResults().empty());
  // The first player goes before the peak is cleared, so none of its buffers can raise the second
  // measurement.
  player.reset();

  audioPeak->store(0.0f);
  Prepare("audio.m4a");
  // The bounded decoded queue holds the decoding back until play, so all but
  // the first few frames are decoded after these arrive.
  PlayToEnd([this] {
    player->setVeloraSetting("rw.instance.audio_filters", "ff=volume=2`^id=7");
    player->setVeloraSetting("rw.instance.detect_noise", "start_time_s=0&min_duration_s=0");
  });
  if (HasFatalFailure()) return;
  // Comparing the ratio and not a level makes the test independent of how loud the coded tone is;
  // 1.9 to 2.1 passes.
  EXPECT_NEAR(audioPeak->load() / plain, 2.0f, 0.1f) << plain << " -> " << audioPeak->load();
  EXPECT_EQ(observer.noiseResults(), std::vector<float>{-1.0f});
}

// ---- instance options in the record ----

// Every instance option goes into the record, but a signed URL keeps no
// query, user information or fragment, and credential options stay out.
TEST_F(PlayerAddonsTest, TheRecordCarriesNoOptionSecrets) {
  const char* kSecret = "s3cr3t";
  // The same marker sits in the user information, the query and the fragment, so one search finds
  // a leak from any of them.
  settings->set("rw.instance.source_url",
                std::string("https://user:") + kSecret + "@cdn.test/v.mp4?sig=" + kSecret + "#t=" + kSecret);
  settings->set("rw.instance.proxy_auth", std::string("user:") + kSecret);
  settings->set("rw.instance.http_headers", std::string("Cookie: ") + kSecret);
  settings->set("rw.instance.access_token", kSecret);
  settings->set("rw.instance.business_unit", "drive");
  Prepare("av.mp4");
  player->stop(false);
  const auto records = stats.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record.count("rw.instance.source_url") ? record.at("rw.instance.source_url") : "",
            "https://cdn.test/v.mp4");
  EXPECT_EQ(record.count("rw.instance.business_unit") ? record.at("rw.instance.business_unit") : "", "drive");
  for (const char* key : {"rw.instance.proxy_auth", "rw.instance.http_headers", "rw.instance.access_token"}) {
    EXPECT_EQ(record.count(key), 0u) << key;
  }
  // Looks through the whole record, so a secret copied into a field other than its own option is
  // found as well.
  for (const auto& [key, value] : record) {
    EXPECT_EQ(value.find(kSecret), std::string::npos) << key << "=" << value;
  }
}

}  // namespace
}  // namespace playertest
