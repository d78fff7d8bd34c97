// The GL video consumer under the real player core and track players: a
// frame-number clip made by ffmpeg plays to its end, and every picture the
// host's sink receives must hash like ffmpeg's own BGRA conversion.

#include <gtest/gtest.h>
#include <stdlib.h>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/rational.h>
}

#include <condition_variable>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ostreo/d2/gl/gl_video_consumer.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "tests/player/player_test_support.h"
#include "tests/support/command_output.h"
#include "tests/support/media_reference.h"
#include "tests/support/source_paths.h"

namespace glconsumertest {
namespace {

// The render loop's name as the system keeps it (15 characters at most).
const std::string kRenderThread = std::string("velora_VConsumer").substr(0, 15);

struct Shown {
  int64_t timeUs = 0;
  std::string md5;
  std::string thread;
};

using ReferenceFrame = testsupport::VideoFrameLine;
using testsupport::BgraFrameMd5Of;

// The host's renderer: hashes each pixel buffer it is handed, row by row.
class HashingSink : public d2::PresentedFrameSink {
 public:
  void onFramePresented(d2::PixelBuffer* buffer, int64_t timeUs) override {
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (int y = 0; y < buffer->height(); ++y) {
      av_md5_update(md5, buffer->planeData(0) + y * buffer->planeStride(0), static_cast<size_t>(buffer->width()) * 4);
    }
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    {
      std::lock_guard lock(mutex_);
      shown_.push_back({timeUs, hex, playertest::CurrentThreadName()});
    }
    changed_.notify_all();
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // The end of the stream is reported while its last frame may still wait
  // for its time; false when that many distinct pictures did not come.
  bool waitForDistinctTimes(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      std::set<int64_t> times;
      for (const auto& s : shown_) times.insert(s.timeUs);
      return times.size() >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Shown> shown_;
};

class GlDelegate : public velora::PlatformDelegate {
 public:
  turbo::refcount_ptr<velora::VideoConsumer> createAndSetVideoConsumer(r2::MediaPlayer*, bool) override {
    d2::GLVideoConsumerOptions options;
    // Every frame must arrive: a slow sanitizer build must not drop any.
    options.dropDisabled = true;
    consumer = turbo::refcount_ptr<d2::GLVideoConsumer>(new d2::GLVideoConsumer(sink, options));
    return turbo::refcount_ptr<velora::VideoConsumer>(consumer);
  }
  turbo::refcount_ptr<velora::AudioConsumer> createAndSetAudioConsumer(r2::MediaPlayer*) override {
    return d2::PlatformObjectFactory::createAudioConsumer(nullptr);
  }

  std::shared_ptr<HashingSink> sink = std::make_shared<HashingSink>();
  turbo::refcount_ptr<d2::GLVideoConsumer> consumer;
};

class GlConsumerE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gl_consumer_e2e_XXXXXX";
    dir_ = ::mkdtemp(pattern);
    const std::string script = std::string(testsupport::SourceDir()) + "/tests/player/make_frame_number_clip.sh";
    std::string out;
    ASSERT_EQ(testsupport::RunCommand("sh '" + script + "' '" + dir_ + "/numbers.mp4' 40 20 10 2>&1", out), 0) << out;
  }
  void TearDown() override {
    if (player_) player_->stop(true);
    player_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void PlayToEnd(const std::string& path) {
    settings_->set("rw.instance.velora_instance_id", "glc");
    player_ = std::make_shared<r2::MediaPlayer>(path, &delegate_, &stats_, settings_);
    player_->setObserver(&observer_);
    player_->setPlayerBornTimeUs(player_->nowUs());
    ASSERT_EQ(player_->prepare(true, 0), 0);
    ASSERT_TRUE(observer_.waitFor("prepareEnd async 0"));
    player_->notifyOnPrepared(player_->nowUs());
    player_->startMediaTrackAndDataSource();
    ASSERT_EQ(player_->start(), 0);
    ASSERT_TRUE(observer_.waitFor("firstPreRender"));
    ASSERT_TRUE(player_->play());
    ASSERT_TRUE(observer_.waitFor("endOfStream")) << ::testing::PrintToString(observer_.names());
  }

  std::string dir_;
  std::shared_ptr<velora::VeloraSettings> settings_ = std::make_shared<velora::VeloraSettings>();
  GlDelegate delegate_;
  playertest::RecordingStatsProvider stats_;
  playertest::RecordingObserver observer_;
  std::shared_ptr<r2::MediaPlayer> player_;
};

TEST_F(GlConsumerE2eTest, EveryFrameReachesTheHostAsFfmpegsBgra) {
  const std::string clip = dir_ + "/numbers.mp4";
  const std::vector<ReferenceFrame> reference = BgraFrameMd5Of(clip);
  ASSERT_EQ(reference.size(), 40u);
  PlayToEnd(clip);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(delegate_.sink->waitForDistinctTimes(reference.size()));
  // The stream's first picture is shown ahead of play as well; the rest once,
  // in time order.
  std::vector<Shown> shown = delegate_.sink->shown();
  ASSERT_FALSE(shown.empty());
  if (shown.size() > 1 && shown[0].timeUs == shown[1].timeUs) shown.erase(shown.begin());
  ASSERT_EQ(shown.size(), reference.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].timeUs, reference[i].timeUs) << i;
    EXPECT_EQ(shown[i].md5, reference[i].md5) << i;
    EXPECT_EQ(shown[i].thread, kRenderThread) << i;
  }
  EXPECT_TRUE(delegate_.consumer->renderErrorCounts().empty());
  EXPECT_EQ(delegate_.consumer->droppedFrames(), 0u);
  player_->stop(true);
  player_.reset();
  // Every drawing pass, presentation and context set-up ran on the render loop.
  const std::vector<std::string> glThreads = delegate_.consumer->glThreadNames();
  ASSERT_FALSE(glThreads.empty());
  for (const std::string& name : glThreads) EXPECT_EQ(name, kRenderThread);
}

}  // namespace
}  // namespace glconsumertest
