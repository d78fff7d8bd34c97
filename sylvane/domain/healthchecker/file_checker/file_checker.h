#pragma once

// Verifies that the local and the cloud folder of one mapping hold the same
// items. The tree is first split into sub-trees small enough to check in one
// go (going down while some folder of a level is too big by the drive's size
// information, at most a few levels); the items of the split levels are
// verified on the way. The sub-trees are then scanned side by side one at a
// time and every pair goes through the Validator. Progress and counters are
// written to the check task after each sub-tree, so a stopped check resumes
// at the first unverified sub-tree; a sub-tree started three times without
// finishing is given up on its fourth start.
//
// Threads: Start runs a split worker, a scan coordinator and a verify
// worker; the scanner's threads run the scan callbacks. Stop may be called
// from any thread, more than once, scanner callbacks included; it waits at
// most for the scanner's own stop (which joins the scanner's workers). Wait
// blocks until the workers have ended. Unhealthy and GetID from any thread.
//
//   SYLVANE_TRY(auto checker, NewFileChecker(ctx, deps, task));
//   checker->SetUpdateTaskCallback(write);
//   checker->Start();
//   bool finished = checker->Wait();
//   bool bad = checker->Unhealthy();

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/runtime/waitgroup.h"
#include "sylvane/domain/entity/health_check.h"
#include "sylvane/domain/healthchecker/file_checker/check_drive.h"
#include "sylvane/domain/healthchecker/file_checker/check_records.h"
#include "sylvane/domain/healthchecker/file_checker/validator.h"
#include "sylvane/domain/repo/health_repo.h"
#include "sylvane/domain/scanner/scanner.h"

namespace sylvane::filechecker {

SYLVANE_ERROR_CODE(ErrNoSubTreeToScan);
SYLVANE_ERROR_CODE(ErrCheckerStopped);
SYLVANE_ERROR_CODE(ErrCheckerPanic);

// The split's limits; a value not above 0 means its default.
struct SplitLimits {
  std::int64_t MaxLevel = 0;        // default 3
  std::int64_t MaxDirCnt = 0;       // default 4000
  std::int64_t MaxChildrenCnt = 0;  // default 10000
};
inline constexpr std::int64_t kDefaultMaxSplitLevel = 3;
inline constexpr std::int64_t kDefaultMaxSplitDirCnt = 4000;
inline constexpr std::int64_t kDefaultMaxSplitChildrenCnt = 10000;
// Read again at every test, so a changed setting applies at once.
using SplitLimitsSource = std::function<SplitLimits()>;

using CombineScanner = scanner::Scanner<fsevent::CombineScanEventPtr>;

// What a checker is built from. `filter`, the snapshots, `clock` and
// `limits` may be null (no filter, no snapshot, the system clock, the
// defaults).
struct FileCheckerDeps {
  std::shared_ptr<CheckDrive> drive;
  std::shared_ptr<CombineScanner> scanner;
  std::shared_ptr<const ignorematcher::FilterMatcher> filter;
  LocalSnapshotPtr lsnp;
  RemoteSnapshotPtr rsnp;
  log::Logger logger;
  std::shared_ptr<runtime::Clock> clock;
  SplitLimitsSource limits;
};

// Writes the given columns of the check task; failures are the owner's.
using UpdateTaskCallback = std::function<void(std::uint32_t taskID, const std::vector<repo::UpdateTaskOptFunc>& opts)>;

// Queue capacities between the scanner, the verify worker and the coordinator.
inline constexpr std::size_t kVerifyQueueCapacity = 1000;
// Full scans of one sub-tree started before it is given up.
inline constexpr std::uint8_t kMaxSubTreeScanCnt = 3;

class FileChecker : public std::enable_shared_from_this<FileChecker> {
 public:
  ~FileChecker();
  FileChecker(const FileChecker&) = delete;
  FileChecker& operator=(const FileChecker&) = delete;

  std::string GetID() const { return std::to_string(checkTaskID_); }
  // Before Start.
  void SetUpdateTaskCallback(UpdateTaskCallback cb) { updateTaskCallback_ = std::move(cb); }
  // Once; always no error.
  clienterror::Error Start();
  // Always no error; does not wait.
  clienterror::Error Stop();
  // True when the last sub-tree was verified; false at once before Start.
  bool Wait();
  // A mismatch older than the recent window was counted (now or by an
  // earlier run of the same check).
  bool Unhealthy() const { return result_.NotMatchCntNotRecent.load() > 0; }

  // Copies, for tests and the owner's logs.
  FileCheckerProgress Progress() const;
  FileCheckerResult Result() const { return result_; }

 private:
  friend clienterror::Result<std::shared_ptr<FileChecker>> NewFileChecker(const runtime::Context& ctx,
                                                                          FileCheckerDeps deps,
                                                                          const entity::CheckTask& task);
  FileChecker(const runtime::Context& ctx, FileCheckerDeps deps, std::uint32_t taskID);

  // Split.
  void splitWorker();
  clienterror::Result<bool> isSplitFinish(const std::vector<SubFileTree>& folders);
  clienterror::Error scanCurLevelFiles(const std::vector<SubFileTree>& folders);
  // Coordinator.
  void scanCoordinator();
  void onVerifyResult(const VerifyResult& vr, bool& ended);
  clienterror::Error scanNextSubTree();
  // Hands an end marker to the verify worker, counting mismatches that come
  // back meanwhile so neither side can wait on the other for good. False
  // when the checker stopped or the queue closed.
  bool handEndMarker(const SubFileTree& tree);
  // Verify worker.
  void verifyWorker();
  void verifyScanResult(const std::shared_ptr<const ScanResult>& scan);

  void stopWithErr(const clienterror::Error& err);
  // Writes the progress and/or the result as they are now.
  void updateTask(bool progress, bool result, bool clearResult = false);
  SplitLimits limits() const;
  runtime::Time now() const;
  std::vector<log::Field> resultFields() const { return LogFileCheckerResultDetail(&result_); }
  std::size_t remaining() const;

  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  FileCheckerDeps deps_;
  log::Logger logger_;
  std::unique_ptr<Validator> validator_;
  std::uint32_t checkTaskID_ = 0;
  FileCheckerParam param_;
  mutable std::mutex progressMu_;  // the split hands the list over once; the coordinator owns it after
  FileCheckerProgress progress_;
  FileCheckerResult result_;
  UpdateTaskCallback updateTaskCallback_;
  std::atomic<bool> started_{false};
  std::atomic<bool> isFinished_{false};
  std::atomic<bool> stopLogged_{false};
  std::atomic<bool> scannerStopped_{false};

  // The split worker's own.
  std::int64_t curLevel_ = 0;
  std::vector<SubFileTree> curLevelFolders_;

  runtime::Channel<std::vector<SubFileTree>> scanOneLevelTaskFinishChan_{0};
  runtime::Channel<bool> splitFinishChan_{1};
  runtime::Channel<std::shared_ptr<const ScanResult>> toVerifyChan_{kVerifyQueueCapacity};
  runtime::Channel<VerifyResult> verifyResultChan_{kVerifyQueueCapacity};
  runtime::Channel<SubFileTree> subTreeScanFinishChan_{0};

  // Results the coordinator took while handing over an end marker, to be
  // handled in order by its loop. Coordinator only.
  std::deque<VerifyResult> pendingResults_;

  runtime::WaitGroup running_;
  // Last: the workers use every member above.
  // Scanner callbacks reach the checker through this gate and never own it:
  // a checker whose last owner let go inside a scanner callback would
  // destroy, on that scanner's own thread, the scanner it holds.
  struct CallbackGate {
    std::shared_mutex mu;
    bool open = true;
  };
  std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();
  runtime::Thread splitThread_;
  runtime::Thread coordinatorThread_;
  runtime::Thread verifyThread_;
};

// Fails only when the task's Param, or its non-empty Progress, does not
// decode. A stored Result that does not decode while resuming is logged
// ("ResultUnmarshalErr") and replaced by zero counters.
clienterror::Result<std::shared_ptr<FileChecker>> NewFileChecker(const runtime::Context& ctx, FileCheckerDeps deps,
                                                                 const entity::CheckTask& task);

}  // namespace sylvane::filechecker
