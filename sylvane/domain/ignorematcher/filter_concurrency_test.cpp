/*
 * Runs four threads that call ShouldIgnore in a loop while the main thread changes four policy
 * settings 300 times. The decisions' results are not checked; the test shows that both sides can
 * run together and that the last published values remain. It waits for at least 1000 decisions
 * before stopping the readers.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sylvane/domain/ignorematcher/filter.h"

namespace sylvane::ignorematcher {
namespace {

// A configuration applied while decisions run: every decision sees one
// whole published value of each field (the old or the new one).
TEST(FilterConcurrency, ApplyWhileDeciding) {
  auto policy = NewFilterPolicy("d", "u");
  auto matcher = NewFilterMatcherImpl(policy);
  std::atomic<bool> stop{false};
  std::atomic<long> decisions{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      fs::FileInfo png;
      png.Name = "x.png";
      png.Size = 50;
      while (!stop.load()) {
        const bool ignored = matcher->ShouldIgnore("/r/x" + std::to_string(t) + ".png", &png);
        (void)ignored;
        decisions.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    StringSet exts;
    for (int k = 0; k < 20; ++k) exts.insert(".e" + std::to_string(i + k));
    exts.insert(i % 2 == 0 ? ".png" : ".jpg");
    policy->SetExcludeExtMap(exts);
    policy->SetIncludeCategoryMap({i % 2 == 0 ? "image" : "video"});
    // The minimum runs from 0 to 6, so every range is valid and no call may return an error.
    ASSERT_FALSE(policy->SetSizeRange(static_cast<std::uint64_t>(i % 7), 100));
    policy->SetMaxPathDepth(i % 3 == 0 ? 0 : 50);
  }
  while (decisions.load() < 1000) std::this_thread::yield();
  stop = true;
  for (auto& r : readers) r.join();
  // The last values stay.
  EXPECT_TRUE(policy->ExcludeExtMap().contains(".jpg"));
  EXPECT_EQ(policy->IncludeCategoryMap(), StringSet{"video"});
  EXPECT_EQ(policy->MaxPathDepth(), 50);
}

}  // namespace
}  // namespace sylvane::ignorematcher
