/*
 * Races the scanner's completion counting in two ways. The first test drives one ScanJob directly,
 * with eight threads taking off its last tasks together, round after round. The second builds a
 * real tree under /tmp, starts six scans of it on one LocalFileScanner from six threads, and
 * gathers results through callbacks that share a mutex, a condition variable and an atomic event
 * count. It then stops the scanner and compares running threads with a baseline taken beforehand.
 */
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/scanner/local_file_scanner.h"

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
    // The job already counts one task when built, so 63 adds make 64, and eight threads removing
    // eight each bring it to zero. Starting i at 0 would leave one task over and no completion.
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

// Several scans of one tree at once on one pool: every job counts every
// item once, and no worker thread outlives the scanner.
TEST(LocalScanConcurrency, ParallelJobsAndCleanStop) {
  char tmpl[] = "/tmp/scan_conc_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  for (int d = 0; d < 8; ++d) {
    std::filesystem::create_directories(root + "/d" + std::to_string(d) + "/sub");
    for (int f = 0; f < 20; ++f) std::ofstream(root + "/d" + std::to_string(d) + "/sub/f" + std::to_string(f)) << "x";
  }
  // The root, plus for each of the 8 branches its dN folder, its sub folder and 20 files: 1 + 8 *
  // 22 = 177. Folders count as items just like files.
  constexpr std::int64_t kItems = 1 + 8 * (2 + 20);
  std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
  const auto before = ::sylvane::testutil::ThreadIds();
  {
    auto gen = std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("c", 1));
    auto policy = ignorematcher::NewFilterPolicy("d", "u");
    LocalFileScanner scanner(runtime::Context::Background(), nullptr, 8, ignorematcher::NewFilterMatcherImpl(policy),
                             gen, log::Logger());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ScanJobResult> results;
    std::atomic<std::int64_t> events{0};
    std::vector<std::thread> starters;
    for (int j = 0; j < 6; ++j) {
      starters.emplace_back([&] {
        ScanDirInfo<fsevent::EventPtr> req;
        req.rootPath = root;
        req.SetEventHandleFunc([&](const runtime::Context&, const fsevent::EventPtr&) { events.fetch_add(1); })
            .SetScanCompleteCallback([&](const runtime::Context&, const ScanJobResult& r) {
              std::lock_guard l(mu);
              results.push_back(r);
              cv.notify_all();
            });
        ASSERT_FALSE(scanner.ScanAsync(req));
      });
    }
    for (auto& t : starters) t.join();
    // Callbacks push into results under mu, so the same lock covers the wait and the reads below.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return results.size() == 6; }));
    for (auto& r : results) {
      EXPECT_EQ(r.fileCnt, kItems);
      EXPECT_FALSE(r.err);
    }
    EXPECT_EQ(events.load(), 6 * kItems);
    l.unlock();
    // Stopped inside the block, while the locals that the callbacks capture by reference still
    // exist.
    ASSERT_FALSE(scanner.Stop());
  }
  EXPECT_TRUE(::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(before) == 0; }));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace sylvane::scanner
