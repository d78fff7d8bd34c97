// The player wrapper over a real core player and local clips made by ffmpeg:
// prepare, the getters' gate and the video size while unknown, stop and its
// internal stop once, the statistics figures, the consumers handed to the
// current and to another core, the software-decoder consumer swap, the
// option commands, deletion through deferred destruction, and smooth
// switching, with renditions served by nginx and by a server that stalls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/d2/common/platform_object_factory.h"
#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/api/media_player_wrapper.h"
#include "ostreo/r2/src/api/software_drawing_context.h"
#include "ostreo/r2/src/api/switch_consumers.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/manager/dl_manager_factory.h"
#include "ostreo/r2/src/download/manager/dl_manager_wrapper.h"
#include "ostreo/r2/src/consumer/external_video_renderer_consumer.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/player/media_player.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/consumer/testing/video_consumer_test_support.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/net_peers.h"
#include "tests/support/source_paths.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace wrappertest {
namespace {

using r2::MediaPlayerWrapper;

// A video consumer that is neither GL nor a placeholder; frames go nowhere.
class PlainVideoConsumer : public velora::VideoConsumer {
 public:
  static constexpr int32_t kType = 7;
  int32_t getConsumerType() const override { return kType; }
};

class CountingFrame : public velora::FFmpegVideoBuffer {
 public:
  CountingFrame(uint32_t flags, std::atomic<int>* drops)
      : velora::FFmpegVideoBuffer(AV_PIX_FMT_YUV420P, 4, 2, 0, 40000), _drops(drops) {
    _flags |= flags;
  }
  void dropFrame() override { ++*_drops; }

 private:
  std::atomic<int>* _drops;
};

// Records the notifications; makes GL-kind consumers over a recording
// renderer, or plain ones when asked.
class TestWrapper : public MediaPlayerWrapper {
 public:
  explicit TestWrapper(std::atomic<bool>* deleted = nullptr) : _deleted(deleted) {}
  ~TestWrapper() override {
    if (_deleted != nullptr) _deleted->store(true);
  }

  void callOnSwitchVideoDoneOld(int result) override { add("switchDoneOld " + std::to_string(result)); }
  void callOnSmoothSwitchVideoEnd(const std::string&, int result, int extra) override {
    add("switchEnd " + std::to_string(result) + " " + std::to_string(extra));
  }
  void callOnPrepared() override { add("prepared"); }
  std::string getStringExtValue(const std::string&) override { return ""; }
  bool callUploadStat(velora::VeloraStat* stat) override {
    velora::StatMap record;
    if (stat != nullptr) stat->getStat(record);
    std::lock_guard lock(_mutex);
    _records.push_back(record);
    return true;
  }
  void callOnErrorOfStream(int what, int extra) override {
    add("error " + std::to_string(what) + " " + std::to_string(extra));
  }
  void callOnEndOfStream() override { add("end"); }
  void callOnBufferingStateUpdate(bool start) override { add(start ? "bufferingStart" : "bufferingEnd"); }
  bool requestNewSurfaceForSwitchingVideoConsumer(bool) override { return false; }
  turbo::refcount_ptr<velora::AudioConsumer> callCreateAudioConsumer() override {
    ++audioMade;
    return d2::PlatformObjectFactory::createAudioConsumer(settings());
  }
  turbo::refcount_ptr<velora::VideoConsumer> callCreateVideoConsumer(bool) override {
    ++videoMade;
    if (makePlain.load()) return turbo::refcount_ptr<velora::VideoConsumer>(new PlainVideoConsumer());
    auto* consumer = new velora::ExternalVideoRendererConsumer(renderer);
    consumer->setGLContext(std::make_shared<r2::SoftwareDrawingContext>());
    return turbo::refcount_ptr<velora::VideoConsumer>(consumer);
  }

  bool waitFor(const std::string& event, int times = 1) {
    std::unique_lock lock(_mutex);
    // Hang guard only.
    return _changed.wait_for(lock, std::chrono::seconds(120), [&] { return countLocked(event) >= times; });
  }
  int count(const std::string& event) {
    std::lock_guard lock(_mutex);
    return countLocked(event);
  }
  int countPrefix(const std::string& prefix) {
    std::lock_guard lock(_mutex);
    int n = 0;
    for (const auto& e : _events) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::vector<velora::StatMap> records() {
    std::lock_guard lock(_mutex);
    return _records;
  }

  std::shared_ptr<velora::consumer_doubles::RecordingRenderer> renderer =
      std::make_shared<velora::consumer_doubles::RecordingRenderer>(velora::_videoformat_t{0, 0, 0});
  std::atomic<int> audioMade{0};
  std::atomic<int> videoMade{0};
  std::atomic<bool> makePlain{false};
  std::atomic<bool> handedOff{false};
  std::atomic<bool> keepForTest{true};
  // The next core player cannot be made.
  std::atomic<bool> refuseNextCorePlayer{false};

 protected:
  void handOffForDestruction() override {
    handedOff = true;
    if (!keepForTest.load()) MediaPlayerWrapper::handOffForDestruction();
  }
  std::shared_ptr<r2::MediaPlayer> createCorePlayer(const std::string& url) override {
    if (refuseNextCorePlayer.exchange(false)) return nullptr;
    return MediaPlayerWrapper::createCorePlayer(url);
  }

 private:
  void add(const std::string& event) {
    {
      std::lock_guard lock(_mutex);
      _events.push_back(event);
    }
    _changed.notify_all();
  }
  int countLocked(const std::string& event) const {
    int n = 0;
    for (const auto& e : _events) n += e == event ? 1 : 0;
    return n;
  }

  std::atomic<bool>* _deleted;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _events;
  std::vector<velora::StatMap> _records;
};

class PlayerWrapperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char templ[] = "/tmp/wrapper_test.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = new std::string(templ);
    const std::string script = std::string(testsupport::SourceDir()) + "/tests/player/make_frame_number_clip.sh";
    ASSERT_EQ(std::system(("sh '" + script + "' '" + *dir + "/numbers.mp4' 20 20 10").c_str()), 0);
    ASSERT_EQ(std::system(("sh '" + script + "' '" + *dir + "/long.mp4' 200 20 10").c_str()), 0);
    ASSERT_EQ(std::system(("cp '" + *dir + "/long.mp4' '" + *dir + "/long2.mp4'").c_str()), 0);
    ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                           "testsrc2=size=160x120:rate=25:duration=3 -f lavfi -i "
                           "sine=frequency=440:sample_rate=44100:duration=3 -c:v libx264 -preset veryfast -g 12 "
                           "-pix_fmt yuv420p -c:a aac -ac 2 '" +
                           *dir + "/av.mp4'")
                              .c_str()),
              0);
    ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                           "sine=frequency=440:sample_rate=44100:duration=1 -c:a aac -ac 2 '" +
                           *dir + "/audio.m4a'")
                              .c_str()),
              0);
  }
  static void TearDownTestSuite() {
    if (dir != nullptr) std::system(("rm -rf '" + *dir + "'").c_str());
    delete dir;
    dir = nullptr;
  }
  void TearDown() override {
    wrapper->stop();
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return wrapper->isStopped(); }, std::chrono::seconds(60)));
  }

  static std::string File(const std::string& name) { return *dir + "/" + name; }

  void PrepareAndWait(const std::string& path) {
    ASSERT_TRUE(wrapper->prepare(path, {}, true));
    ASSERT_TRUE(wrapper->waitFor("prepared"));
  }

  static std::string* dir;
  std::unique_ptr<TestWrapper> wrapper = std::make_unique<TestWrapper>();
};

std::string* PlayerWrapperTest::dir = nullptr;

TEST_F(PlayerWrapperTest, PrepareRefusesAnEmptySourceAndASecondPrepare) {
  turbo::testkit::LogCapture log;
  EXPECT_FALSE(wrapper->prepare("", {}, true));
  EXPECT_EQ(log.count("data source is null"), 1u);
  EXPECT_TRUE(wrapper->prepare(File("numbers.mp4"), {}, true));
  EXPECT_FALSE(wrapper->prepare(File("numbers.mp4"), {}, true));
  EXPECT_EQ(log.count("player already inited"), 1u);
  EXPECT_TRUE(wrapper->waitFor("prepared"));
}

TEST_F(PlayerWrapperTest, AClipPlaysToItsEndThroughTheHostRenderer) {
  EXPECT_EQ(wrapper->getCurrentPositionUs(), 0);
  EXPECT_EQ(wrapper->getVideoWidth(), 0) << "no core yet";
  PrepareAndWait(File("numbers.mp4"));
  EXPECT_EQ(wrapper->prepareState(), MediaPlayerWrapper::kPrepared);
  EXPECT_EQ(wrapper->getVideoWidth(), 160);
  EXPECT_EQ(wrapper->getVideoHeight(), 16);
  EXPECT_GT(wrapper->getDurationUs(), 0);
  ASSERT_NE(wrapper->getVeloraMetaData(), nullptr);
  ASSERT_TRUE(wrapper->start());
  EXPECT_TRUE(wrapper->play());
  ASSERT_TRUE(wrapper->waitFor("end"));
  EXPECT_GE(wrapper->renderer->log.size(), 20u);
  EXPECT_EQ(wrapper->count("error 0 0"), 0);
  EXPECT_EQ(wrapper->videoMade.load(), 1) << "one consumer for the current core";
}

// A pause holds from the moment it returns, also right after the start,
// before the first picture is shown, and with audio as well as video.
TEST_F(PlayerWrapperTest, IsPlayingIsFalseRightAfterAPause) {
  for (const char* clip : {"long.mp4", "av.mp4"}) {
    SCOPED_TRACE(clip);
    wrapper = std::make_unique<TestWrapper>();
    PrepareAndWait(File(clip));
    ASSERT_TRUE(wrapper->start());
    ASSERT_TRUE(wrapper->play());
    ASSERT_TRUE(wrapper->pause(true));
    EXPECT_FALSE(wrapper->isPlaying()) << "paused before the first picture";
    // The paused player still shows its first picture.
    ASSERT_TRUE(
        turbo::testkit::waitUntil([&] { return wrapper->renderer->log.size() >= 1; }, std::chrono::seconds(60)));
    EXPECT_FALSE(wrapper->isPlaying()) << "still paused once the first picture came";
    ASSERT_TRUE(wrapper->play());
    EXPECT_TRUE(wrapper->isPlaying());
    ASSERT_TRUE(wrapper->pause(true));
    EXPECT_FALSE(wrapper->isPlaying()) << "paused while playing";
    wrapper->stop();
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return wrapper->isStopped(); }, std::chrono::seconds(60)));
  }
}

// The track's format lacks the size (or there is no video track): the
// answer is 0, the value a host reads as "unknown".
TEST_F(PlayerWrapperTest, VideoSizeIsZeroWhileUnknown) {
  PrepareAndWait(File("numbers.mp4"));
  auto core = wrapper->mediaPlayer();
  ASSERT_NE(core, nullptr);
  auto video = core->videoPlayer();
  ASSERT_TRUE(video);
  video->getTrack()->getMetaData().clear();
  EXPECT_EQ(wrapper->getVideoWidth(), 0);
  EXPECT_EQ(wrapper->getVideoHeight(), 0);

  TestWrapper audioOnly;
  ASSERT_TRUE(audioOnly.prepare(File("audio.m4a"), {}, true));
  ASSERT_TRUE(audioOnly.waitFor("prepared"));
  EXPECT_EQ(audioOnly.getVideoWidth(), 0);
  EXPECT_EQ(audioOnly.getVideoHeight(), 0);
  audioOnly.stop();
  ASSERT_TRUE(turbo::testkit::waitUntil([&] { return audioOnly.isStopped(); }, std::chrono::seconds(60)));
}

TEST_F(PlayerWrapperTest, AMissingFileIsReportedOnceAsAnError) {
  wrapper->settings()->__setPresetValue("vl_ds_retry_count", "1");
  wrapper->settings()->__setPresetValue("vl_ds_retry_sleep", "0");
  ASSERT_TRUE(wrapper->prepare(File("missing.mp4"), {}, true));
  ASSERT_TRUE(turbo::testkit::waitUntil([&] { return wrapper->prepareState() == MediaPlayerWrapper::kPrepareFailed; },
                                        std::chrono::seconds(60)));
  // The error is posted to the host after the state changed.
  ASSERT_TRUE(
      turbo::testkit::waitUntil([&] { return wrapper->countPrefix("error 0 -") >= 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(wrapper->countPrefix("error 0 -"), 1);
  EXPECT_EQ(wrapper->count("prepared"), 0);
  EXPECT_EQ(wrapper->getVideoWidth(), 0);
}

TEST_F(PlayerWrapperTest, StopRunsOnceAndRefusesEveryLaterControl) {
  turbo::testkit::LogCapture log;
  PrepareAndWait(File("numbers.mp4"));
  ASSERT_TRUE(wrapper->start());
  EXPECT_TRUE(wrapper->stop());
  EXPECT_FALSE(wrapper->stop());
  ASSERT_TRUE(turbo::testkit::waitUntil([&] { return wrapper->isStopped(); }, std::chrono::seconds(60)));
  EXPECT_EQ(log.count("will stop, "), 1u);
  EXPECT_EQ(log.count("stop was already called"), 1u);
  EXPECT_FALSE(wrapper->start());
  EXPECT_FALSE(wrapper->play());
  EXPECT_FALSE(wrapper->pause(true));
  EXPECT_FALSE(wrapper->seekTo(0));
  EXPECT_FALSE(wrapper->isPlaying());
  EXPECT_EQ(wrapper->getCurrentPositionUs(), 0);
  EXPECT_EQ(wrapper->getVideoWidth(), 0);

  // The play's record went out once, with the stop's cost; a later upload
  // does not carry the cost again.
  auto records = wrapper->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].count(std::string(velora::VeloraStat::STAT_KEY_STAT_COST_TIME_MS)), 1u);
  wrapper->upload(std::make_shared<velora::VeloraStat>(7));
  records = wrapper->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].count(std::string(velora::VeloraStat::STAT_KEY_STAT_COST_TIME_MS)), 0u);
}

TEST_F(PlayerWrapperTest, ReleasedWrapperIsDeletedOnceStopped) {
  std::atomic<bool> deleted{false};
  auto* released = new TestWrapper(&deleted);
  released->keepForTest = false;
  ASSERT_TRUE(released->prepare(File("numbers.mp4"), {}, true));
  ASSERT_TRUE(released->waitFor("prepared"));
  released->release();
  EXPECT_TRUE(turbo::testkit::waitUntil([&] { return deleted.load(); }, std::chrono::seconds(60)));
}

TEST_F(PlayerWrapperTest, VolumeBeforePrepareWaitsInTheSettings) {
  EXPECT_TRUE(wrapper->setVolume(0.5f, 0.25f));
  EXPECT_EQ(wrapper->settings()->get("rw.instance.pending_left_volume"), "0.500000");
  EXPECT_EQ(wrapper->settings()->get("rw.instance.pending_right_volume"), "0.250000");
}

TEST_F(PlayerWrapperTest, CommandKeysAndTheirResults) {
  auto& w = *wrapper;
  EXPECT_EQ(w.setVeloraSetting("rw.instance.velora_str", "a=1"), 0);
  EXPECT_EQ(w.setVeloraSetting("rw.instance.velora_str", "b=2"), 0);
  EXPECT_EQ(w.settings()->get("rw.instance.velora_str"), "") << "accumulated, not stored";

  EXPECT_EQ(w.setVeloraSetting("rw.instance.ext_info", "ab"), 0);
  EXPECT_EQ(w.setVeloraSetting("rw.instance.ext_info", "cd"), 0);
  EXPECT_EQ(w.settings()->get("rw.instance.ext_info"), "abcd");

  struct BeginCase {
    const char* value;
    int64_t want;
  };
  for (const BeginCase& c : {BeginCase{"0", -1}, BeginCase{"-5", -1}, BeginCase{"1500", 1500000}}) {
    EXPECT_EQ(w.setVeloraSetting("rw.instance.set_play_begin_time_ms", c.value), 0) << c.value;
    EXPECT_EQ(w.settings()->get("rw.instance.set_play_begin_time_ms"), c.value);
    EXPECT_EQ(w.userPlayBeginTimeUs(), c.want) << c.value;
  }

  EXPECT_EQ(w.setVeloraSetting("rw.instance.add_filter", "blind:Blind"), 0);
  EXPECT_EQ(w.settings()->get("rw.instance.add_filter"), "blind:Blind");
  EXPECT_EQ(MediaPlayerWrapper::getVeloraGlobalSetting("rw.global.has_filter", "blind"), "0");

  EXPECT_EQ(w.setVeloraSetting("rw.instance.smooth_switch_video", ""), -1);
  EXPECT_EQ(w.settings()->get("rw.instance.smooth_switch_video"), "");

  // Without a core the pair is only stored; with one it also reaches it.
  EXPECT_EQ(w.setVeloraSetting("rw.instance.set_looping", "1"), 0);
  EXPECT_EQ(w.getVeloraSetting("rw.instance.set_looping", ""), "1");
}

TEST_F(PlayerWrapperTest, ConsumersForTheCurrentAndAnotherCore) {
  PrepareAndWait(File("numbers.mp4"));
  auto core = wrapper->mediaPlayer();
  ASSERT_NE(core, nullptr);
  const int videoBefore = wrapper->videoMade.load();
  auto current = wrapper->createAndSetVideoConsumer(core.get(), false);
  EXPECT_EQ(current.get(), wrapper->videoConsumer().get()) << "the stored one";
  EXPECT_EQ(wrapper->videoMade.load(), videoBefore);

  auto other = std::make_shared<r2::MediaPlayer>(File("numbers.mp4"), nullptr, nullptr, wrapper->settings());
  auto placeholder = wrapper->createAndSetVideoConsumer(other.get(), false);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->getConsumerType(), r2::SwitchVideoConsumer::kConsumerTypeSwitch);
  std::atomic<int> drops{0};
  turbo::refcount_ptr<velora::MediaBuffer> preRendered(new CountingFrame(velora::MediaBuffer::FLAG_PRE_RENDER, &drops));
  turbo::refcount_ptr<velora::MediaBuffer> plain(new CountingFrame(0, &drops));
  placeholder->setMediaBuffer(preRendered);
  placeholder->setMediaBuffer(plain);
  EXPECT_EQ(drops.load(), 1) << "only a pre-rendered frame is dropped";

  // Another kind: the other core gets a consumer of its own, not stored.
  auto own = wrapper->createAndSetVideoConsumer(other.get(), true);
  ASSERT_TRUE(own);
  EXPECT_NE(own->getConsumerType(), r2::SwitchVideoConsumer::kConsumerTypeSwitch);
  EXPECT_EQ(wrapper->videoMade.load(), videoBefore + 1);
  EXPECT_EQ(wrapper->videoConsumer().get(), current.get());

  // Audio: the current core's consumer is made once; another core gets a
  // placeholder with the real consumer's target format.
  auto audio = wrapper->createAndSetAudioConsumer(core.get());
  ASSERT_TRUE(audio);
  audio->_targetFormat.set(velora::AudioFormat::SAMPLE_FMT_S16, velora::AudioFormat::CHANNEL_LAYOUT_STEREO, 48000);
  EXPECT_EQ(wrapper->createAndSetAudioConsumer(core.get()).get(), audio.get());
  auto audioPlaceholder = wrapper->createAndSetAudioConsumer(other.get());
  ASSERT_TRUE(audioPlaceholder);
  EXPECT_NE(dynamic_cast<r2::SwitchAudioConsumer*>(audioPlaceholder.get()), nullptr);
  EXPECT_EQ(audioPlaceholder->_targetFormat._sampleRate, 48000u);
  EXPECT_EQ(audioPlaceholder->_targetFormat.channelCount(), 2u);
  EXPECT_EQ(wrapper->audioMade.load(), 1);
  other->stop(true);
}

// After a fall-back to software decoding a consumer that cannot draw
// software frames is replaced by a GL one, unless the option says no.
TEST_F(PlayerWrapperTest, SoftwareFallbackSwapsANonGlConsumer) {
  struct Case {
    const char* prefer;
    bool swapped;
  };
  for (const Case& c : {Case{"1", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.prefer);
    TestWrapper w;
    w.makePlain = true;
    w.settings()->set("rw.instance.prefer_gl_render_for_decode_downgrade", c.prefer);
    ASSERT_TRUE(w.prepare(File("numbers.mp4"), {}, true));
    ASSERT_TRUE(w.waitFor("prepared"));
    ASSERT_EQ(w.videoConsumer()->getConsumerType(), PlainVideoConsumer::kType);
    w.makePlain = false;
    w.onDowngradedToSwDecoder(w.mediaPlayer().get());
    EXPECT_EQ(w.videoConsumer()->getConsumerType() != PlainVideoConsumer::kType, c.swapped);
    EXPECT_EQ(w.videoMade.load(), c.swapped ? 2 : 1);
    w.stop();
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return w.isStopped(); }, std::chrono::seconds(60)));
  }
}

// Switches that end at once, each with its outcome; the failures' codes
// accumulate in order.
TEST_F(PlayerWrapperTest, SwitchOutcomesWithoutASecondPlayer) {
  // Before prepare the source is kept for the coming prepare.
  EXPECT_TRUE(wrapper->smoothSwitchVideo(File("numbers.mp4"), {}, {}));
  ASSERT_TRUE(wrapper->waitFor("switchEnd 0 0"));
  ASSERT_TRUE(wrapper->prepare("", {}, true)) << "the kept source is used";
  ASSERT_TRUE(wrapper->waitFor("prepared"));

  struct Case {
    std::string url;
    std::string outcome;
  };
  for (const Case& c : {Case{"", "switchEnd -2 0"}, Case{File("numbers.mp4"), "switchEnd 0 1"}}) {
    EXPECT_FALSE(wrapper->smoothSwitchVideo(c.url, {}, {})) << c.url;
    EXPECT_TRUE(wrapper->waitFor(c.outcome)) << c.url;
  }
  // The same-URL outcome started no switch: it has no cost to record.
  velora::StatMap record;
  wrapper->mediaPlayer()->stat()->getStat(record);
  EXPECT_EQ(record.count(std::string(velora::VeloraStat::STAT_KEY_SWITCH_COST_TIME)), 0u);

  TestWrapper failed;
  failed.settings()->__setPresetValue("vl_ds_retry_count", "1");
  failed.settings()->__setPresetValue("vl_ds_retry_sleep", "0");
  ASSERT_TRUE(failed.prepare(File("missing.mp4"), {}, true));
  ASSERT_TRUE(turbo::testkit::waitUntil([&] { return failed.prepareState() == MediaPlayerWrapper::kPrepareFailed; },
                                        std::chrono::seconds(60)));
  EXPECT_FALSE(failed.smoothSwitchVideo(File("numbers.mp4"), {}, {}));
  EXPECT_TRUE(failed.waitFor("switchEnd -10 0"));
  EXPECT_FALSE(failed.smoothSwitchVideo("", {}, {}));
  EXPECT_TRUE(failed.waitFor("switchEnd -2 0"));
  EXPECT_EQ(failed.switchErrorCodes(), "-10|-2");
  failed.stop();
  ASSERT_TRUE(turbo::testkit::waitUntil([&] { return failed.isStopped(); }, std::chrono::seconds(60)));
}

TEST_F(PlayerWrapperTest, ASecondPlayerThatCannotPrepareEndsTheSwitch) {
  wrapper->settings()->__setPresetValue("vl_ds_retry_count", "1");
  wrapper->settings()->__setPresetValue("vl_ds_retry_sleep", "0");
  PrepareAndWait(File("long.mp4"));
  ASSERT_TRUE(wrapper->start());
  ASSERT_TRUE(wrapper->play());
  ASSERT_TRUE(wrapper->smoothSwitchVideo(File("missing.mp4"), {}, {}));
  ASSERT_TRUE(
      turbo::testkit::waitUntil([&] { return wrapper->countPrefix("switchEnd -4 -") == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(wrapper->switchPlayer(), nullptr);
  EXPECT_EQ(wrapper->switchErrorCodes(), "-4");
  EXPECT_TRUE(wrapper->isPlaying()) << "the current player plays on";
}

// Two renditions of one clip: the outputs move to the second player, which
// plays on; an option set meanwhile reaches the survivor only afterwards.
TEST_F(PlayerWrapperTest, ASwitchMovesTheOutputsToTheSecondPlayer) {
  PrepareAndWait(File("long.mp4"));
  ASSERT_TRUE(wrapper->start());
  ASSERT_TRUE(wrapper->play());
  const auto first = wrapper->mediaPlayer();
  const auto video = wrapper->videoConsumer();
  ASSERT_TRUE(wrapper->smoothSwitchVideo(File("long2.mp4"), {}, {}));
  EXPECT_NE(wrapper->switchPlayer(), nullptr);
  EXPECT_EQ(wrapper->setVeloraSetting("rw.instance.set_looping", "1"), 0);
  ASSERT_TRUE(wrapper->waitFor("switchEnd 0 0"));
  const auto second = wrapper->mediaPlayer();
  EXPECT_NE(second, first);
  EXPECT_EQ(wrapper->switchPlayer(), nullptr);
  EXPECT_EQ(wrapper->videoConsumer().get(), video.get()) << "the real consumer moved over";
  EXPECT_EQ(wrapper->switchPrepareState(), 0);
  EXPECT_EQ(wrapper->getVeloraSetting("rw.instance.set_looping", ""), "1");
  const size_t rendered = wrapper->renderer->log.size();
  EXPECT_TRUE(wrapper->renderer->log.waitForCount(rendered + 5, std::chrono::seconds(60))) << "it plays on";
  velora::StatMap record;
  second->stat()->getStat(record);
  EXPECT_EQ(record.count(std::string(velora::VeloraStat::STAT_KEY_SWITCH_PLAYER)), 1u);
}

// A paused player never reaches the switch point: the switch happens as
// soon as the second player is prepared, and it is not perfect.
TEST_F(PlayerWrapperTest, ASwitchWhilePausedIsNotPerfect) {
  PrepareAndWait(File("long.mp4"));
  ASSERT_TRUE(wrapper->start());
  ASSERT_TRUE(wrapper->play());
  ASSERT_TRUE(wrapper->pause(true));
  const auto first = wrapper->mediaPlayer();
  ASSERT_TRUE(wrapper->smoothSwitchVideo(File("long2.mp4"), {}, {}));
  ASSERT_TRUE(wrapper->waitFor("switchEnd 0 0"));
  const auto second = wrapper->mediaPlayer();
  EXPECT_NE(second, first);
  velora::StatMap record;
  second->stat()->getStat(record);
  EXPECT_EQ(record.count(std::string(velora::VeloraStat::STAT_KEY_SWITCH_PLAYER)), 1u);
  EXPECT_EQ(record.count(std::string(velora::VeloraStat::STAT_KEY_SWITCH_PERFECT_PLAYER)), 0u);
  EXPECT_EQ(record.count(std::string(velora::VeloraStat::STAT_KEY_SWITCH_COST_TIME)), 1u);
}

// The old switch command chooses the old notification for good: a later
// switch through the new command also ends through it.
TEST_F(PlayerWrapperTest, TheOldSwitchCommandKeepsTheOldNotification) {
  EXPECT_EQ(wrapper->setVeloraSetting("rw.instance.switch_video", File("numbers.mp4")), 0);
  EXPECT_TRUE(wrapper->waitFor("switchDoneOld 0"));
  EXPECT_EQ(wrapper->setVeloraSetting("rw.instance.smooth_switch_video", ""), -1);
  EXPECT_TRUE(wrapper->waitFor("switchDoneOld -2"));
  EXPECT_EQ(wrapper->countPrefix("switchEnd "), 0);
}

// The audio output is replaced on the wrapper's loop while playing: the new
// consumer takes over the track and the play goes on to its end.
TEST_F(PlayerWrapperTest, TheAudioConsumerIsReplacedWhilePlaying) {
  PrepareAndWait(File("av.mp4"));
  ASSERT_TRUE(wrapper->start());
  ASSERT_TRUE(wrapper->play());
  const auto first = wrapper->audioConsumer();
  ASSERT_TRUE(first);
  ASSERT_TRUE(wrapper->recreateAndSetAudioConsumerAsyncPosted(true));
  ASSERT_TRUE(turbo::testkit::waitUntil([&] { return wrapper->audioConsumer().get() != first.get(); },
                                        std::chrono::seconds(60)));
  EXPECT_EQ(wrapper->audioMade.load(), 2);
  EXPECT_TRUE(wrapper->waitFor("end"));
}

// Renditions over HTTP: nginx serves both renditions of a 30 s clip (the
// second with its index first), the fault server the second again, either
// held at the middle of its bytes or never answered.
class PlayerWrapperSwitchTest : public PlayerWrapperTest {
 protected:
  static void SetUpTestSuite() {
    PlayerWrapperTest::SetUpTestSuite();
    const std::string script = std::string(testsupport::SourceDir()) + "/tests/player/make_frame_number_clip.sh";
    ASSERT_EQ(std::system(("sh '" + script + "' '" + *dir + "/r1.mp4' 600 20 10").c_str()), 0);
    ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + *dir +
                           "/r1.mp4' -c copy -movflags +faststart '" + *dir + "/r2.mp4'")
                              .c_str()),
              0);
    std::vector<std::pair<std::string, std::string>> files;
    for (const char* name : {"r1.mp4", "r2.mp4"}) files.emplace_back(name, ReadFile(File(name)));
    nginx = new netpeer::NginxPeer(files);
    faults = new netpeer::PeerProcess({"python3", netpeer::NetPeerDir() + "/fault_server.py", *dir}, true);
  }
  static void TearDownTestSuite() {
    delete faults;
    faults = nullptr;
    delete nginx;
    nginx = nullptr;
    PlayerWrapperTest::TearDownTestSuite();
  }
  // Network sources play through the download stack, its cache under a
  // folder of the test's own.
  void SetUp() override {
    root = *dir + "/stack" + std::to_string(++runs);
    PlayerConfig::initStoragePath(root + "/storage");
    PlayerConfig::setConfigCacheDir(root + "/cache/");
    PlayerConfig::setConfigDownloadDir(root + "/downloads/");
    CacheUtils::setAllowingPlayingDownload(true);
    dl::registerDLManagerFactory();
  }
  void TearDown() override {
    PlayerWrapperTest::TearDown();
    velora::DLManagerWrapper::setManagerFactory(nullptr);
    PlayerConfig::setConfigCacheDir("");
    PlayerConfig::setConfigDownloadDir("");
    PlayerConfig::initStoragePath("");
  }
  static std::string ReadFile(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) out.append(chunk, n);
    std::fclose(f);
    return out;
  }
  static std::string FaultUrl(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(faults->port()) + path;
  }

  void PlayFromNginx() {
    PrepareAndWait(nginx->url("/r1.mp4"));
    ASSERT_TRUE(wrapper->start());
    ASSERT_TRUE(wrapper->play());
  }

  static netpeer::NginxPeer* nginx;
  static netpeer::PeerProcess* faults;
  static int runs;
  std::string root;
};

int PlayerWrapperSwitchTest::runs = 0;

netpeer::NginxPeer* PlayerWrapperSwitchTest::nginx = nullptr;
netpeer::PeerProcess* PlayerWrapperSwitchTest::faults = nullptr;

// A second player that never prepares: the window (from the switch's
// options, kept for later switches) passes and the switch ends with -6; a
// later one whose player fails adds -4. The current player plays on.
TEST_F(PlayerWrapperSwitchTest, TheWindowPassesWithoutAPreparedSecondPlayer) {
  PlayFromNginx();
  ASSERT_TRUE(
      wrapper->smoothSwitchVideo(FaultUrl("/stallhead"), {}, {{"rw.instance.smooth_switch_max_dur_ms", "400"}}));
  EXPECT_EQ(wrapper->switchMaxDurationUs(), 400000);
  ASSERT_TRUE(wrapper->waitFor("switchEnd -6 0"));
  EXPECT_EQ(wrapper->switchPlayer(), nullptr);
  EXPECT_EQ(wrapper->switchPrepareState(), 0);
  EXPECT_EQ(wrapper->switchErrorCodes(), "-6");
  EXPECT_TRUE(wrapper->isPlaying());
  velora::StatMap record;
  wrapper->mediaPlayer()->stat()->getStat(record);
  EXPECT_EQ(record.count(std::string(velora::VeloraStat::STAT_KEY_SWITCH_COST_TIME)), 0u) << "no success to cost";

  // The index of this rendition sits past the bytes that ever come.
  ASSERT_TRUE(wrapper->smoothSwitchVideo(FaultUrl("/stallafter/r1.mp4"), {}, {}));
  EXPECT_EQ(wrapper->switchMaxDurationUs(), 400000) << "kept";
  ASSERT_TRUE(wrapper->waitFor("switchEnd -6 0", 2));

  wrapper->settings()->__setPresetValue("vl_ds_retry_count", "1");
  wrapper->settings()->__setPresetValue("vl_ds_retry_sleep", "0");
  ASSERT_TRUE(wrapper->smoothSwitchVideo(File("missing.mp4"), {}, {}));
  ASSERT_TRUE(
      turbo::testkit::waitUntil([&] { return wrapper->countPrefix("switchEnd -4 -") == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(wrapper->switchErrorCodes(), "-6|-6|-4");
  EXPECT_TRUE(wrapper->isPlaying());
}

// Refusals before a second player exists: an app-provided stream, and a
// current player still preparing synchronously.
TEST_F(PlayerWrapperSwitchTest, StreamsAndASynchronousPrepareAreNotSwitched) {
  EXPECT_FALSE(wrapper->smoothSwitchVideo("cestream://1", {}, {}));
  ASSERT_TRUE(wrapper->waitFor("switchEnd -7 0"));

  // The prepare waits on a server that never answers, until stop.
  std::thread preparing([&] { (void)wrapper->prepare(FaultUrl("/stallhead"), {}, false); });
  ASSERT_TRUE(turbo::testkit::waitUntil([&] { return wrapper->prepareState() == MediaPlayerWrapper::kPreparing; },
                                        std::chrono::seconds(60)));
  EXPECT_FALSE(wrapper->smoothSwitchVideo(nginx->url("/r2.mp4"), {}, {}));
  EXPECT_TRUE(wrapper->waitFor("switchEnd -7 0", 2));
  EXPECT_EQ(wrapper->switchPlayer(), nullptr);
  EXPECT_EQ(wrapper->switchErrorCodes(), "-7|-7");
  wrapper->stop();
  preparing.join();
}

// The second core player cannot be made: -8 with the set-up's result.
TEST_F(PlayerWrapperSwitchTest, ASecondPlayerThatCannotBeMadeEndsTheSwitch) {
  PlayFromNginx();
  wrapper->refuseNextCorePlayer = true;
  EXPECT_FALSE(wrapper->smoothSwitchVideo(nginx->url("/r2.mp4"), {}, {}));
  ASSERT_TRUE(wrapper->waitFor("switchEnd -8 " + std::to_string(MediaPlayerWrapper::kResultNoPlayer)));
  EXPECT_EQ(wrapper->switchPlayer(), nullptr);
  EXPECT_EQ(wrapper->switchPrepareState(), 0);
  EXPECT_EQ(wrapper->switchErrorCodes(), "-8");
  EXPECT_TRUE(wrapper->isPlaying());
}

// A seek while the second player is prepared and waits for the switch
// point: the switch happens at once, not perfect, at the sought position.
// The second rendition stalls at the middle of its bytes, and the switch
// starts past it, so the second player never gets ready there by itself.
TEST_F(PlayerWrapperSwitchTest, ASeekDuringAPreparedSwitchSwitchesAtOnce) {
  turbo::testkit::LogCapture log;
  PlayFromNginx();
  const auto first = wrapper->mediaPlayer();
  ASSERT_TRUE(wrapper->seekTo(20000000));
  // Playing there, not buffering after the seek (that would switch at once).
  ASSERT_TRUE(
      turbo::testkit::waitUntil([&] { return wrapper->getCurrentPositionUs() >= 20500000; }, std::chrono::seconds(60)));
  ASSERT_TRUE(wrapper->smoothSwitchVideo(FaultUrl("/stallafter/r2.mp4"), {},
                                         {{"rw.instance.smooth_switch_max_dur_ms", "600000"}}));
  ASSERT_TRUE(turbo::testkit::waitUntil([&] { return wrapper->switchPrepareState() == 2; }, std::chrono::seconds(60)));
  ASSERT_TRUE(wrapper->seekTo(5000000));
  ASSERT_TRUE(wrapper->waitFor("switchEnd 0 0"));
  EXPECT_EQ(log.count("targetPositionUs:5000000, perfectSwitch:0"), 1u) << "switched by the seek";
  const auto second = wrapper->mediaPlayer();
  EXPECT_NE(second, first);
  EXPECT_EQ(wrapper->switchPlayer(), nullptr);
  velora::StatMap record;
  second->stat()->getStat(record);
  EXPECT_EQ(record.count(std::string(velora::VeloraStat::STAT_KEY_SWITCH_PLAYER)), 1u);
  EXPECT_EQ(record.count(std::string(velora::VeloraStat::STAT_KEY_SWITCH_PERFECT_PLAYER)), 0u);
  // It plays on from the sought position, before the stalled bytes.
  ASSERT_TRUE(
      turbo::testkit::waitUntil([&] { return wrapper->getCurrentPositionUs() >= 5000000; }, std::chrono::seconds(60)));
  EXPECT_LT(wrapper->getCurrentPositionUs(), 15000000);
}

}  // namespace
}  // namespace wrappertest
