/*
 * Stops checks at chosen moments and verifies that the workers end and leave no thread behind. A
 * hook in the drive, the cloud or the clock fixes the moment, and a Gate holds the worker there
 * until the test lets it go. RunAndStop builds the checker over a real scanner, starts it, runs
 * the test's own stop step, then requires Wait to return false in time. The last test calls no
 * Stop: there the check has to end itself.
 */
#include "sylvane/domain/healthchecker/file_checker/file_checker.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/healthchecker/file_checker/file_checker_test_util.h"
#include "sylvane/domain/scanner/combined/combine_file_scanner.h"
#include "sylvane/domain/testdoubles/vesk_test_util.h"

namespace sylvane::filechecker {
namespace {

namespace stdfs = std::filesystem;

// A fixed wall clock that runs a hook on the n-th reading (the checker
// reads it once per mismatch it counts).
class CountingClock final : public runtime::Clock {
 public:
  CountingClock(runtime::SysTime now, int n, std::function<void()> hook) : now_(now), n_(n), hook_(std::move(hook)) {}
  runtime::SysTime Now() const override {
    // The counter is atomic, so exactly one reading hits n_ even when several threads read. The
    // hook runs on the reading thread, which lets a test call Stop from inside one of the
    // checker's own workers.
    if (++reads_ == n_ && hook_) hook_();
    return now_;
  }
  runtime::SteadyTime SteadyNow() const override { return fake_.SteadyNow(); }
  runtime::TimerId ScheduleAt(runtime::SteadyTime when, std::function<void()> fn) override {
    return fake_.ScheduleAt(when, std::move(fn));
  }
  bool Cancel(runtime::TimerId id) override { return fake_.Cancel(id); }

 private:
  runtime::SysTime now_;
  int n_;
  std::function<void()> hook_;
  mutable std::atomic<int> reads_{0};
  runtime::FakeClock fake_;
};

// Opens once: the first caller that enters says so, then waits for release.
class Gate {
 public:
  // released_ is never reset, so a hook that fires again after Release passes straight through
  // instead of blocking a second time.
  void EnterAndWait() {
    std::unique_lock l(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
  }
  // The time limit turns a hook that is never reached into a false result rather than an endless
  // wait.
  bool WaitEntered() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

class FileCheckerStopTest : public testutil::TempDirTest {
 protected:
  FileCheckerStopTest() : TempDirTest("filecheck_stop", true) {}

  void Cloud(const std::string& parent, const std::string& id, const std::string& name, bool dir, std::int64_t size = 1,
             const std::string& hash = "H") {
    vesk::FileInfo f;
    f.DriveID = "drv";
    f.FileID = id;
    f.Name = name;
    f.Size = size;
    f.ContentHash = hash;
    f.Type = dir ? "folder" : "file";
    f.UpdatedAt = "2024-01-02T03:04:05.678Z";
    cloud_->AddChild(parent, f);
  }

  // Builds, starts and stops a check by `stop` (which runs the stop itself,
  // from whatever thread), then checks that every thread it made has ended.
  void RunAndStop(const std::string& mode, std::shared_ptr<runtime::Clock> clock,
                  const std::function<void(FileChecker&)>& stop) {
    // Taken before the scanner and the checker exist, so threads of both count as started by the
    // check.
    const auto before = testutil::ThreadIds();
    {
      auto scanner = std::make_shared<scanner::CombineFileScanner>(
          runtime::Context::Background(), nullptr, nullptr, cloud_, 3, nullptr,
          std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("chk", 1)),
          log::GetDefaultLogger());
      scanner->SetJitter([] { return 0; });
      FileCheckerDeps deps;
      deps.drive = drive_;
      deps.scanner = scanner;
      deps.logger = log::GetDefaultLogger();
      deps.clock = std::move(clock);
      entity::CheckTask task;
      task.ID = 3;
      task.Param = FileCheckerParam{mode, "drv", "root", root_}.String();
      auto checker = NewFileChecker(runtime::Context::Background(), deps, task).value();
      std::atomic<int> writes{0};
      checker->SetUpdateTaskCallback([&](std::uint32_t, const std::vector<repo::UpdateTaskOptFunc>&) { ++writes; });
      // Set before Start, because a worker's clock hook may read it as soon as the workers run. It
      // does not own the checker and is cleared once Wait has returned.
      checker_ = checker.get();
      ASSERT_FALSE(checker->Start());
      stop(*checker);
      // Wait runs on a thread of its own so that the test can put a time limit on it.
      auto done = std::async(std::launch::async, [checker] { return checker->Wait(); });
      ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a worker stayed blocked";
      EXPECT_FALSE(done.get());
      checker_ = nullptr;
    }
    // Looked at after the inner scope has released the checker and the scanner, and polled rather
    // than read once.
    EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::ThreadsStartedSince(before) == 0; }))
        << testutil::ThreadsStartedSince(before) << " threads started by the check still run";
  }

  void SetUp() override {
    TempDirTest::SetUp();
    root_ = (dir_ / "root").string();
    stdfs::create_directories(root_);
  }

  testutil::ScopedLogCapture logs_;
  std::string root_;
  std::shared_ptr<testdoubles::RecordingCheckDrive> drive_ = std::make_shared<testdoubles::RecordingCheckDrive>();
  std::shared_ptr<sylvane::testdoubles::FakeVesk> cloud_ = std::make_shared<sylvane::testdoubles::FakeVesk>();
  // Atomic because the test thread writes it while the clock hook reads it on a worker.
  std::atomic<FileChecker*> checker_{nullptr};
};

// Release comes after Stop has returned, while the split worker still sits in the drive call. A
// Stop that waited for that worker would hang here.
TEST_F(FileCheckerStopTest, StopWhileTheSplitAsksForSizes) {
  Gate gate;
  drive_->SetHook([&](const auto&) {
    gate.EnterAndWait();
    return clienterror::Plain("context canceled");  // what the drive answers a stopped call
  });
  RunAndStop(kCheckModeSame, nullptr, [&](FileChecker& c) {
    ASSERT_TRUE(gate.WaitEntered());
    (void)c.Stop();
    gate.Release();
  });
}

// The drive reports success this time, so only the checker's own look at its stopped state can
// keep the split from finishing.
TEST_F(FileCheckerStopTest, StopAfterTheSizeAnswerWritesNoProgress) {
  Gate gate;
  drive_->SetHook([&](const auto&) {
    gate.EnterAndWait();
    return clienterror::Error();  // a good answer, too late
  });
  RunAndStop(kCheckModeSame, nullptr, [&](FileChecker& c) {
    ASSERT_TRUE(gate.WaitEntered());
    (void)c.Stop();
    gate.Release();
  });
  auto msgs = logs_.sink().Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "SplitSubTreeFinish"), 0);
}

TEST_F(FileCheckerStopTest, StopWhileALevelIsListed) {
  // 4001 folders is one over the default limit of 4000, so the root level is split and has to be
  // listed.
  drive_->SetDirSize("root", 4001, 0);
  Gate gate;
  cloud_->SetCallHook([&](const sylvane::testdoubles::FakeVesk::Call& call) {
    gate.EnterAndWait();
    call.ctx.Done().Wait();  // the scanner's stop ends the listing
  });
  RunAndStop(kCheckModeSame, nullptr, [&](FileChecker& c) {
    // The order is the reverse of the other gate tests: Stop joins the scanner's workers, and a
    // worker still held at the gate could never be joined.
    ASSERT_TRUE(gate.WaitEntered());
    gate.Release();  // the listing now waits for the stop (which joins it)
    (void)c.Stop();
  });
}

TEST_F(FileCheckerStopTest, StopFromTheCoordinatorWhileQueuesAreFull) {
  // None of the 5000 files has a cloud partner, so each is a mismatch: five times what a queue of
  // 1000 holds. The 100th one counted calls Stop, with thousands possibly still to come, which is
  // why the stop step below is empty.
  for (int i = 0; i < 5000; ++i) std::ofstream(root_ + "/m" + std::to_string(i)) << "x";
  auto clock = std::make_shared<CountingClock>(std::chrono::system_clock::now(), 100, [&] {
    if (auto* c = checker_.load()) (void)c->Stop();
  });
  RunAndStop(kCheckModeSame, clock, [](FileChecker&) {});
}

TEST_F(FileCheckerStopTest, StopWhileAPairIsVerified) {
  std::ofstream(root_ + "/a.txt") << "hello";
  // Name and size agree with the local file (5 bytes) but the hash does not, which leads the
  // verify worker to ask for the revisions. The hook blocks on that call only, so the split's size
  // question goes through.
  Cloud("root", "a", "a.txt", false, 5, "OTHER");
  Gate gate;
  drive_->SetHook([&](const testdoubles::RecordingCheckDrive::Call& call) {
    if (call.op == "ListRevisions") gate.EnterAndWait();
    return clienterror::Error();
  });
  RunAndStop(kCheckModeSubOfCloud, nullptr, [&](FileChecker& c) {
    ASSERT_TRUE(gate.WaitEntered());
    (void)c.Stop();
    gate.Release();
  });
}

// One file is enough to bring the verify worker to a pair it has no rule for. The panic is logged
// once and must end all workers, as RunAndStop checks.
TEST_F(FileCheckerStopTest, ModeWithoutARuleStopsTheCheck) {
  std::ofstream(root_ + "/a.txt") << "hello";
  RunAndStop(kCheckModeSubOfLocal, nullptr, [](FileChecker&) {});
  auto msgs = logs_.sink().Messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "VerifyPanic"), 1);
}

}  // namespace
}  // namespace sylvane::filechecker
