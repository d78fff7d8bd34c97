// The player's video output as a host gets it: a real player instance plays
// an ffmpeg-made clip of one flat colour through the GL consumer it makes for
// the host's renderer, and the filter options set on the instance shape the
// read-back pixels the host receives. ffmpeg's own BGRA conversion of the
// clip is the reference for the plain picture.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ostreo/d2/gl/gl_filter_helper.h"
#include "ostreo/d2/gl/gl_static_filter.h"
#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/r2/src/api/gl_external_renderer_consumer.h"
#include "ostreo/r2/src/api/media_player_instance.h"
#include "ostreo/r2/src/api/media_player_interfaces.h"
#include "ostreo/r2/src/api/renderer_wrappers.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/command_output.h"

namespace glwrappertest {
namespace {

// Hang guard only: every wait ends on a frame or a notification.
constexpr std::chrono::seconds kGuard{120};

using Bgra = std::array<int, 4>;

struct Picture {
  Bgra pixel{};
  int width = 0;
  int height = 0;
  uint32_t format = 0;
  bool fromGlOutput = false;
  bool sameAsPreRendered = false;
  const void* buffer = nullptr;  // the pixel buffer's C view
};

// The C table of the GL consumer's output buffers.
const IVeloraPixelBufferCVTable* GlOutputTable() {
  static const IVeloraPixelBufferCVTable* table = [] {
    d2::PixelBufferRef probe(d2::PixelBuffer::create(2, 2, d2::PixelFormat::kBGRA));
    return probe->cView()->vtable;
  }();
  return table;
}

// The host's renderer over the C++ interface: keeps the newest buffer and
// releases the one before it, and reads the first pixel of each picture
// that is due through the buffer's C view.
class PixelHost : public velora::IVideoRenderer {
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
    Picture picture;
    if (buffer->getVideoFormat().format == VELORA_VIDEO_FORMAT_NATIVE_BUFFER) {
      auto* view = reinterpret_cast<IVeloraPixelBufferC*>(buffer->getData()[0]);
      const auto* bytes = static_cast<const uint8_t*>(view->vtable->getBaseAddress(view));
      for (int i = 0; i < 4; ++i) picture.pixel[static_cast<size_t>(i)] = bytes[i];
      picture.width = view->vtable->getWidth(view);
      picture.height = view->vtable->getHeight(view);
      picture.format = view->vtable->getPixelFormat(view);
      picture.fromGlOutput = view->vtable == GlOutputTable();
      picture.buffer = view;
      if (keepBuffers) kept_.push_back(view->vtable->retain(view));
    }
    {
      std::lock_guard lock(mutex_);
      picture.sameAsPreRendered = buffer == newest_;
      pictures_.push_back(picture);
    }
    changed_.notify_all();
    return 0;
  }

  size_t count() const {
    std::lock_guard lock(mutex_);
    return pictures_.size();
  }
  std::vector<Picture> pictures() const {
    std::lock_guard lock(mutex_);
    return pictures_;
  }
  // Until the newest picture satisfies the check.
  template <typename Check>
  bool waitForNewest(Check check) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return !pictures_.empty() && check(pictures_.back()); });
  }
  bool waitForCount(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return pictures_.size() >= n; });
  }
  void releaseNewest() {
    std::lock_guard lock(mutex_);
    if (newest_ != nullptr) newest_->release();
    newest_ = nullptr;
    for (IVeloraPixelBufferC* view : kept_) view->vtable->release(view);
    kept_.clear();
  }

  // Render loop only, set before playing: each due picture's pixel buffer
  // is retained until the end, so no two can share an address.
  bool keepBuffers = false;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Picture> pictures_;
  velora::IVideoBuffer* newest_ = nullptr;
  std::vector<IVeloraPixelBufferC*> kept_;
};

// The public player's side: hands out the host's renderer, waits for codes.
class Listener : public r2::IPlayerListener {
 public:
  explicit Listener(std::shared_ptr<velora::IExternalVideoRenderer> renderer) : renderer_(std::move(renderer)) {}
  void callbackEvent(int what, int, int64_t, int64_t, const char*, const std::map<std::string, std::string>*) override {
    {
      std::lock_guard lock(mutex_);
      codes_.push_back(what);
    }
    changed_.notify_all();
  }
  std::shared_ptr<velora::IExternalVideoRenderer> getVideoRenderer() override { return renderer_; }
  void* getPlatformContext() override { return nullptr; }
  bool waitFor(int what) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] {
      for (int code : codes_) {
        if (code == what) return true;
      }
      return false;
    });
  }

 private:
  std::shared_ptr<velora::IExternalVideoRenderer> renderer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> codes_;
};

// Deleted by the test, not handed to deferred destruction.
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
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const std::string kInvertProgram =
    "FS_VARYING vec2 texCoor;\nuniform sampler2D inTexture;\nvoid main() {\n"
    "    vec4 c = texture2D(inTexture, texCoor);\n    FragColor = vec4(1.0 - c.rgb, c.a);\n}\n";
const std::string kGainProgram =
    "FS_VARYING vec2 texCoor;\nuniform sampler2D inTexture;\nuniform float gain;\nvoid main() {\n"
    "    vec4 c = texture2D(inTexture, texCoor);\n    FragColor = vec4(c.rgb * gain, c.a);\n}\n";
const std::string kInvert = "inv:StaticFilter;fshader=" + FormUrlEncode(kInvertProgram);

class GlOutputWrapperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/gl_output_wrapper_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
    // Long enough that no test reaches its end.
    std::string out;
    ASSERT_EQ(testsupport::RunCommand("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                                      "color=c=0x3C6E8C:size=64x48:rate=25:duration=60 -c:v libx264 -qp 0 "
                                      "-preset veryfast -pix_fmt yuv420p '" +
                                          Clip() + "' 2>&1",
                                      out),
              0)
        << out;
    const std::string raw = testsupport::CommandOutput("ffmpeg -nostdin -v error -i '" + Clip() +
                                                       "' -frames:v 1 -vf format=bgra -f rawvideo - 2>/dev/null");
    ASSERT_GE(raw.size(), 4u);
    for (size_t i = 0; i < 4; ++i) plain_[i] = static_cast<uint8_t>(raw[i]);
  }
  static void TearDownTestSuite() {
    if (dir_ != nullptr) std::system(("rm -rf '" + *dir_ + "'").c_str());
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Clip() { return *dir_ + "/flat.mp4"; }

  void TearDown() override {
    if (instance_) {
      instance_->stop();
      EXPECT_TRUE(turbo::testkit::waitUntil([&] { return instance_->isStopped(); }, kGuard));
      instance_.reset();
    }
    host_->releaseNewest();
  }

  void Play() {
    ASSERT_TRUE(instance_->prepare(Clip(), {}, true));
    ASSERT_TRUE(listener_->waitFor(r2::MediaPlayerInstance::kNotifyPrepared));
    ASSERT_TRUE(instance_->start());
    ASSERT_TRUE(instance_->play());
  }

  // Each colour channel scaled by `gain`, or inverted; alpha kept.
  static Bgra Scaled(double gain) {
    Bgra out{};
    for (size_t i = 0; i < 3; ++i) out[i] = static_cast<int>(std::lround(plain_[i] * gain));
    out[3] = plain_[3];
    return out;
  }
  static Bgra Inverted() {
    Bgra out{};
    for (size_t i = 0; i < 3; ++i) out[i] = 255 - plain_[i];
    out[3] = plain_[3];
    return out;
  }
  static bool Near(const Picture& picture, const Bgra& want) {
    for (size_t i = 0; i < 4; ++i) {
      if (std::abs(picture.pixel[i] - want[i]) > 3) return false;
    }
    return true;
  }
  bool ShowsNext(const Bgra& want) {
    return host_->waitForNewest([&](const Picture& p) { return Near(p, want); });
  }

  static std::string* dir_;
  static Bgra plain_;
  std::shared_ptr<PixelHost> host_ = std::make_shared<PixelHost>();
  std::shared_ptr<Listener> listener_ =
      std::make_shared<Listener>(std::make_shared<r2::ExternalVideoRendererWrapper>(host_.get()));
  std::unique_ptr<KeptInstance> instance_ = std::make_unique<KeptInstance>(listener_);
};

std::string* GlOutputWrapperTest::dir_ = nullptr;
Bgra GlOutputWrapperTest::plain_{};

// Every filter option acts on the pictures that follow it, in the order set:
// add, disable, enable, remove, and new parameters merged or replacing.
TEST_F(GlOutputWrapperTest, FilterOptionsShapeThePicturesTheHostGets) {
  Play();
  ASSERT_TRUE(host_->waitForCount(3));
  const Picture first = host_->pictures().front();
  EXPECT_TRUE(first.fromGlOutput) << "the GL consumer's own output buffer";
  EXPECT_EQ(first.format, static_cast<uint32_t>(VELORA_PIXEL_FORMAT_BGRA));
  EXPECT_EQ(first.width, 64);
  EXPECT_EQ(first.height, 48);
  ASSERT_TRUE(Near(first, plain_)) << first.pixel[0] << "," << first.pixel[1] << "," << first.pixel[2];
  ASSERT_NE(dynamic_cast<d2::GLVideoConsumer*>(instance_->videoConsumer().get()), nullptr);

  struct Step {
    const char* key;
    std::string value;
    Bgra want;
  };
  const std::string gain = "g:StaticFilter;fshader=" + FormUrlEncode(kGainProgram);
  const std::vector<Step> steps = {
      {"rw.instance.add_filter", kInvert, Inverted()},
      {"rw.instance.disable_filter", "inv", plain_},
      {"rw.instance.enable_filter", "inv:StaticFilter", Inverted()},
      {"rw.instance.remove_filter", "inv", plain_},
      {"rw.instance.add_filter", gain + "&f_gain=0.5", Scaled(0.5)},
      {"rw.instance.update_filter_parameters", "g;f_gain=0.25", Scaled(0.25)},
      // Replacing drops every key not given: the program must come again.
      {"rw.instance.replace_filter_parameters", "g;fshader=" + FormUrlEncode(kGainProgram) + "&f_gain=0.75",
       Scaled(0.75)},
      {"rw.instance.remove_filter", "g", plain_},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.key) + " " + step.value.substr(0, 30));
    EXPECT_EQ(instance_->setVeloraSetting(step.key, step.value), 0);
    EXPECT_EQ(instance_->settings()->get(step.key), step.value) << "stored as well";
    ASSERT_TRUE(ShowsNext(step.want));
  }
}

// Each frame due goes out in the one object its pre-render got; the GL
// output buffer is reused from frame to frame, unless the copy option gives
// every frame a buffer of its own.
TEST_F(GlOutputWrapperTest, OutputBufferIsSharedUnlessEachFrameGetsACopy) {
  for (const char* copy : {"0", "1"}) {
    SCOPED_TRACE(copy);
    if (instance_) TearDown();
    host_ = std::make_shared<PixelHost>();
    host_->keepBuffers = true;
    listener_ = std::make_shared<Listener>(std::make_shared<r2::ExternalVideoRendererWrapper>(host_.get()));
    instance_ = std::make_unique<KeptInstance>(listener_);
    EXPECT_EQ(instance_->setVeloraSetting("rw.instance.velora_str", std::string("vl_enable_copy_out_buf=") + copy), 0);
    Play();
    ASSERT_TRUE(host_->waitForCount(6));
    const std::vector<Picture> pictures = host_->pictures();
    std::set<const void*> buffers;
    for (const Picture& picture : pictures) {
      EXPECT_TRUE(picture.sameAsPreRendered);
      EXPECT_TRUE(Near(picture, plain_));
      buffers.insert(picture.buffer);
    }
    if (std::string(copy) == "1") {
      EXPECT_EQ(buffers.size(), pictures.size());
    } else {
      EXPECT_EQ(buffers.size(), 1u);
    }
  }
}

// Texts that make no filter, or one that cannot start, leave the picture as
// it was; the name of a filter that failed is free again.
TEST_F(GlOutputWrapperTest, BadFilterTextsLeaveThePictureAlone) {
  turbo::testkit::LogCapture log;
  Play();
  ASSERT_TRUE(host_->waitForCount(2));

  EXPECT_EQ(instance_->setVeloraSetting("rw.instance.add_filter", "inv:Nothing"), 0);
  EXPECT_EQ(log.count("filter not found:inv"), 1u);
  // A texture parameter that is not "w,h,file": the filter fails its start
  // at the next picture and leaves the chain.
  EXPECT_EQ(instance_->setVeloraSetting("rw.instance.add_filter", kInvert + "&t_lut=2,x"), 0);
  ASSERT_TRUE(turbo::testkit::waitUntil([&] { return log.count("failed to init filter, name:inv") == 1; }, kGuard));
  const size_t seen = host_->count();
  ASSERT_TRUE(host_->waitForCount(seen + 2));
  EXPECT_TRUE(Near(host_->pictures().back(), plain_));

  EXPECT_EQ(instance_->setVeloraSetting("rw.instance.disable_filter", "ghost"), 0);
  EXPECT_EQ(instance_->setVeloraSetting("rw.instance.update_filter_parameters", ";f_gain=2"), 0);
  EXPECT_EQ(instance_->setVeloraSetting("rw.instance.add_filter", ""), 0);
  EXPECT_EQ(instance_->setVeloraSetting("rw.instance.add_filter", kInvert), 0);
  ASSERT_TRUE(ShowsNext(Inverted()));
  EXPECT_EQ(log.count("filter not found:[ghost], enabled:0"), 1u);
  EXPECT_EQ(log.count("already exists"), 0u);
}

// A filter option set before the player has made its consumer (before the
// prepare) is kept and applied to the consumer once it is made.
TEST_F(GlOutputWrapperTest, FilterOptionsBeforeTheConsumerApplyOnceItIsMade) {
  EXPECT_EQ(instance_->setVeloraSetting("rw.instance.add_filter", kInvert), 0);
  EXPECT_EQ(instance_->settings()->get("rw.instance.add_filter"), kInvert);
  Play();
  ASSERT_TRUE(host_->waitForCount(8));
  // From the very first picture on.
  for (const Picture& picture : host_->pictures()) ASSERT_TRUE(Near(picture, Inverted()));
}

// The part before ':' names the filter type asked about.
TEST(GlOutputHasFilterTest, HasFilterAnswersFromTheFilterTypes) {
  struct Case {
    const char* param;
    const char* want;
  };
  for (const Case& c : {Case{"Blind", "1"}, Case{"StaticFilter", "1"}, Case{"Blind:whatever", "1"},
                        Case{"sepia:StaticFilter", "0"}, Case{"blind", "0"}, Case{"", "0"}}) {
    EXPECT_EQ(r2::MediaPlayerWrapper::getVeloraGlobalSetting("rw.global.has_filter", c.param), c.want) << c.param;
  }
}

}  // namespace
}  // namespace glwrappertest
