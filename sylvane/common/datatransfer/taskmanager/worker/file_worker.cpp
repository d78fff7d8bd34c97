#include "sylvane/common/datatransfer/taskmanager/worker/file_worker.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "sylvane/common/datatransfer/dao/options.h"
#include "sylvane/common/datatransfer/dao/transfer_db.h"
#include "sylvane/common/datatransfer/model/records.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/errors.h"
#include "sylvane/common/runtime/timer.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::datatransfer::taskmanager {

namespace {

// The worker a process function reports through; set once the worker is
// built, before it starts.
using WorkerCell = std::shared_ptr<worker::BaseWorker*>;

std::string TimeText(runtime::SysTime t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Hands the task's last error to the worker's notifier on every way out.
struct LastErrorReport {
  const WorkerCell& cell;
  const clienterror::Error& last;
  ~LastErrorReport() {
    if (*cell) (*cell)->ProcessErrr(last);
  }
};

model::TransferTaskPtr TaskOf(const worker::TaskPtr& item) {
  auto* transfer = dynamic_cast<worker::TransferTaskItem*>(item.get());
  return transfer ? transfer->Get() : nullptr;
}

// A worker stopped while it claims or runs a task gives the claim back, so
// the row does not stay Processing with nobody running it: the passes take
// Processing rows only once, after a start, and a resume of everything
// touches paused rows only. A claim that lands after the stop is the case
// that needs it (its stopper's writes came first); a pause keeps its flag
// and a cancelled row is gone, so neither is undone.
void GiveBackClaim(const runtime::Context& ctx, dao::FileTransferTaskDao& store, const model::TransferTask& task,
                   const log::Logger& logger) {
  dao::UpdateTaskOption back;
  back.SetState(model::TaskState::kWaiting)
      .AddCondition("create_time", task.CreateTime)
      .AddCondition("state", {model::TaskState::kProcessing});
  // Not cut short by the stop that asks for it.
  auto err = store.UpdateTask(runtime::Context::Background(ctx.ClockPtr()), task.TaskID, back);
  if (err && !err.Is(dao::ErrorTaskNotFound)) {
    logger.Warnf("GiveBackTaskFailed", log::String("TaskID", task.TaskID), log::Error(err));
  }
}

// Another program that holds the task store past the busy time-out.
bool StoreHeldElsewhere(const clienterror::Error& err) {
  const std::string text = err.Verbose();
  return text.find("database is locked") != std::string::npos ||
         text.find("database table is locked") != std::string::npos;
}

constexpr runtime::Duration kDeleteRetryFirst = std::chrono::seconds(1);
constexpr runtime::Duration kDeleteRetryMost = std::chrono::seconds(30);

// A finished task's row must go: left Processing, the next start runs the
// task again, and a download would write over whatever became of the file
// since. A store held by another program is a passing cause, so the delete
// is tried again, waiting longer each time on the worker's clock, until it
// lands or the worker stops; the finish is noted beside the store first, so
// a stop before then does not run the task again either.
clienterror::Error DeleteFinishedRow(const runtime::Context& ctx, dao::FileTransferTaskDao& store,
                                     const model::TransferTask& task, const log::Logger& logger) {
  runtime::Duration wait = kDeleteRetryFirst;
  bool noted = false;
  for (;;) {
    auto err = store.DeleteTransferTask(ctx, task);
    if (!err || !StoreHeldElsewhere(err)) return err;
    logger.Warnf("DeleteFinishedTaskRetry", log::String("TaskID", task.TaskID), log::Error(err));
    if (!noted) noted = !store.RecordFinished(task);
    if (!runtime::SleepFor(ctx, wait)) return err;
    wait = std::min(wait * 2, kDeleteRetryMost);
  }
}

}  // namespace

bool ClaimFileTask(const runtime::Context& ctx, dao::FileTransferTaskDao& store, model::TransferTask& task,
                   const log::Logger& logger, bool logFailedUpdate, clienterror::Error& err) {
  if (store.IsRecordedFinished(task)) {
    // Its transfer finished before a stop left the row behind.
    logger.Warnf("FinishedTaskNotRunAgain", log::String("TaskID", task.TaskID));
    err = store.DeleteTransferTask(ctx, task);
    return false;
  }
  dao::UpdateTaskOption claim;
  claim.SetState(model::TaskState::kProcessing)
      .AddCondition("create_time", task.CreateTime)
      .AddCondition("paused", std::int64_t{0});
  if (task.State == model::TaskState::kProcessing) {
    // Left running by an earlier run and picked up by the first pass.
    claim.AddCondition("state", {model::TaskState::kProcessing});
  } else {
    claim.AddCondition("state", {model::TaskState::kWaiting, model::TaskState::kRetry});
  }
  auto claimErr = store.UpdateTask(ctx, task.TaskID, claim);
  if (!claimErr) {
    if (!ctx.IsDone()) {
      task.CreateMayBeUnanswered = task.State == model::TaskState::kProcessing && task.CloudFileID.empty();
      return true;
    }
    GiveBackClaim(ctx, store, task, logger);
    return false;
  }
  if (logFailedUpdate) {
    logger.Errorf("UpdateTaskFailed", log::String("TaskID", task.TaskID), log::String("FileID", task.CloudFileID),
                  log::Error(claimErr));
  }
  auto row = store.GetTransferTask(ctx, task.TaskID);
  if (!row) {
    err = row.error();
    return false;
  }
  if ((*row)->CreateTime != task.CreateTime) {
    logger.Warnf("CreateTimeNotMatch", log::String("TaskID", task.TaskID),
                 log::String("DbTaskCreateTime", TimeText((*row)->CreateTime)),
                 log::String("TaskCreateTime", TimeText(task.CreateTime)));
    return false;
  }
  if (claimErr.Is(dao::ErrorTaskNotFound) && (*row)->State == model::TaskState::kProcessing) {
    logger.Warnf("TaskAlreadyRunning", log::String("TaskID", task.TaskID));
    return false;
  }
  // Paused meanwhile (or another refusal): the transfer code stops a paused
  // task without moving data and reports it as canceled.
  task.Paused = (*row)->Paused;
  return true;
}

std::shared_ptr<worker::BaseWorker> NewFileUploadWorker(const runtime::Context& poolCtx, worker::HandOffQueuePtr queue,
                                                        FileWorkerDeps deps,
                                                        std::shared_ptr<policy::FileUploadPolicy> policy,
                                                        UploaderSelector uploader) {
  auto cell = std::make_shared<worker::BaseWorker*>(nullptr);
  auto logger = deps.Logger;
  auto process = [cell, deps, policy, uploader](const runtime::Context& ctx, const worker::TaskPtr& item) {
    auto task = TaskOf(item);
    if (!task || ctx.IsDone()) return;
    clienterror::Error last;
    const LastErrorReport report{cell, last};
    if (!ClaimFileTask(ctx, *deps.TaskDao, *task, deps.Logger, false, last)) return;
    policy->InitTransferTask(ctx, *task);
    deps.Logger.Infof("BeginToUpload", log::String("TaskID", task->TaskID),
                      log::String("ParentTaskID", task->ParentTaskID), log::String("LocalPath", task->LocalPath),
                      log::String("ParentFileID", task->CloudParentFileID), log::String("FileID", task->CloudFileID),
                      log::String("UploadID", task->ActionID), log::Int64("Size", task->Size),
                      log::Int64("Offset", task->Offset));
    if (auto err = uploader(ctx, *task).Upload(ctx, *task)) {
      last = err;
      if (ctx.IsDone()) GiveBackClaim(ctx, *deps.TaskDao, *task, deps.Logger);
      deps.Logger.Warnf("UploadFailed", log::String("TaskID", task->TaskID), log::String("LocalPath", task->LocalPath),
                        log::String("FileID", task->CloudFileID), log::String("UploadID", task->ActionID),
                        log::Error(err));
      if (err.Is(::sylvane::vesk::veskerror::ErrNoSuchUpload) || err.Is(parttransfer::ErrNoSuchUpload)) {
        // The storage forgot the upload: the row goes, a later scan makes it anew.
        last = deps.TaskDao->DeleteTransferTask(ctx, *task);
      }
      task->Error = last;
      return;
    }
    // A history line that cannot be written does not make the transfer
    // undone: the row goes all the same, or the task would run again.
    if (deps.HistoryDao) {
      auto h = deps.HistoryDao->InsertHistory(ctx, model::GetHistoryEntry(*task));
      if (!h) {
        deps.Logger.Errorf("InsetHistoryFailed", log::String("TaskID", task->TaskID),
                           log::String("FileID", task->CloudFileID), log::Error(h.error()));
        last = h.error();
      }
    }
    if (auto err = DeleteFinishedRow(ctx, *deps.TaskDao, *task, deps.Logger)) last = err;
  };
  auto w = std::make_shared<worker::BaseWorker>(poolCtx, std::move(queue), std::move(process), deps.Bus,
                                                "uploadFileTask", logger);
  *cell = w.get();
  return w;
}

std::shared_ptr<worker::BaseWorker> NewFileDownloadWorker(const runtime::Context& poolCtx,
                                                          worker::HandOffQueuePtr queue, FileWorkerDeps deps,
                                                          std::shared_ptr<policy::FileDownloadPolicy> policy,
                                                          std::shared_ptr<download::FileDownloader> downloader,
                                                          AnonymousClientRegistrar addClient) {
  auto cell = std::make_shared<worker::BaseWorker*>(nullptr);
  auto logger = deps.Logger;
  auto process = [cell, deps, policy, downloader, addClient](const runtime::Context& ctx, const worker::TaskPtr& item) {
    auto task = TaskOf(item);
    if (!task) return;
    if (task->UserID == "anonymous" && addClient) {
      if (auto err = addClient(*task)) {
        deps.Logger.Errorf("AddClientFailed", log::String("TaskID", task->TaskID),
                           log::String("DomainID", task->DomainID), log::String("UserID", task->UserID),
                           log::Error(err));
        return;
      }
    }
    if (ctx.IsDone()) return;
    clienterror::Error last;
    const LastErrorReport report{cell, last};
    if (!ClaimFileTask(ctx, *deps.TaskDao, *task, deps.Logger, true, last)) return;
    policy->InitTransferTask(ctx, *task);
    deps.Logger.Infof("BeginToDownload", log::String("TaskID", task->TaskID),
                      log::String("ParentTaskID", task->ParentTaskID), log::String("LocalPath", task->LocalPath),
                      log::String("FileID", task->CloudFileID), log::Int64("Size", task->Size),
                      log::Int64("Offset", task->Offset));
    if (auto err = downloader->Download(ctx, *task)) {
      last = err;
      if (ctx.IsDone()) GiveBackClaim(ctx, *deps.TaskDao, *task, deps.Logger);
      return;
    }
    if (deps.HistoryDao) {
      auto h = deps.HistoryDao->InsertHistory(ctx, model::GetHistoryEntry(*task));
      if (!h) {
        deps.Logger.Errorf("InsetHistoryFailed", log::String("TaskID", task->TaskID),
                           log::String("FileID", task->CloudFileID), log::Error(h.error()));
        last = h.error();
      }
    }
    if (auto err = DeleteFinishedRow(ctx, *deps.TaskDao, *task, deps.Logger)) {
      deps.Logger.Warnf("DeleteTaskFailed", log::String("TaskID", task->TaskID),
                        log::String("FileID", task->CloudFileID));
      last = err;
    }
  };
  auto w = std::make_shared<worker::BaseWorker>(poolCtx, std::move(queue), std::move(process), deps.Bus,
                                                "downloadFileTask", logger);
  *cell = w.get();
  return w;
}

}  // namespace sylvane::datatransfer::taskmanager
