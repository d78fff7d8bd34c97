// The player wrapper's stop and release racing its core's own threads: a
// stop from two threads while preparation runs, and a stop racing a pause
// while a smooth switch prepares its second player. Each wrapper must stop
// once and be deleted through deferred destruction; the race detector
// watches.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ostreo/d2/common/platform_object_factory.h"
#include "ostreo/r2/src/api/media_player_wrapper.h"
#include "ostreo/r2/src/api/software_drawing_context.h"
#include "ostreo/r2/src/consumer/external_video_renderer_consumer.h"
#include "ostreo/r2/src/consumer/testing/video_consumer_test_support.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/source_paths.h"

// The executable's suppressions for libavcodec's and libavutil's own
// threads are in player_concurrency_test.cpp.

namespace wrapperrace {
namespace {

// Counts its own destruction, so a test that has given up its pointer through release can still
// see the deferred deletion happen. The counter belongs to the test and must outlive the wrapper.
class RaceWrapper : public r2::MediaPlayerWrapper {
 public:
  explicit RaceWrapper(std::atomic<int>* deleted) : _deleted(deleted) {}
  ~RaceWrapper() override { ++*_deleted; }

  void callOnSwitchVideoDoneOld(int) override {}
  void callOnSmoothSwitchVideoEnd(const std::string&, int, int) override {}
  void callOnPrepared() override { prepared = true; }
  std::string getStringExtValue(const std::string&) override { return ""; }
  bool callUploadStat(velora::VeloraStat*) override { return true; }
  void callOnErrorOfStream(int, int) override {}
  void callOnEndOfStream() override {}
  void callOnBufferingStateUpdate(bool) override {}
  bool requestNewSurfaceForSwitchingVideoConsumer(bool) override { return false; }
  turbo::refcount_ptr<velora::AudioConsumer> callCreateAudioConsumer() override {
    return d2::PlatformObjectFactory::createAudioConsumer(settings());
  }
  // Each call makes a new consumer, but all of them draw into the one recording renderer, through
  // a software context instead of a real GL one.
  turbo::refcount_ptr<velora::VideoConsumer> callCreateVideoConsumer(bool) override {
    auto* consumer = new velora::ExternalVideoRendererConsumer(renderer);
    consumer->setGLContext(std::make_shared<r2::SoftwareDrawingContext>());
    return turbo::refcount_ptr<velora::VideoConsumer>(consumer);
  }

  std::shared_ptr<velora::consumer_doubles::RecordingRenderer> renderer =
      std::make_shared<velora::consumer_doubles::RecordingRenderer>(velora::_videoformat_t{0, 0, 0});
  // Atomic because the test thread polls it while the notification may come on another thread.
  std::atomic<bool> prepared{false};

 private:
  std::atomic<int>* _deleted;
};

class PlayerWrapperConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/wrapper_race.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    // Set only once the folder exists; a failed assertion above returns early and leaves it null,
    // which the teardown checks before it removes anything.
    dir = new std::string(templ);
    const std::string script = std::string(testsupport::SourceDir()) + "/tests/player/make_frame_number_clip.sh";
    ASSERT_EQ(std::system(("sh '" + script + "' '" + *dir + "/a.mp4' 100 20 10").c_str()), 0);
    // The same content under a second path: a switch to the URL already playing ends at once
    // without a second player, so the race needs a different name.
    ASSERT_EQ(std::system(("cp '" + *dir + "/a.mp4' '" + *dir + "/b.mp4'").c_str()), 0);
  }
  static void TearDownTestSuite() {
    if (dir != nullptr) std::system(("rm -rf '" + *dir + "'").c_str());
    delete dir;
    dir = nullptr;
  }
  static std::string File(const std::string& name) { return *dir + "/" + name; }
  static std::string* dir;
};

std::string* PlayerWrapperConcurrencyTest::dir = nullptr;

// Repeats the race on a fresh wrapper each round, because one round may miss the overlap of the
// two stops.
TEST_F(PlayerWrapperConcurrencyTest, StopFromTwoThreadsDuringPreparationStopsOnce) {
  constexpr int kRounds = 6;
  std::atomic<int> deleted{0};
  for (int round = 0; round < kRounds; ++round) {
    auto* wrapper = new RaceWrapper(&deleted);
    // The last argument asks for an asynchronous prepare, so the call returns while preparation
    // may still be running and the stops can land inside it.
    ASSERT_TRUE(wrapper->prepare(File("a.mp4"), {}, true));
    std::atomic<int> accepted{0};
    std::thread other([&] { accepted += wrapper->stop() ? 1 : 0; });
    // Whichever thread gets in first is accepted and the other refused, so the sum is 1 in either
    // order; 2 would mean that the stop ran twice.
    accepted += wrapper->stop() ? 1 : 0;
    other.join();
    EXPECT_EQ(accepted.load(), 1) << round;
    // Comes after the join because the wrapper may be deleted from here on, and the other thread
    // must no longer hold the pointer.
    wrapper->release();
  }
  // Rounds don't wait for their own deletion, so the count may lag behind the loop and has to
  // reach 6 here. The two minutes only guard against a hang.
  EXPECT_TRUE(turbo::testkit::waitUntil([&] { return deleted.load() == kRounds; }, std::chrono::seconds(120)));
}

TEST_F(PlayerWrapperConcurrencyTest, StopAndPauseRaceWhileASwitchPrepares) {
  std::atomic<int> deleted{0};
  auto* wrapper = new RaceWrapper(&deleted);
  ASSERT_TRUE(wrapper->prepare(File("a.mp4"), {}, true));
  // A switch asked for before prepare would merely keep the source, with no second player to race
  // against.
  ASSERT_TRUE(turbo::testkit::waitUntil([&] { return wrapper->prepared.load(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(wrapper->start());
  ASSERT_TRUE(wrapper->play());
  ASSERT_TRUE(wrapper->smoothSwitchVideo(File("b.mp4"), {}, {}));
  // The host's pause races a stop from another thread; release follows.
  std::thread stopper([&] { (void)wrapper->stop(); });
  (void)wrapper->pause(true);
  // Either order is valid: a pause that comes after the stop is refused, so neither result is
  // checked. The join keeps the stopper from using the wrapper after release.
  stopper.join();
  wrapper->release();
  EXPECT_TRUE(turbo::testkit::waitUntil([&] { return deleted.load() == 1; }, std::chrono::seconds(120)));
}

}  // namespace
}  // namespace wrapperrace
