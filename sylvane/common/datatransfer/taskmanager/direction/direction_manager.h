#pragma once

// One direction (upload or download) of a user's transfer task manager:
// stores new file tasks and wakes the file scheduler, stores folder scan
// tasks and wakes the scan scheduler (when scan workers are given), pauses,
// resumes, cancels and resolves tasks in the store and in the running
// workers, and turns a transfer that ended without success into a retry or
// a final failure through the failure tables. Built on the base (stores,
// running tasks, counters, progress) and owning the transfer callback that
// the direction's transfers report through. Thread-safe; Start and Stop
// from the owner. Stop is final; the stores stay open for reading and
// close with the manager.
//
//   auto m = DirectionTaskManager::New(opts);           // opts.NewFileWorker builds workers
//   (*m)->StartProcessTask();
//   (*m)->CreateTransferTask(ctx, task);

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/dao/scan_task_dao.h"
#include "sylvane/common/datatransfer/model/records.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/policy/policy.h"
#include "sylvane/common/datatransfer/scheduler/task_scheduler.h"
#include "sylvane/common/datatransfer/taskmanager/base/base_task_manager.h"
#include "sylvane/common/datatransfer/taskmanager/base/manager_callback.h"
#include "sylvane/common/datatransfer/worker/worker.h"

namespace sylvane::datatransfer::taskmanager {

class DirectionTaskManager;

// Builds one file worker of the direction's pool (see file_worker.h).
using FileWorkerFactory = std::function<worker::WorkerPtr(const runtime::Context& poolCtx,
                                                          worker::HandOffQueuePtr queue, DirectionTaskManager& tm)>;

// Builds one folder scan worker of the direction's scan pool; `pushSubTask`
// hands the children a scan stores back to the scan scheduler.
using ScanWorkerFactory =
    std::function<worker::WorkerPtr(const runtime::Context& poolCtx, worker::HandOffQueuePtr queue,
                                    std::function<void(const worker::TaskPtr&)> pushSubTask, DirectionTaskManager& tm)>;

inline constexpr std::int32_t kUploadScanWorkers = 20;
inline constexpr std::int32_t kDownloadScanWorkers = 10;

struct DirectionOptions {
  BaseOptions Base;
  std::string TransferDir;  // the user's transfer folder; "upload" or "download" is added
  model::TransferAction Action = model::TransferAction::kUpload;
  std::int32_t FileWorkers = 5;
  // Exactly the one of the direction is set.
  std::shared_ptr<policy::FileUploadPolicy> UploadPolicy;
  std::shared_ptr<policy::FileDownloadPolicy> DownloadPolicy;
  FileWorkerFactory NewFileWorker;
  // Without it the direction runs no scan scheduler and refuses folder tasks.
  ScanWorkerFactory NewScanWorker;
  std::int32_t ScanWorkers = 0;  // 0: 20 for uploads, 10 for downloads
};

class DirectionTaskManager {
 public:
  static clienterror::Result<std::unique_ptr<DirectionTaskManager>> New(DirectionOptions opts);
  ~DirectionTaskManager();  // stops
  DirectionTaskManager(const DirectionTaskManager&) = delete;
  DirectionTaskManager& operator=(const DirectionTaskManager&) = delete;

  [[nodiscard]] clienterror::Error CreateTransferTask(const runtime::Context& ctx, const model::TransferTaskPtr& task);
  // Stops the transfer of any task of the id and stores this one in its row
  // at once: a stop in between never leaves the id without a row.
  [[nodiscard]] clienterror::Error ReplaceTransferTask(const runtime::Context& ctx, const model::TransferTaskPtr& task);
  // A folder task of the direction's own kind (an UploadScanTaskItem or a
  // DownloadScanTaskItem); anything else is "InvalidTaskType".
  [[nodiscard]] clienterror::Error CreateScanTask(const runtime::Context& ctx, const worker::TaskPtr& task);
  [[nodiscard]] clienterror::Error PauseTransferTask(const runtime::Context& ctx, const std::string& taskId);
  [[nodiscard]] clienterror::Error ResumeTransferTask(const runtime::Context& ctx, const std::string& taskId);
  // Stops the transfer, deletes the row (and a download's temporary file);
  // a task that is not stored is no error.
  [[nodiscard]] clienterror::Error CancelTransferTask(const runtime::Context& ctx, const std::string& taskId);
  [[nodiscard]] clienterror::Error PauseAllTransferTask(const runtime::Context& ctx);
  [[nodiscard]] clienterror::Error ResumeAllTransferTask(const runtime::Context& ctx);
  [[nodiscard]] clienterror::Error CancelAllTransferTask(const runtime::Context& ctx);
  [[nodiscard]] clienterror::Error ResolveFailedTask(const runtime::Context& ctx, const std::string& taskId);
  [[nodiscard]] clienterror::Error ResolveAllFailedTask(const runtime::Context& ctx);

  void StartProcessTask();
  void StopProcessTask();
  void SetTransferRoutineCount(std::int32_t n);

  BaseTaskManager& Base() { return *base_; }
  // The direction's scan store; null for the other direction.
  dao::UploadScanTaskDao* UploadScanDao() { return uploadScanDao_.get(); }
  dao::DownloadScanTaskDao* DownloadScanDao() { return downloadScanDao_.get(); }
  std::shared_ptr<callback::TransferCallback> GetCallback() { return callback_; }
  model::TransferAction Action() const { return opts_.Action; }

 private:
  explicit DirectionTaskManager(DirectionOptions opts);
  void ProcessFailedTask(model::TransferTask& task);
  void RemoveTempFile(model::TransferTask& task) const;
  clienterror::Error StoreTask(const runtime::Context& ctx, const model::TransferTaskPtr& task, bool replace);
  // Marks the task's running record canceled and stops its transfer.
  clienterror::Error StopTransfer(const runtime::Context& ctx, const std::string& taskId);
  bool IsDownload() const { return opts_.Action == model::TransferAction::kDownload; }
  clienterror::Error PauseScans(const runtime::Context& ctx);
  void ResumeScans(const runtime::Context& ctx);
  clienterror::Error DeleteAllScans(const runtime::Context& ctx);
  void CloseStores();

  DirectionOptions opts_;
  runtime::Context ctx_;  // the options' context with the direction as "Action"
  std::unique_ptr<BaseTaskManager> base_;
  std::shared_ptr<ManagerTransferCallback> callback_;
  std::unique_ptr<dao::UploadScanTaskDao> uploadScanDao_;
  std::unique_ptr<dao::DownloadScanTaskDao> downloadScanDao_;
  // Its pool's workers reach the base and the callback.
  std::shared_ptr<scheduler::BaseTaskScheduler> fileScheduler_;
  // Last: its workers reach the stores and the file scheduler.
  std::unique_ptr<scheduler::ScanTaskScheduler> scanScheduler_;
};

}  // namespace sylvane::datatransfer::taskmanager
