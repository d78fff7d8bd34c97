#pragma once

// Task schedulers move runnable tasks from a store into a worker pool. They
// keep no queue of their own: each pass reads the store again, 50 tasks a
// page by offset, and pushes every task to the pool. A pass runs at start,
// every 20 s on the context's clock, whenever somebody signals (a new or
// resumed task), and when the pool lets go of a task a pass had to skip as
// still running. The first pass after Start also picks up tasks that an
// earlier run left in Processing. Every operation is thread-safe; Stop is
// final and waits for the scheduler's threads and its pool's workers.
//
//   auto files = NewFileTaskScheduler(ctx, store, TransferAction::kUpload, factory, 5, logger);
//   files->Start();
//   files->PushTask(task);  // wakes a pass; the pass finds the task in the store
//   files->Stop();

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/worker/worker_pool.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/runtime/waitgroup.h"

namespace sylvane::datatransfer::scheduler {

inline constexpr int kPullPageSize = 50;
inline constexpr std::size_t kPullSignalCapacity = 100000;
inline constexpr runtime::Duration kPullTickPeriod = std::chrono::seconds(20);
// After a failed pass the next one waits for a signal, a tick or this long.
inline constexpr runtime::Duration kPullRetryDelay = std::chrono::seconds(1);

// Orders a listing may ask for; a closed set, so no caller text reaches SQL.
enum class TaskOrder { kNone, kCreateIDAsc, kStateThenPriorityAsc };

// A filter on the stored tasks; absent entries add no condition.
struct ListTaskOption {
  std::vector<model::TaskState> States;
  std::optional<int> Paused;
  std::optional<runtime::SysTime> NextRetryTime;  // only tasks due before it
  std::optional<model::TransferAction> Action;
  TaskOrder Order = TaskOrder::kNone;
  int Limit = 0;
  int Offset = 0;
};

// Text form for logs.
std::string DescribeListTaskOption(const ListTaskOption& opt);

// The file tasks a file scheduler pages through (the task store implements
// it). Must be thread-safe.
class FileTaskSource {
 public:
  virtual ~FileTaskSource() = default;
  virtual clienterror::Result<std::vector<model::TransferTaskPtr>> ListTransferTask(const runtime::Context& ctx,
                                                                                    const ListTaskOption& opt) = 0;
  // Stores the task's priority (the in-memory scheduler marks what it hands out).
  virtual clienterror::Error SetTaskPriority(const runtime::Context& ctx, const model::TransferTask& task,
                                             int priority) = 0;
};

// The folder scan tasks of one direction; a scan store applies only the
// states, the limit and the offset. Must be thread-safe.
class ScanTaskSource {
 public:
  virtual ~ScanTaskSource() = default;
  virtual clienterror::Result<std::vector<worker::TaskPtr>> ListScanTask(const runtime::Context& ctx,
                                                                         const ListTaskOption& opt) = 0;
};

using ListTaskFunc = std::function<clienterror::Result<std::vector<worker::TaskPtr>>(const runtime::Context& ctx,
                                                                                     const ListTaskOption& opt)>;

// The pause gate: a pass that meets it waits until a resume or a release.
// Thread-safe; the flag changes only by compare-and-swap.
class Pausable {
 public:
  bool Pause();   // 0 -> 1
  bool Resume();  // 1 -> 0, then wakes the waiting passes
  bool IsPaused() const { return isPaused_.load() == 1; }
  // When paused: waits for a resume or a release and returns true; else false.
  bool WaitResume();
  // Clears the flag and frees every waiter for good.
  void Release();

 private:
  std::atomic<std::int32_t> isPaused_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// What the direction managers hold.
class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  virtual clienterror::Error PauseAll(const runtime::Context& ctx) = 0;
  // Wakes a pass; the task itself is found in the store.
  virtual void PushTask(const worker::TaskPtr& task) = 0;
  virtual clienterror::Error ResumeAll(const runtime::Context& ctx) = 0;
  virtual clienterror::Error ResumeTask(const runtime::Context& ctx, const std::string& taskID) = 0;
  virtual void SetRoutineCount(std::int32_t n) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual clienterror::Error StopTask(const runtime::Context& ctx, const std::string& taskID) = 0;
  virtual bool IsStopped() const = 0;
};

class BaseTaskScheduler : public TaskScheduler {
 public:
  BaseTaskScheduler(const runtime::Context& ctx, std::unique_ptr<worker::WorkerPool> pool, ListTaskFunc listTask,
                    std::vector<model::TaskState> stateToPull, log::Logger logger);
  ~BaseTaskScheduler() override;
  BaseTaskScheduler(const BaseTaskScheduler&) = delete;
  BaseTaskScheduler& operator=(const BaseTaskScheduler&) = delete;

  clienterror::Error PauseAll(const runtime::Context& ctx) override;
  void PushTask(const worker::TaskPtr& task) override;
  clienterror::Error ResumeAll(const runtime::Context& ctx) override;
  clienterror::Error ResumeTask(const runtime::Context& ctx, const std::string& taskID) override;
  void SetRoutineCount(std::int32_t n) override;
  void Start() override;
  void Stop() override;
  clienterror::Error StopTask(const runtime::Context& ctx, const std::string& taskID) override;
  bool IsStopped() const override { return ctx_.IsDone(); }

  worker::WorkerPool& Pool() { return *pool_; }
  Pausable& Gate() { return *pausable_; }

 protected:
  // Puts one signal on the queue without waiting (a full queue drops it).
  void Signal();

 private:
  void PullLoop();
  void TickLoop();
  clienterror::Error PullPass(const std::vector<model::TaskState>& states);
  void WaitAfterFailure();

  std::shared_ptr<Pausable> pausable_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::unique_ptr<worker::WorkerPool> pool_;
  runtime::Channel<bool> pullSignal_;
  ListTaskFunc listTask_;
  std::vector<model::TaskState> stateToPull_;  // read by the pull thread only after Start
  runtime::WaitGroup stopWg_;
  log::Logger logger_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  // Last: they run the loops above.
  runtime::Thread tickThread_;
  runtime::Thread pullThread_;
};

// Pool labels.
inline constexpr std::string_view kUploadFileWorkType = "uploadFile";
inline constexpr std::string_view kDownloadFileWorkType = "DownloadFile";
inline constexpr std::string_view kUploadScanWorkType = "uploadScan";
inline constexpr std::string_view kDownloadScanWorkType = "DownloadScan";

// Store-backed file scheduler of one direction (upload or download): pages
// the direction's runnable file tasks oldest first.
std::unique_ptr<BaseTaskScheduler> NewFileTaskScheduler(const runtime::Context& ctx,
                                                        std::shared_ptr<FileTaskSource> source,
                                                        model::TransferAction action, worker::WorkerFactory newWorker,
                                                        std::int32_t workerCount, log::Logger logger);

// The variant for the in-memory store: hands out one task a listing, the
// first Waiting or Retry task by state and priority, marking it priority -1.
std::unique_ptr<BaseTaskScheduler> NewFileTaskMemScheduler(const runtime::Context& ctx,
                                                           std::shared_ptr<FileTaskSource> source,
                                                           model::TransferAction action,
                                                           worker::WorkerFactory newWorker, std::int32_t workerCount,
                                                           log::Logger logger);

// A scan worker factory: the last argument hands the sub-tasks a scan
// creates back to its scheduler.
using ScanWorkerFactory =
    std::function<worker::WorkerPtr(const runtime::Context& poolCtx, worker::HandOffQueuePtr taskChan,
                                    std::function<void(const worker::TaskPtr&)> pushTask)>;

// Folder scan scheduler of one direction (`kind` is kUploadScan or
// kDownloadScan). A pushed file task wakes `fileScheduler`; a scan task of
// its own kind wakes itself; anything else is ignored.
class ScanTaskScheduler final : public BaseTaskScheduler {
 public:
  ScanTaskScheduler(const runtime::Context& ctx, std::shared_ptr<TaskScheduler> fileScheduler,
                    std::shared_ptr<ScanTaskSource> source, worker::TaskKind kind, ScanWorkerFactory newWorker,
                    std::int32_t workerCount, log::Logger logger);
  // Stops before the members that the scan workers reach go.
  ~ScanTaskScheduler() override { Stop(); }
  void PushTask(const worker::TaskPtr& task) override;

 private:
  using SelfRef = std::shared_ptr<std::atomic<TaskScheduler*>>;
  ScanTaskScheduler(const runtime::Context& ctx, std::shared_ptr<TaskScheduler> fileScheduler,
                    std::shared_ptr<ScanTaskSource> source, worker::TaskKind kind, ScanWorkerFactory newWorker,
                    std::int32_t workerCount, log::Logger logger, SelfRef self);

  std::shared_ptr<TaskScheduler> fileScheduler_;
  worker::TaskKind kind_;
};

}  // namespace sylvane::datatransfer::scheduler
