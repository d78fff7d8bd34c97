/*
 * Runs the combined cloud and local scanner under load: four jobs started at once on one scanner,
 * then a stop while folder listings are being throttled. Both tests build the same tree, held in a
 * fake cloud drive and partly mirrored in a temporary folder, and start scans through ScanAsync.
 * Scan callbacks arrive asynchronously, so results are gathered in a mutex-guarded or atomic state
 * that the test thread reads after a wait or once the scanner is gone.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "sylvane/domain/scanner/combined/combine_file_scanner.h"
#include "sylvane/domain/testdoubles/vesk_test_util.h"

namespace sylvane::scanner {
namespace {

namespace stdfs = std::filesystem;

constexpr int kFolders = 12;
constexpr int kFiles = 15;

// A cloud tree of folders with files, half of which also exist locally.
struct ParallelTree {
  std::string root;
  std::shared_ptr<testdoubles::FakeVesk> vesk = std::make_shared<testdoubles::FakeVesk>();

  ParallelTree() {
    char tmpl[] = "/tmp/combine_conc_XXXXXX";
    // mkdtemp rewrites the template in place, so root is taken from it afterwards. Failure aborts
    // because gtest's fatal assertions cannot be used in a constructor.
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    // A page smaller than either listing makes scans follow page boundaries: 15 files take pages
    // of 7, 7 and 1, and the 12 folders 7 and 5.
    vesk->SetPageSize(7);
    for (int d = 0; d < kFolders; ++d) {
      const std::string dn = "d" + std::to_string(d);
      Add("R", "D" + std::to_string(d), dn, true);
      // The folder must exist before its files are written, as ofstream creates no parent folders.
      if (d % 2 == 0) stdfs::create_directories(root + "/" + dn);
      for (int f = 0; f < kFiles; ++f) {
        const std::string fn = "f" + std::to_string(f);
        // File names repeat in every folder, so the id carries the folder too: f4 in d3 gets
        // "d3-f4".
        Add("D" + std::to_string(d), dn + "-" + fn, fn, false);
        // Six even folders with eight even files each give 48 local files, such as d2/f4; d2/f3
        // and all of d3 are cloud only.
        if (d % 2 == 0 && f % 2 == 0) std::ofstream(root + "/" + dn + "/" + fn) << "x";
      }
    }
  }
  ~ParallelTree() { stdfs::remove_all(root); }
  void Add(const std::string& parent, const std::string& id, const std::string& name, bool dir) {
    vesk::FileInfo f;
    f.DriveID = "drv";
    f.FileID = id;
    f.Name = name;
    f.Type = dir ? "folder" : "file";
    f.UpdatedAt = "2024-01-02T03:04:05.678+08:00";
    vesk->AddChild(parent, f);
  }
};

TEST(CombineScanConcurrency, ParallelJobsEachCompleteOnceWithAllTheirEvents) {
  ParallelTree tree;
  auto stat = std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("c", 1));
  CombineFileScanner scanner(runtime::Context::Background(), nullptr, nullptr, tree.vesk, 10, nullptr, stat,
                             log::Logger());
  constexpr int kJobs = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, int> completions;
  std::map<int, std::int64_t> counted;
  std::array<std::atomic<int>, kJobs> seen{};
  std::vector<std::thread> starters;
  for (int j = 0; j < kJobs; ++j) {
    starters.emplace_back([&, j] {
      ScanDirInfo<CombineEvent> req;
      req.rootPath = tree.root;
      req.rootFileID = "R";
      req.driveID = "drv";
      // The handler can run after its starter thread has ended, so j is copied rather than
      // referenced.
      req.SetEventHandleFunc([&, j](const runtime::Context&, const CombineEvent&) { seen[j]++; })
          .SetScanCompleteCallback([&, j](const runtime::Context&, const ScanJobResult& r) {
            std::lock_guard l(mu);
            completions[j]++;
            counted[j] = r.fileCnt;
            cv.notify_all();
          });
      EXPECT_FALSE(scanner.ScanAsync(req));
    });
  }
  for (auto& t : starters) t.join();
  {
    std::unique_lock l(mu);
    // The map is keyed by job, so a job completing twice cannot stand in for one still running;
    // the count of 1 checked below catches the repeat.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(120), [&] { return completions.size() == kJobs; }));
  }
  // 12 folders plus 12 * 15 files make 192. The root is not counted, and an item present on both
  // sides counts once.
  const int want = kFolders + kFolders * kFiles;
  for (int j = 0; j < kJobs; ++j) {
    EXPECT_EQ(completions[j], 1) << j;
    EXPECT_EQ(counted[j], want) << j;
    EXPECT_EQ(seen[j].load(), want) << j;
  }
  // A job leaves the running set just after its completion callback returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (scanner.Base().RunningJobCount() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop also ends at its deadline, so the count is checked again here.
  EXPECT_EQ(scanner.Base().RunningJobCount(), 0u);
}

TEST(CombineScanConcurrency, StopDuringThrottledListingsReturnsPromptlyAndNeverReportsAWholeScan) {
  ParallelTree tree;
  std::atomic<int> calls{0};
  // Every folder below the root is throttled: its workers wait between tries.
  tree.vesk->SetFailHook([&](const testdoubles::FakeVesk::Call& c, int) -> clienterror::Error {
    ++calls;
    // Only the root's listing succeeds, which lets the scan discover the folders whose listings
    // then keep failing.
    return c.parentFileID == "R" ? clienterror::Error{} : clienterror::Error(vesk::ErrTooManyRequests);
  });
  auto stat = std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("c", 1));
  std::mutex mu;
  // Declared outside the scanner's scope, so the callback's targets outlive the scanner.
  std::vector<ScanJobResult> results;
  {
    CombineFileScanner scanner(runtime::Context::Background(), nullptr, nullptr, tree.vesk, 5, nullptr, stat,
                               log::Logger());
    ScanDirInfo<CombineEvent> req;
    req.rootPath = tree.root;
    req.rootFileID = "R";
    req.SetScanCompleteCallback([&](const runtime::Context&, const ScanJobResult& r) {
      std::lock_guard l(mu);
      results.push_back(r);
    });
    ASSERT_FALSE(scanner.ScanAsync(req));
    while (calls.load() < 12) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(scanner.Stop());
    // A hang guard: the retries left would take the workers about fifty
    // seconds; a stop that cuts their waits takes milliseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
  }
  std::lock_guard l(mu);
  // A stopped job may end without a completion, so none is accepted; one that does arrive must
  // carry the incomplete error.
  EXPECT_LE(results.size(), 1u);
  for (const auto& r : results) {
    EXPECT_TRUE(r.err);
    EXPECT_TRUE(r.err.Is(ErrScanIncomplete));
  }
}

}  // namespace
}  // namespace sylvane::scanner
