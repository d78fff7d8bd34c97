// Thumbnails of clips that ffmpeg makes at test time: each result reaches the
// instance's "NOTIFY_PREVIEW" action, and each picture is compared with the
// key frame ffmpeg extracts from the same clip.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/action/velora_action.h"
#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/addons/ffmpeg_preview_image_generator.h"
#include "ostreo/r2/src/player/media_player.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "tests/imaging/imaging_test_support.h"
#include "tests/support/scratch_dir.h"

namespace r2 {
namespace {

using Generator = FFmpegPreviewImageGenerator;
using Result = std::map<std::string, std::string>;

// The clips and the key frames ffmpeg extracts from them, made once.
struct ThumbFixtures {
  // Stays empty when no scratch folder could be made, so the paths below mean something only once
  // `ok` is true.
  std::string dir;
  bool ok = false;
  std::string clip() const { return dir + "/clip.mp4"; }
  std::string wide() const { return dir + "/wide.mp4"; }
  std::string audio() const { return dir + "/audio.m4a"; }
  std::string encrypted() const { return dir + "/clip.enc"; }
  std::string keyFrame(int second) const { return dir + "/key" + std::to_string(second) + ".png"; }
};

// Both statics are built on the first call and shared by every later one, so the slow ffmpeg runs
// happen once per process. `scratch` is declared first because the lambda needs its path, and it
// is destroyed after `fixtures`. With no scratch folder the result comes back with `ok` false.
const ThumbFixtures& Fixtures() {
  static const testsupport::ScratchDir scratch("thumb_fixtures");
  static const ThumbFixtures fixtures = [] {
    ThumbFixtures f;
    if (scratch.path().empty()) return f;
    f.dir = scratch.path();
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    // A key frame each second, B-frames between them.
    const std::string x264 =
        " -c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -bf 2 -pix_fmt yuv420p -movflags "
        "+faststart ";
    // The commands keep running after one fails; the sum is looked at once, at the end.
    int failures = 0;
    // Four seconds at 25 frames a second with a group of 25 puts key frames at frames 0, 25, 50
    // and 75. The moving test pattern makes them differ, which is what lets ClosestKeyFrame tell
    // them apart.
    failures +=
        imagingtest::Run(ff + "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4" + x264 + "'" + f.clip() + "'");
    // A 16:9 source larger than any thumbnail asked for, so that scaling and the derived height
    // can be checked.
    failures +=
        imagingtest::Run(ff + "-f lavfi -i testsrc2=size=1280x720:rate=25:duration=1" + x264 + "'" + f.wide() + "'");
    // Has no video stream at all, for the failure case that needs one.
    failures += imagingtest::Run(ff + "-f lavfi -i sine=frequency=440:duration=1 -c:a aac '" + f.audio() + "'");
    // With -ss before -i ffmpeg seeks in the input, so the first frame written is the one at that
    // second. PNG is lossless, so the references add no compression error to the PSNR.
    for (int second = 0; second < 4; ++second) {
      failures += imagingtest::Run(ff + "-ss " + std::to_string(second) + " -i '" + f.clip() + "' -frames:v 1 '" +
                                   f.keyFrame(second) + "'");
    }
    // The key and iv must stay equal to those in the encrypted request below, or that test can no
    // longer decrypt the file.
    failures += imagingtest::Run(
        "openssl enc -aes-128-cbc -K 00112233445566778899aabbccddeeff -iv "
        "0102030405060708090a0b0c0d0e0f10 -in '" +
        f.clip() + "' -out '" + f.encrypted() + "'");
    f.ok = failures == 0;
    return f;
  }();
  return fixtures;
}

// Records what the generator reports; waits for results as events.
class RecordingAction final : public IVeloraAction {
 public:
  // The map is copied under the lock, so the test never reads the caller's map after this call has
  // returned.
  int execute(void* in, void* out) override {
    EXPECT_EQ(out, nullptr);
    std::lock_guard lock(_mutex);
    _results.push_back(*static_cast<Result*>(in));
    _changed.notify_all();
    return 0;
  }
  // The n-th result (from 1); empty when it does not come within the guard.
  Result waitFor(size_t n) {
    // The predicate is checked before sleeping, so a result that arrived earlier is not missed.
    // Results are only appended, so the n-th one keeps its place and may be asked for again.
    std::unique_lock lock(_mutex);
    // A hang guard only: a thumbnail takes well under a second.
    _changed.wait_for(lock, std::chrono::seconds(120), [&] { return _results.size() >= n; });
    // A timeout gives an empty map instead of a failure here; callers notice it by the missing
    // keys.
    return _results.size() >= n ? _results[n - 1] : Result();
  }
  size_t count() {
    std::lock_guard lock(_mutex);
    return _results.size();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Result> _results;
};

// Each test gets its own group, named after the test, plus its own action and generator, so
// results from one test cannot be counted in another.
class PreviewImageGeneratorTest : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, but TearDown still runs. The action is
  // registered before the generator exists, so no result can be lost.
  void SetUp() override {
    ASSERT_TRUE(Fixtures().ok) << "fixtures in " << Fixtures().dir;
    _group = std::string("thumbs-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    VeloraActionManager::getInstance().setAction(_group, d2::VeloraActionTypeDefinitions::NOTIFY_PREVIEW, _action);
    _generator = std::make_shared<Generator>(_group);
  }
  void TearDown() override {
    // The pointer is null when SetUp stopped at its assertion. Stopping comes before the actions
    // are cleared, so the generator is finished while its action is still registered.
    if (_generator) _generator->stop();
    VeloraActionManager::getInstance().clearActions(_group);
  }

  // All values are written as JSON strings because parseRequest ignores bare numbers. They are
  // inserted without escaping, so they must not contain quotes or backslashes. The height is a
  // fixed 999 that fits none of the clips, which shows that it has no effect. `extra` has to begin
  // with a comma.
  static std::string RequestJson(const std::string& id, const std::string& path, const std::string& imagePath,
                                 const std::string& timeMs, const std::string& pos, const std::string& width,
                                 const std::string& extra = "") {
    return R"({"id":")" + id + R"(","path":")" + path + R"(","image_path":")" + imagePath + R"(","time":")" + timeMs +
           R"(","pos":")" + pos + R"(","width":")" + width + R"(","height":"999")" + extra + "}";
  }

  // Runs one request and answers its result code.
  int Generate(const std::string& json) {
    // The count is taken before the request is sent, so even an immediate answer is number before
    // + 1. This holds only while one request is under way at a time.
    const size_t before = _action->count();
    _generator->generatePreviewImageAsync(json);
    const Result result = _action->waitFor(before + 1);
    EXPECT_EQ(result.count("type") != 0 ? result.at("type") : "", "generate");
    // INT_MIN stands for "no answer" and cannot be confused with the codes the tests expect, such
    // as 0 or -1.
    return result.count("result") != 0 ? std::stoi(result.at("result")) : INT_MIN;
  }

  // The key frame (by second) that the image resembles most, with its PSNR.
  static std::pair<int, double> ClosestKeyFrame(const std::string& image) {
    // Psnr answers -1 when it has no figure, and the strict comparison keeps that from replacing
    // the start value. An image that cannot be compared therefore gives second -1, which matches
    // no expected key frame.
    std::pair<int, double> best{-1, -1};
    for (int second = 0; second < 4; ++second) {
      // The reference is scaled to the image, since some thumbnails are only 64 wide.
      const double psnr = imagingtest::Psnr(image, Fixtures().keyFrame(second), true);
      if (psnr > best.second) best = {second, psnr};
    }
    return best;
  }

  imagingtest::ScratchDir _dir;
  std::string _group;
  std::shared_ptr<RecordingAction> _action = std::make_shared<RecordingAction>();
  std::shared_ptr<Generator> _generator;
};

TEST_F(PreviewImageGeneratorTest, WithoutAPositionTheFirstKeyFrameIsWritten) {
  const std::string image = _dir.file("first.jpg");
  // A pos of 0 means no seek: the time of 3000 ms is ignored and the key frame at second 0 is
  // expected.
  EXPECT_EQ(Generate(RequestJson("a1", Fixtures().clip(), image, "3000", "0", "320")), 0);
  EXPECT_EQ(imagingtest::ProbeLines(image, "stream=codec_name,width,height"),
            (std::vector<std::string>{"mjpeg,320,240"}));
  // The image has the clip's own 320x240 size, so it is compared without scaling.
  EXPECT_GE(imagingtest::Psnr(image, Fixtures().keyFrame(0)), 30.0);
  // A high PSNR alone could also fit a similar frame; this checks that no other key frame fits
  // better.
  const auto closest = ClosestKeyFrame(image);
  EXPECT_EQ(closest.first, 0) << closest.second;
}

TEST_F(PreviewImageGeneratorTest, ASeekedThumbnailIsTheKeyFrameAtTheTarget) {
  const std::string image = _dir.file("at2.jpg");
  // The nonzero pos makes the time count: 2000 ms must land on the key frame of second 2.
  EXPECT_EQ(Generate(RequestJson("a2", Fixtures().clip(), image, "2000", "1", "320")), 0);
  const auto closest = ClosestKeyFrame(image);
  EXPECT_EQ(closest.first, 2);
  EXPECT_GE(closest.second, 30.0);
}

TEST_F(PreviewImageGeneratorTest, TheWidthSetsTheSizeWhateverTheHeightSays) {
  const std::string image = _dir.file("wide.jpg");
  EXPECT_EQ(Generate(RequestJson("w", Fixtures().wide(), image, "0", "0", "320")), 0);
  // The height follows from the source's shape: 320 * 720 / 1280 = 180, not the 999 in the
  // request.
  EXPECT_EQ(imagingtest::ProbeLines(image, "stream=width,height"), (std::vector<std::string>{"320,180"}));
  const std::string reference = _dir.file("wide_key.png");
  ASSERT_EQ(imagingtest::Run("ffmpeg -nostdin -y -i '" + Fixtures().wide() + "' -frames:v 1 '" + reference + "'"), 0);
  // The reference is the full 1280x720 frame, so it has to be scaled down first.
  EXPECT_GE(imagingtest::Psnr(image, reference, true), 30.0);
}

TEST_F(PreviewImageGeneratorTest, AnEncryptedCopyIsReadThroughTheDecryptionProtocol) {
  const std::string image = _dir.file("enc.jpg");
  // The same key and iv that encrypted the fixture; the leading comma joins them to the fields
  // before.
  const std::string extra = R"(,"key":"00112233445566778899aabbccddeeff","iv":"0102030405060708090a0b0c0d0e0f10")";
  EXPECT_EQ(Generate(RequestJson("e", Fixtures().encrypted(), image, "0", "0", "320", extra)), 0);
  EXPECT_GE(imagingtest::Psnr(image, Fixtures().keyFrame(0)), 30.0);
}

// One generator serves all the cases in turn, so this also shows that it goes on working after a
// failure. The audio and missing inputs have usable image paths, so only the input can cause their
// codes; for the other three it is the image path. A failed open passes on FFmpeg's own error
// code.
TEST_F(PreviewImageGeneratorTest, FailuresReportTheirCodes) {
  struct Case {
    std::string path;
    std::string image;
    int want;
  };
  const std::string clip = Fixtures().clip();
  const Case cases[] = {
      {Fixtures().audio(), _dir.file("a.jpg"), Generator::kErrorNoVideoStream},
      {clip, "no_folder.jpg", -1},
      {clip, _dir.path() + "/", -1},
      {clip, "/in_root.jpg", -1},  // an empty folder: the image step fails
      {_dir.file("missing.mp4"), _dir.file("m.jpg"), AVERROR(ENOENT)},
  };
  int n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Generate(RequestJson("f" + std::to_string(++n), c.path, c.image, "0", "0", "64")), c.want)
        << c.path << " " << c.image;
  }
  // The code -1 alone would not prove that no picture was written.
  EXPECT_FALSE(std::filesystem::exists("/in_root.jpg"));
}

// The second request uses the open input again, so the open count stays at 1 while the seek still
// reaches second 3. The bad image path of the third drops the input, and the fourth has to open it
// again, which makes 2.
TEST_F(PreviewImageGeneratorTest, TheInputIsKeptUntilARequestFails) {
  const std::string clip = Fixtures().clip();
  EXPECT_EQ(Generate(RequestJson("k1", clip, _dir.file("k1.jpg"), "1000", "1", "64")), 0);
  EXPECT_EQ(Generate(RequestJson("k2", clip, _dir.file("k2.jpg"), "3000", "1", "64")), 0);
  EXPECT_EQ(_generator->openCount(), 1);
  EXPECT_EQ(ClosestKeyFrame(_dir.file("k2.jpg")).first, 3);
  EXPECT_EQ(Generate(RequestJson("k3", clip, "bad", "0", "1", "64")), -1);
  EXPECT_EQ(Generate(RequestJson("k4", clip, _dir.file("k4.jpg"), "0", "1", "64")), 0);
  EXPECT_EQ(_generator->openCount(), 2);
}

TEST_F(PreviewImageGeneratorTest, TheCountersGoIntoTheStatistics) {
  auto empty = std::make_shared<velora::VeloraStat>(7);
  _generator->onCollectStat(empty);
  // Before the first request no counter is written, so the key is absent rather than "0".
  EXPECT_EQ(empty->get("an_pig_c"), "");

  EXPECT_EQ(Generate(RequestJson("s1", Fixtures().clip(), _dir.file("s1.jpg"), "0", "0", "64")), 0);
  EXPECT_EQ(Generate(RequestJson("s2", Fixtures().clip(), "bad", "0", "0", "64")), -1);
  auto stat = std::make_shared<velora::VeloraStat>(7);
  _generator->onCollectStat(stat);
  // Generate returns as soon as the action has the result, so these figures are right only if the
  // counters are updated before the report. One success and one failure give totals of 2, split 1
  // and 1, with the failure's code kept.
  EXPECT_EQ(stat->get("an_gpi_ec"), "-1");
  EXPECT_EQ(stat->get("an_pig_c"), "2");
  EXPECT_EQ(stat->get("an_pig_ic"), "2");
  EXPECT_EQ(stat->get("an_pig_sc"), "1");
  EXPECT_EQ(stat->get("an_pig_fc"), "1");
}

TEST_F(PreviewImageGeneratorTest, ARequestAfterStopIsDropped) {
  _generator->stop();
  _generator->generatePreviewImageAsync(RequestJson("x", Fixtures().clip(), _dir.file("x.jpg"), "0", "0", "64"));
  // A request after the stop is still counted, though it neither runs nor reports. The empty text
  // below is not even counted.
  EXPECT_EQ(_generator->requestCount(), 1);
  EXPECT_EQ(_generator->runCount(), 0);
  EXPECT_EQ(_action->count(), 0u);
  _generator->generatePreviewImageAsync("");  // nothing at all
  EXPECT_EQ(_generator->requestCount(), 1);
}

TEST_F(PreviewImageGeneratorTest, ThePlayersDefaultsMakeAWorkingGenerator) {
  auto made = MediaPlayerContext::defaults().makePreviewImageGenerator;
  ASSERT_TRUE(made);
  // Made for the same group, so its result reaches this test's action. The fixture's own generator
  // stays idle, which is why the first result must come from this one.
  auto generator = made(_group);
  ASSERT_NE(generator, nullptr);
  generator->generatePreviewImageAsync(RequestJson("d", Fixtures().clip(), _dir.file("d.jpg"), "0", "0", "64"));
  EXPECT_EQ(_action->waitFor(1)["result"], "0");
  // TearDown stops only the fixture's generator, so this one is stopped here.
  generator->stop();
}

TEST_F(PreviewImageGeneratorTest, APlayerWithTheDefaultContextAnswersAThumbnailCommand) {
  auto settings = std::make_shared<velora::VeloraSettings>();
  // The instance id is the group under which the player's generator looks up the action; with
  // another value the result would not arrive here.
  settings->set("rw.instance.velora_instance_id", _group);
  auto player = std::make_shared<MediaPlayer>(Fixtures().clip(), nullptr, nullptr, settings);
  const std::string image = _dir.file("player.jpg");
  player->setVeloraSetting("rw.instance.generate_preview_image",
                           RequestJson("p", Fixtures().clip(), image, "0", "0", "64"));
  const Result result = _action->waitFor(1);
  EXPECT_EQ(result.count("id") != 0 ? result.at("id") : "", "p");
  EXPECT_EQ(result.count("result") != 0 ? result.at("result") : "", "0");
  // 64 wide from a 320x240 clip gives 64 * 240 / 320 = 48.
  EXPECT_EQ(imagingtest::ProbeLines(image, "stream=width,height"), (std::vector<std::string>{"64,48"}));
  player.reset();
}

TEST(PreviewImageRequestTest, ValuesAreReadFromStringsOnly) {
  const auto full = Generator::parseRequest(
      R"({"id":"7","path":"/m.mp4","time":"2500","pos":"4096","image_path":"/t/a.jpg","width":"320",)"
      R"("height":"180","key":"k","iv":"v"})");
  EXPECT_EQ(full.id, "7");
  EXPECT_EQ(full.path, "/m.mp4");
  EXPECT_EQ(full.timeMs, 2500);
  EXPECT_EQ(full.pos, 4096);
  EXPECT_EQ(full.imagePath, "/t/a.jpg");
  EXPECT_EQ(full.width, 320);
  EXPECT_EQ(full.height, 180);
  EXPECT_EQ(full.key, "k");
  EXPECT_EQ(full.iv, "v");

  // Bare numbers leave the defaults, 0 and the empty string, instead of being converted.
  const auto number = Generator::parseRequest(R"({"time":2500,"width":320,"id":7})");
  EXPECT_EQ(number.timeMs, 0);
  EXPECT_EQ(number.width, 0);
  EXPECT_EQ(number.id, "");

  // Values beyond the type's range are held at its maximum and do not wrap round to a small or
  // negative number.
  const auto huge = Generator::parseRequest(R"({"time":"99999999999999999999999","width":"99999999999"})");
  EXPECT_EQ(huge.timeMs, INT64_MAX);
  EXPECT_EQ(huge.width, INT_MAX);

  // Empty text, an array, a plain string, cut-off JSON and null are not usable objects; each gives
  // a default request without throwing.
  for (const char* bad : {"", "[1,2]", "\"text\"", "{\"id\":", "null"}) {
    const auto none = Generator::parseRequest(bad);
    EXPECT_EQ(none.id, "") << bad;
    EXPECT_EQ(none.timeMs, 0) << bad;
  }
}

// The target is the time plus the stream's start, in units of num/den seconds. For example 2000 ms
// after a start of 1000000 us is 3 s, or 270000 at 1/90000. Results too large or too small for
// int64 stop at its limits, and a 0/0 time base gives 0 instead of a division by zero.
TEST(PreviewImageRequestTest, SeekTargetsStayInsideInt64) {
  struct Case {
    int64_t timeMs;
    int64_t startUs;
    int num;
    int den;
    int64_t want;
  };
  const Case cases[] = {
      {2000, 0, 1, 12800, 25600},
      {2000, 1000000, 1, 90000, 270000},
      {2000, -5, 1, 1000, 2000},  // a negative start counts as 0
      {INT64_MAX, 0, 1, 90000, INT64_MAX},
      {INT64_MIN, 0, 1, 90000, INT64_MIN},
      {1000, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Generator::seekTargetFor(c.timeMs, c.startUs, c.num, c.den), c.want) << c.timeMs;
  }
}

// FFmpeg gives up a blocking call when this callback answers nonzero, so only a stop may produce
// 1. After the reset the answer is 0 again, which shows that the opaque does not keep the
// generator alive: a stopped one still held would go on answering 1.
TEST(PreviewImageInterruptTest, OnlyAStoppedLiveGeneratorInterrupts) {
  auto generator = std::make_shared<Generator>("thumbs-interrupt");
  PreviewImageGeneratorOpaque opaque(generator);
  EXPECT_EQ(Generator::interruptCallback(static_cast<InterruptCallbackOpaque*>(&opaque)), 0);
  generator->stop();
  EXPECT_EQ(Generator::interruptCallback(static_cast<InterruptCallbackOpaque*>(&opaque)), 1);
  generator.reset();
  EXPECT_EQ(Generator::interruptCallback(static_cast<InterruptCallbackOpaque*>(&opaque)), 0);
  EXPECT_EQ(Generator::interruptCallback(nullptr), 0);
}

}  // namespace
}  // namespace r2
