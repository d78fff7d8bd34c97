#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sylvane/domain/scanner/scanner.h"

namespace sylvane::scanner {
namespace {

// The last tasks of a job finish at the same moment on many threads: the
// job completes exactly once.
TEST(ScanJobConcurrency, CompletesExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> completions{0};
    std::atomic<std::int64_t> finalCount{0};
    ScanJob<fsevent::EventPtr> job("1", {}, runtime::Context::Background(), [&](std::int64_t n) {
      completions.fetch_add(1);
      finalCount = n;
    });
    constexpr int kTasks = 64;
    for (int i = 1; i < kTasks; ++i) job.AddToScan();
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&] {
        for (int k = 0; k < kTasks / 8; ++k) (void)job.RemoveScan();
      });
    }
    for (auto& t : ts) t.join();
    ASSERT_EQ(completions.load(), 1);
    EXPECT_EQ(finalCount.load(), kTasks);
  }
}

}  // namespace
}  // namespace sylvane::scanner
