// An asynchronous frame processor: the renderer's thread hands frames over,
// the processor's own looper works them off in order, and the release runs
// once after the work in progress.

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostreo/r2/src/addons/video_frame_processor.h"
#include "tests/imaging/imaging_test_support.h"

namespace r2 {
namespace {

// Every field below is written under `mutex`, by the looper's calls and by onRelease, so a test
// must hold it while reading them. Instances have to come from make_shared, since shared_from_this
// throws when no shared_ptr owns the object.
class CountingProcessor final : public VideoFrameProcessor, public std::enable_shared_from_this<CountingProcessor> {
 public:
  CountingProcessor() : VideoFrameProcessor(64, 48, "width=64;height=48;", false) {}

  bool attemptToProcessFrame(int64_t) override { return true; }
  std::shared_ptr<VideoFrameProcessor> sharedFromChildThis() override { return shared_from_this(); }
  int onProcessFrame(AVFrame* frame, int64_t ptsUs) override {
    // Zeroed first, so a failed name lookup records an empty string, which the prefix check later
    // rejects.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    times.push_back(ptsUs);
    threadNames.push_back(name);
    // Sticky: one null or wrongly sized frame leaves it false for good.
    sizesOk = sizesOk && frame != nullptr && frame->width == 64 && frame->height == 48;
    changed.notify_all();
    return 0;
  }
  void onRelease() override {
    std::lock_guard lock(mutex);
    ++releases;
  }

  // Returns false on timeout. The predicate looks at the stored count, so frames that ran before
  // the wait began are not missed.
  bool waitForFrames(size_t n) {
    std::unique_lock lock(mutex);
    // A hang guard only.
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return times.size() >= n; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int64_t> times;
  std::vector<std::string> threadNames;
  bool sizesOk = true;
  int releases = 0;
};

TEST(FrameProcessorConcurrencyTest, FramesRunInOrderOnTheProcessorsLooper) {
  auto processor = std::make_shared<CountingProcessor>();
  constexpr int kFrames = 20;
  std::vector<int64_t> want;
  for (int i = 0; i < kFrames; ++i) {
    want.push_back(i * 40000);
    ASSERT_EQ(processor->processFrame(imagingtest::MakeBuffer(64, 48, i, i * 40000)), 0);
  }
  // All twenty frames must have run before the release, because a release with work still queued
  // may leave fewer.
  ASSERT_TRUE(processor->waitForFrames(kFrames));
  processor->release();
  // Locked only after release() has returned: onRelease takes the same mutex, so holding it across
  // the call could deadlock.
  std::lock_guard lock(processor->mutex);
  EXPECT_EQ(processor->times, want);
  EXPECT_TRUE(processor->sizesOk);
  // rfind with position 0 tests only the start of the name, so it works as a prefix check.
  for (const auto& name : processor->threadNames) EXPECT_EQ(name.rfind("velora_VProc", 0), 0u) << name;
  EXPECT_EQ(processor->releases, 1);
}

TEST(FrameProcessorConcurrencyTest, AReleasedProcessorTakesNoFrames) {
  auto processor = std::make_shared<CountingProcessor>();
  ASSERT_EQ(processor->processFrame(imagingtest::MakeBuffer(64, 48, 0, 0)), 0);
  ASSERT_TRUE(processor->waitForFrames(1));
  processor->release();
  EXPECT_EQ(processor->processFrame(imagingtest::MakeBuffer(64, 48, 1, 40000)), -1);
  std::lock_guard lock(processor->mutex);
  EXPECT_EQ(processor->releases, 1);
  EXPECT_EQ(processor->times.size(), 1u);
}

TEST(FrameProcessorConcurrencyTest, ReleaseWhileFramesAreQueuedRunsOnce) {
  for (int round = 0; round < 20; ++round) {
    auto processor = std::make_shared<CountingProcessor>();
    for (int i = 0; i < 5; ++i) processor->processFrame(imagingtest::MakeBuffer(64, 48, i, i));
    processor->release();
    std::lock_guard lock(processor->mutex);
    EXPECT_EQ(processor->releases, 1);
    // Only an upper bound: how many of the five frames run before the release depends on thread
    // timing.
    EXPECT_LE(processor->times.size(), 5u);
  }
}

}  // namespace
}  // namespace r2
