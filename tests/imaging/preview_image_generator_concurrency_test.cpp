// The thumbnail generator stopped from another thread while requests run,
// with its figures read on a third: requests end or are dropped, nothing is
// reported after the stop returns, and the figures add up.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "ostreo/r2/src/action/velora_action.h"
#include "ostreo/r2/src/action/velora_action_manager.h"
#include "ostreo/r2/src/addons/ffmpeg_preview_image_generator.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "tests/imaging/imaging_test_support.h"

namespace r2 {
namespace {

class CountingAction final : public IVeloraAction {
 public:
  int execute(void*, void*) override {
    ++results;
    return 0;
  }
  std::atomic<int> results{0};
};

TEST(PreviewImageGeneratorConcurrencyTest, StopWhileRequestsRun) {
  imagingtest::ScratchDir dir;
  const std::string clip = dir.file("clip.mp4");
  ASSERT_EQ(imagingtest::Run("ffmpeg -nostdin -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 "
                             "-preset ultrafast -g 10 -pix_fmt yuv420p '" +
                             clip + "'"),
            0);
  const std::string group = "thumbs-concurrency";
  auto action = std::make_shared<CountingAction>();
  VeloraActionManager::getInstance().setAction(group, d2::VeloraActionTypeDefinitions::NOTIFY_PREVIEW, action);
  for (int round = 0; round < 5; ++round) {
    auto generator = std::make_shared<FFmpegPreviewImageGenerator>(group);
    const int before = action->results.load();
    for (int i = 0; i < 6; ++i) {
      FFmpegPreviewImageGenerator::Request request;
      request.id = std::to_string(i);
      request.path = clip;
      request.imagePath = dir.file("t" + std::to_string(i) + ".jpg");
      request.timeMs = i * 300;
      request.pos = 1;
      request.width = 64;
      generator->generatePreviewImageAsync(request);
    }
    std::thread reader([&] {
      for (int i = 0; i < 50; ++i) generator->onCollectStat(std::make_shared<velora::VeloraStat>(7));
    });
    std::thread stopper([&] { generator->stop(); });
    stopper.join();
    reader.join();
    const int reported = action->results.load() - before;
    EXPECT_LE(reported, 6);
    EXPECT_EQ(generator->successCount() + generator->failureCount(), reported);
    EXPECT_LE(generator->runCount(), 6);
    EXPECT_EQ(generator->requestCount(), 6);
    // Nothing runs after stop: a later request is refused at once.
    generator->generatePreviewImageAsync(R"({"id":"late","path":"x","image_path":"/tmp/x/y.jpg"})");
    EXPECT_EQ(action->results.load() - before, reported);
  }
  VeloraActionManager::getInstance().clearActions(group);
}

}  // namespace
}  // namespace r2
