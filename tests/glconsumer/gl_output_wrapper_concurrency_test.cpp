// Filter options from several host threads while the player draws and while
// it stops: the chain is only touched on the render loop, so the race leaves
// no torn state, and the commands after it still act on the pictures.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/api/media_player_instance.h"
#include "ostreo/r2/src/api/media_player_interfaces.h"
#include "ostreo/r2/src/api/renderer_wrappers.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/command_output.h"

namespace glwrapperrace {
namespace {

// Hang guard only: every wait ends on a frame or a notification.
constexpr std::chrono::seconds kGuard{180};

// The host: keeps the newest buffer, reads the blue byte of each due one.
class BlueHost : public velora::IVideoRenderer {
 public:
  ::_videoformat_t getPreferredVideoFormat() const override { return {0, 0, VELORA_VIDEO_FORMAT_NATIVE_BUFFER}; }
  int init(const ::_videoformat_t*) override { return 0; }
  int start() override { return 0; }
  int pause() override { return 0; }
  int stop() override { return 0; }
  int preRender(velora::IVideoBuffer* buffer) override {
    std::lock_guard lock(mutex_);
    if (newest_ != nullptr && newest_ != buffer) newest_->release();
    newest_ = buffer;
    return 0;
  }
  int render(velora::IVideoBuffer* buffer) override {
    auto* view = reinterpret_cast<IVeloraPixelBufferC*>(buffer->getData()[0]);
    const int blue = static_cast<const uint8_t*>(view->vtable->getBaseAddress(view))[0];
    {
      std::lock_guard lock(mutex_);
      blues_.push_back(blue);
    }
    changed_.notify_all();
    return 0;
  }
  template <typename Check>
  bool waitForNewest(Check check) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return !blues_.empty() && check(blues_.back()); });
  }
  bool waitForCount(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return blues_.size() >= n; });
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return blues_.size();
  }
  void releaseNewest() {
    std::lock_guard lock(mutex_);
    if (newest_ != nullptr) newest_->release();
    newest_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> blues_;
  velora::IVideoBuffer* newest_ = nullptr;
};

class Listener : public r2::IPlayerListener {
 public:
  explicit Listener(std::shared_ptr<velora::IExternalVideoRenderer> renderer) : renderer_(std::move(renderer)) {}
  void callbackEvent(int what, int, int64_t, int64_t, const char*, const std::map<std::string, std::string>*) override {
    if (what == r2::MediaPlayerInstance::kNotifyPrepared) prepared_.store(true);
  }
  std::shared_ptr<velora::IExternalVideoRenderer> getVideoRenderer() override { return renderer_; }
  void* getPlatformContext() override { return nullptr; }
  bool waitForPrepared() {
    return turbo::testkit::waitUntil([&] { return prepared_.load(); }, kGuard);
  }

 private:
  std::shared_ptr<velora::IExternalVideoRenderer> renderer_;
  std::atomic<bool> prepared_{false};
};

class KeptInstance : public r2::MediaPlayerInstance {
 public:
  using MediaPlayerInstance::MediaPlayerInstance;

 protected:
  void handOffForDestruction() override {}
};

std::string FormUrlEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Blue becomes 255 under this filter.
const std::string kBlueFilter =
    "blue:StaticFilter;fshader=" +
    FormUrlEncode(
        "FS_VARYING vec2 texCoor;\nuniform sampler2D inTexture;\nvoid main() {\n"
        "    vec4 c = texture2D(inTexture, texCoor);\n    FragColor = vec4(c.r, c.g, 1.0, c.a);\n}\n");

class GlOutputWrapperRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gl_output_race_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The software rasteriser's worker threads and a frame-threaded decoder
    // synchronise where the race detector cannot see: rasterise on the render
    // loop itself, and use a codec decoded on one thread.
    ::setenv("LP_NUM_THREADS", "0", 1);
    std::string out;
    // Blue 0 in BGRA: a dark red picture.
    ASSERT_EQ(testsupport::RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                      "color=c=0x800000:size=32x32:rate=25:duration=120 -c:v mjpeg -q:v 2 "
                                      "-pix_fmt yuvj420p '" +
                                          dir_ + "/red.mov' 2>&1",
                                      out),
              0)
        << out;
  }
  void TearDown() override {
    if (instance_) {
      instance_->stop();
      EXPECT_TRUE(turbo::testkit::waitUntil([&] { return instance_->isStopped(); }, kGuard));
      instance_.reset();
    }
    host_->releaseNewest();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void Play() {
    ASSERT_TRUE(instance_->prepare(dir_ + "/red.mov", {}, true));
    ASSERT_TRUE(listener_->waitForPrepared());
    ASSERT_TRUE(instance_->start());
    ASSERT_TRUE(instance_->play());
  }

  // Threads that add, disable, enable and remove the filter until told.
  void StartRacers(std::atomic<bool>& done) {
    const char* keys[] = {"rw.instance.add_filter", "rw.instance.disable_filter", "rw.instance.enable_filter",
                          "rw.instance.remove_filter", "rw.instance.update_filter_parameters"};
    for (int t = 0; t < 3; ++t) {
      racers_.emplace_back([this, t, keys, &done] {
        for (int i = 0; !done.load(); ++i) {
          const char* key = keys[(i + t) % 5];
          const std::string value = std::string(key) == "rw.instance.add_filter" ? kBlueFilter : "blue;f_x=1";
          instance_->setVeloraSetting(key, value);
          std::this_thread::yield();
        }
      });
    }
  }
  void JoinRacers() {
    for (auto& racer : racers_) racer.join();
    racers_.clear();
  }

  std::string dir_;
  std::shared_ptr<BlueHost> host_ = std::make_shared<BlueHost>();
  std::shared_ptr<Listener> listener_ =
      std::make_shared<Listener>(std::make_shared<r2::ExternalVideoRendererWrapper>(host_.get()));
  std::unique_ptr<KeptInstance> instance_ = std::make_unique<KeptInstance>(listener_);
  std::vector<std::thread> racers_;
};

TEST_F(GlOutputWrapperRaceTest, CommandsFromManyThreadsWhilePlayingStayInOrderAfterwards) {
  Play();
  ASSERT_TRUE(host_->waitForCount(2));
  std::atomic<bool> done{false};
  StartRacers(done);
  // Pictures keep coming while the chain is changed under them.
  const size_t before = host_->count();
  ASSERT_TRUE(host_->waitForCount(before + 10));
  done.store(true);
  JoinRacers();
  // Whatever the race left, these two settle it, in this order.
  EXPECT_EQ(instance_->setVeloraSetting("rw.instance.remove_filter", "blue"), 0);
  EXPECT_EQ(instance_->setVeloraSetting("rw.instance.add_filter", kBlueFilter), 0);
  ASSERT_TRUE(host_->waitForNewest([](int blue) { return blue >= 252; }));
  EXPECT_EQ(instance_->setVeloraSetting("rw.instance.remove_filter", "blue"), 0);
  ASSERT_TRUE(host_->waitForNewest([](int blue) { return blue <= 3; }));
}

TEST_F(GlOutputWrapperRaceTest, CommandsRacingTheStopEndQuietly) {
  Play();
  ASSERT_TRUE(host_->waitForCount(2));
  std::atomic<bool> done{false};
  StartRacers(done);
  ASSERT_TRUE(host_->waitForCount(host_->count() + 3));
  instance_->stop();
  ASSERT_TRUE(turbo::testkit::waitUntil([&] { return instance_->isStopped(); }, kGuard));
  // Commands after the stop are still taken and stored.
  done.store(true);
  JoinRacers();
  EXPECT_EQ(instance_->setVeloraSetting("rw.instance.add_filter", "late:StaticFilter"), 0);
  EXPECT_EQ(instance_->settings()->get("rw.instance.add_filter"), "late:StaticFilter");
}

}  // namespace
}  // namespace glwrapperrace
