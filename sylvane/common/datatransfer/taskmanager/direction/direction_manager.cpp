/*
 * Runs the transfers of one direction over a task store, a file scheduler and an optional scan
 * scheduler. A new file task is initialized by its policy, stored and then pushed to the file
 * scheduler; a scan task is stored and pushed to the scan scheduler, which feeds the file
 * scheduler. Pause, resume and cancel have to keep the running record, the stored row and the
 * scheduler in step, so the order of their calls matters. Failed transfers come back through the
 * callback to ProcessFailedTask, which stores the verdict. The schedulers borrow the stores and
 * therefore stop before the stores close.
 */
#include "sylvane/common/datatransfer/taskmanager/direction/direction_manager.h"

#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "sylvane/common/datatransfer/dao/options.h"
#include "sylvane/common/datatransfer/dao/transfer_db.h"
#include "sylvane/common/datatransfer/failure/failure_handler.h"
#include "sylvane/common/datatransfer/taskmanager/worker/scan_worker.h"

namespace sylvane::datatransfer::taskmanager {

namespace {

// The task store as the file scheduler's listing.
class StoreTaskSource final : public scheduler::FileTaskSource {
 public:
  explicit StoreTaskSource(dao::FileTransferTaskDao& store) : store_(store) {}

  clienterror::Result<std::vector<model::TransferTaskPtr>> ListTransferTask(
      const runtime::Context& ctx, const scheduler::ListTaskOption& opt) override {
    dao::ListTaskOption o;
    o.States = opt.States;
    o.Paused = opt.Paused;
    o.NextRetryTime = opt.NextRetryTime;
    o.Action = opt.Action;
    o.Base.Limit = opt.Limit;
    o.Base.Offset = opt.Offset;
    // With kStateThenPriorityAsc the priority only decides within one state: a row with state 1
    // and priority 5 comes before one with state 2 and priority 1. kNone leaves OrderBy as the
    // option was built.
    switch (opt.Order) {
      case scheduler::TaskOrder::kCreateIDAsc:
        o.Base.OrderBy = {{"create_id", dao::SortDirection::kAsc}};
        break;
      case scheduler::TaskOrder::kStateThenPriorityAsc:
        o.Base.OrderBy = {{"state", dao::SortDirection::kAsc}, {"priority", dao::SortDirection::kAsc}};
        break;
      case scheduler::TaskOrder::kNone:
        break;
    }
    return store_.ListTransferTask(ctx, o);
  }

  clienterror::Error SetTaskPriority(const runtime::Context& ctx, const model::TransferTask& task,
                                     int priority) override {
    dao::UpdateTaskOption upd;
    // The create_time condition ties the update to the row the task was read from. If that row has
    // since been replaced under the same TaskID with another CreateTime, the new row keeps its own
    // priority.
    upd.SetPriority(priority).AddCondition("create_time", task.CreateTime);
    return store_.UpdateTask(ctx, task.TaskID, upd);
  }

 private:
  // Borrowed from the base manager, so the scheduler that holds this source must be stopped before
  // the base goes.
  dao::FileTransferTaskDao& store_;
};

// A scan store as the scan scheduler's listing: states, limit and offset.
template <class Record, class Item>
class StoreScanSource final : public scheduler::ScanTaskSource {
 public:
  explicit StoreScanSource(dao::ScanTaskDao<Record>& store) : store_(store) {}

  clienterror::Result<std::vector<worker::TaskPtr>> ListScanTask(const runtime::Context& ctx,
                                                                 const scheduler::ListTaskOption& opt) override {
    dao::ListTaskOption o;
    o.States = opt.States;
    o.Base.Limit = opt.Limit;
    o.Base.Offset = opt.Offset;
    auto rows = store_.ListScanTask(ctx, o);
    if (!rows) return std::unexpected(rows.error());
    std::vector<worker::TaskPtr> out;
    out.reserve(rows->size());
    // Each row is moved into a shared record of its own, so an item stays valid after the listing
    // is gone.
    for (auto& r : *rows) out.push_back(std::make_shared<Item>(std::make_shared<Record>(std::move(r))));
    return out;
  }

 private:
  dao::ScanTaskDao<Record>& store_;
};

// Where the failure tables store their verdict and whom they wake.
class StoreFailureSink final : public failure::FailedTaskSink {
 public:
  // `beforeFail` runs before a row is stored as failed for good.
  StoreFailureSink(dao::FileTransferTaskDao& store, scheduler::TaskScheduler* files, std::function<void()> beforeFail)
      : store_(store), files_(files), beforeFail_(std::move(beforeFail)) {}

  clienterror::Error UpdateTask(const runtime::Context& ctx, const std::string& taskID,
                                const failure::TaskRowUpdate& u) override {
    // An update without a State compares unequal to kFail, so the hook runs only for a final
    // failure. It runs ahead of the store call, and so also when that call then fails.
    if (u.State == model::TaskState::kFail && beforeFail_) beforeFail_();
    dao::UpdateTaskOption o;
    // Only the fields that are set reach the update. A verdict that carries just RetriedCount and
    // NextRetryTime, for example, leaves the state and both reasons out of it.
    if (u.State) o.SetState(*u.State);
    if (u.FailReason) o.SetFailReason(*u.FailReason);
    if (u.RetryReason) o.SetRetryReason(*u.RetryReason);
    if (u.ActionID) o.SetActionID(*u.ActionID);
    if (u.RetriedCount) o.SetRetriedCount(*u.RetriedCount);
    if (u.NextRetryTime) o.SetNextRetryTime(*u.NextRetryTime);
    if (u.CloudFileID) o.SetFileID(*u.CloudFileID);
    if (u.Type) o.SetTaskType(*u.Type);
    if (u.Size) o.SetFileSize(*u.Size);
    if (u.CloudCrc64) o.SetCloudCrc64(*u.CloudCrc64);
    if (u.CloudSha1) o.SetCloudSha1(*u.CloudSha1);
    if (u.LocalSha1) o.SetLocalSha1(*u.LocalSha1);
    if (u.LocalModifyAt) o.SetLocalModifyAt(*u.LocalModifyAt);
    // A late verdict from a transfer whose row was replaced names the old CreateTime and so does
    // not match the new row.
    if (u.WhereCreateTime) o.AddCondition("create_time", *u.WhereCreateTime);
    return store_.UpdateTask(ctx, taskID, o);
  }

  void WakeFileScheduler(const model::TransferTaskPtr& task) override {
    // A copy: the record itself belongs to the transfer that reports.
    if (files_) files_->PushTask(std::make_shared<worker::TransferTaskItem>(SnapshotTask(*task)));
  }

 private:
  dao::FileTransferTaskDao& store_;
  scheduler::TaskScheduler* files_;
  std::function<void()> beforeFail_;
};

}  // namespace

DirectionTaskManager::DirectionTaskManager(DirectionOptions opts) : opts_(std::move(opts)) {}

// Builds the parts in the order they depend on each other: base, callback, scan store, file
// scheduler, scan scheduler. An early return destroys the half-built manager, which is why the
// destructor and CloseStores test their pointers.
clienterror::Result<std::unique_ptr<DirectionTaskManager>> DirectionTaskManager::New(DirectionOptions opts) {
  std::unique_ptr<DirectionTaskManager> m(new DirectionTaskManager(std::move(opts)));
  auto& o = m->opts_;
  // The action travels in the context, so whatever the schedulers run under this context can look
  // it up by kActionKey.
  m->ctx_ = runtime::WithValue(o.Base.Ctx, worker::kActionKey, o.Action);
  const std::string dir = (std::filesystem::path(o.TransferDir) / (m->IsDownload() ? "download" : "upload")).string();
  if (!o.Base.UseMemoryDao) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
  }
  auto base = BaseTaskManager::New(dir, o.Base, o.Action);
  if (!base) return std::unexpected(base.error());
  m->base_ = std::move(*base);
  // The callback and the worker factories keep this raw pointer. It stays valid when the
  // unique_ptr is moved to the caller, but nothing may call through it once the manager is
  // destroyed; the destructor stops both schedulers first.
  auto* self = m.get();
  m->callback_ = std::make_shared<ManagerTransferCallback>(
      *m->base_, [self](model::TransferTask& task) { self->ProcessFailedTask(task); });
  // Just one of the two scan stores is opened, and the other pointer stays null. CloseStores and
  // DeleteAllScans pick the store by that.
  if (m->IsDownload()) {
    auto scans = dao::OpenRenewingDamaged(dir, "dst", o.Base.Logger, [&] {
      return dao::NewDownloadScanTaskDao(dir, o.Base.Logger, o.Base.UseMemoryDao, o.Base.Clock);
    });
    if (!scans) return std::unexpected(scans.error());
    m->downloadScanDao_ = std::move(*scans);
  } else {
    auto scans = dao::OpenRenewingDamaged(dir, "ust", o.Base.Logger, [&] {
      return dao::NewUploadScanTaskDao(dir, o.Base.Logger, o.Base.UseMemoryDao, o.Base.Clock);
    });
    if (!scans) return std::unexpected(scans.error());
    m->uploadScanDao_ = std::move(*scans);
  }
  auto source = std::make_shared<StoreTaskSource>(m->base_->TaskDao());
  worker::WorkerFactory factory = [self](const runtime::Context& poolCtx, worker::HandOffQueuePtr queue) {
    return self->opts_.NewFileWorker(poolCtx, std::move(queue), *self);
  };
  m->fileScheduler_ =
      o.Base.UseMemoryDao
          ? scheduler::NewFileTaskMemScheduler(m->ctx_, source, o.Action, factory, o.FileWorkers, o.Base.Logger)
          : scheduler::NewFileTaskScheduler(m->ctx_, source, o.Action, factory, o.FileWorkers, o.Base.Logger);
  // Without a scan worker factory there is no scan scheduler: CreateScanTask then refuses its
  // task, and pausing or resuming scans does nothing and counts as success.
  if (o.NewScanWorker) {
    std::shared_ptr<scheduler::ScanTaskSource> scanSource;
    if (m->IsDownload()) {
      scanSource =
          std::make_shared<StoreScanSource<model::DownloadScanTask, DownloadScanTaskItem>>(*m->downloadScanDao_);
    } else {
      scanSource = std::make_shared<StoreScanSource<model::UploadScanTask, UploadScanTaskItem>>(*m->uploadScanDao_);
    }
    scheduler::ScanWorkerFactory scanFactory = [self](const runtime::Context& poolCtx, worker::HandOffQueuePtr queue,
                                                      std::function<void(const worker::TaskPtr&)> push) {
      return self->opts_.NewScanWorker(poolCtx, std::move(queue), std::move(push), *self);
    };
    // Zero or a negative ScanWorkers selects the direction's default; a setting of 3 is taken as
    // it is.
    const std::int32_t count =
        o.ScanWorkers > 0 ? o.ScanWorkers : (m->IsDownload() ? kDownloadScanWorkers : kUploadScanWorkers);
    // The scan scheduler is handed the file scheduler to feed, so the file scheduler has to exist
    // by now.
    m->scanScheduler_ = std::make_unique<scheduler::ScanTaskScheduler>(
        m->ctx_, m->fileScheduler_, std::move(scanSource),
        m->IsDownload() ? worker::TaskKind::kDownloadScan : worker::TaskKind::kUploadScan, std::move(scanFactory),
        count, o.Base.Logger);
  }
  return m;
}

DirectionTaskManager::~DirectionTaskManager() {
  // A manager whose stores did not open has nothing running.
  if (!base_) return;
  // Returns at once when the state is 0, which is why both schedulers are stopped again below.
  // After a normal run their Stop is therefore called twice and has to accept that.
  StopProcessTask();
  // Also when never started; the scans first, as they feed the files.
  if (scanScheduler_) scanScheduler_->Stop();
  if (fileScheduler_) fileScheduler_->Stop();
  // Last, because workers may write to the stores until their schedulers have stopped.
  CloseStores();
}

void DirectionTaskManager::CloseStores() {
  if (base_) base_->CloseDB();
  if (uploadScanDao_) (void)uploadScanDao_->Close();
  if (downloadScanDao_) (void)downloadScanDao_->Close();
}

// Adding a scan lifts a pause of the whole direction, then stores the row and only then pushes the
// task. A failed insert therefore leaves nothing in the scheduler that has no row.
clienterror::Error DirectionTaskManager::CreateScanTask(const runtime::Context& ctx, const worker::TaskPtr& task) {
  const auto& logger = opts_.Base.Logger;
  const auto ownKind = IsDownload() ? worker::TaskKind::kDownloadScan : worker::TaskKind::kUploadScan;
  if (!task || task->Kind() != ownKind || !scanScheduler_) {
    logger.Warnf("InvalidTaskType", log::String("TaskID", task ? task->GetTaskID() : ""));
    return clienterror::Plain("InvalidTaskType");
  }
  if (base_->IsAllPaused()) {
    // The flag is cleared only after the scheduler has resumed. On an error the direction still
    // counts as paused and the scan is not stored.
    if (auto err = fileScheduler_->ResumeAll(ctx)) return err;
    base_->SetAllPaused(false);
    logger.Infof(IsDownload() ? "ResumeDownloadFileScheduler" : "ResumeUploadFileScheduler",
                 log::String("TaskID", task->GetTaskID()));
  }
  clienterror::Error err;
  std::string path;
  if (IsDownload()) {
    // The cast relies on the Kind check at the top: a task of the other direction has already been
    // refused.
    auto& rec = *static_cast<DownloadScanTaskItem&>(*task).Get();
    err = downloadScanDao_->InsertScanTask(ctx, rec);
    path = rec.LocalPath;
  } else {
    auto& rec = *static_cast<UploadScanTaskItem&>(*task).Get();
    err = uploadScanDao_->InsertScanTask(ctx, rec);
    path = rec.LocalPath;
  }
  if (err) {
    logger.Errorf(IsDownload() ? "CreateDownloadTransferTaskFailed" : "CreateUploadTransferTaskFailed",
                  log::String("TaskID", task->GetTaskID()), log::String("LocalPath", path), log::Error(err));
    return err;
  }
  scanScheduler_->PushTask(task);
  return nullptr;
}

clienterror::Error DirectionTaskManager::PauseScans(const runtime::Context& ctx) {
  return scanScheduler_ ? scanScheduler_->PauseAll(ctx) : clienterror::Error{};
}

void DirectionTaskManager::ResumeScans(const runtime::Context& ctx) {
  if (!scanScheduler_) return;
  auto err = scanScheduler_->ResumeAll(ctx);
  // The error ends here because the callers are scope guards, whose destructors cannot return it.
  // Only uploads log it.
  if (err && !IsDownload()) opts_.Base.Logger.Errorf("ResumeAllUploadTransferTaskFailed", log::Error(err));
}

clienterror::Error DirectionTaskManager::DeleteAllScans(const runtime::Context& ctx) {
  if (uploadScanDao_) return uploadScanDao_->DeleteAll(ctx);
  if (downloadScanDao_) return downloadScanDao_->DeleteAll(ctx);
  return nullptr;
}

clienterror::Error DirectionTaskManager::CreateTransferTask(const runtime::Context& ctx,
                                                            const model::TransferTaskPtr& task) {
  return StoreTask(ctx, task, false);
}

clienterror::Error DirectionTaskManager::ReplaceTransferTask(const runtime::Context& ctx,
                                                             const model::TransferTaskPtr& task) {
  // A null task has no id to stop, so it goes straight to StoreTask, which logs and returns
  // InvalidTaskType.
  if (!task) return StoreTask(ctx, task, true);
  const std::string id = task->GetTaskID();
  // The old row's transfer ends first; what it still writes names its own
  // CreateTime, so nothing of it lands on the new row.
  if (auto err = StopTransfer(ctx, id)) {
    opts_.Base.Logger.Errorf("ReplaceTransferTaskFailed", log::String("TaskID", id), log::Error(err));
    return err;
  }
  // The old row has to be read before StoreTask replaces it, since the path of the temporary file
  // is taken from that row. When the row cannot be read, the removal is skipped and the
  // replacement goes on.
  if (IsDownload())
    if (auto row = base_->TaskDao().GetTransferTask(ctx, id)) RemoveTempFile(**row);
  opts_.Base.Logger.Infof("ReplaceTransferTask", log::String("TaskID", id));
  return StoreTask(ctx, task, true);
}

// Shared by create and replace, which differ only in the store call. As with scans, a new task
// ends a pause of the whole direction, and the row is stored before the scheduler hears of the
// task.
clienterror::Error DirectionTaskManager::StoreTask(const runtime::Context& ctx, const model::TransferTaskPtr& task,
                                                   bool replace) {
  const auto& logger = opts_.Base.Logger;
  if (!task) {
    logger.Warnf("InvalidTaskType");
    return clienterror::Plain("InvalidTaskType");
  }
  if (base_->IsAllPaused()) {
    if (auto err = fileScheduler_->ResumeAll(ctx)) return err;
    base_->SetAllPaused(false);
    logger.Infof(IsDownload() ? "ResumeDownloadFileScheduler" : "ResumeUploadFileScheduler",
                 log::String("TaskID", task->TaskID));
  }
  if (IsDownload()) {
    if (opts_.DownloadPolicy) opts_.DownloadPolicy->InitTransferTask(ctx, *task);
  } else if (opts_.UploadPolicy) {
    opts_.UploadPolicy->InitTransferTask(ctx, *task);
  }
  // Set after the policy has run, so the stored action is this manager's whatever the policy or
  // the caller put there.
  task->Action = opts_.Action;
  auto& store = base_->TaskDao();
  if (auto err = replace ? store.ReplaceTransferTask(ctx, *task) : store.InsertTransferTask(ctx, *task)) {
    logger.Errorf(IsDownload() ? "CreatDownloadTransferTaskFailed" : "CreateUploadTransferTaskFailed",
                  log::String("TaskID", task->TaskID), log::Error(err));
    return err;
  }
  // The scheduler gets a snapshot, so the caller may go on using its record without sharing it
  // with a worker.
  fileScheduler_->PushTask(std::make_shared<worker::TransferTaskItem>(SnapshotTask(*task)));
  return nullptr;
}

clienterror::Error DirectionTaskManager::PauseTransferTask(const runtime::Context& ctx, const std::string& taskId) {
  const auto& logger = opts_.Base.Logger;
  // The running record is marked before its worker is stopped further down, so a transfer that
  // ends because of the stop already reads Paused as 1.
  base_->WithProcessing(taskId, [](model::TransferTask& t) { t.Paused = 1; });
  auto row = base_->TaskDao().GetTransferTask(ctx, taskId);
  if (!row) {
    logger.Errorf("PauseTransferTaskTaskFailed", log::String("TaskID", taskId), log::Error(row.error()));
    return row.error();
  }
  if (auto err = base_->TaskDao().PauseTask(ctx, **row)) {
    logger.Errorf(IsDownload() ? "PauseDownloadTransferTask" : "PauseUploadTransferTaskFailed",
                  log::String("TaskID", taskId), log::Error(err));
    return err;
  }
  // The row is paused by now, so a scheduler that lists the store after the stop finds the task
  // paused and not ready to run.
  if (auto err = fileScheduler_->StopTask(ctx, taskId)) {
    logger.Errorf(IsDownload() ? "StopDownloadTask" : "PauseUploadTransferTaskFailed", log::String("TaskID", taskId),
                  log::Error(err));
    return err;
  }
  return nullptr;
}

clienterror::Error DirectionTaskManager::ResumeTransferTask(const runtime::Context& ctx, const std::string& taskId) {
  const auto& logger = opts_.Base.Logger;
  // The running record is ending (its worker was stopped): only what is
  // shown waits again.
  base_->WithShown(taskId, [](model::TransferTask& t) {
    // Paused above 0 tells that the task was paused until now, so this test comes before the call
    // below that resets it to 0. A task that was not paused keeps its shown state.
    if (t.Paused > 0) t.State = model::TaskState::kWaiting;
  });
  base_->WithProcessing(taskId, [](model::TransferTask& t) { t.Paused = 0; });
  auto row = base_->TaskDao().GetTransferTask(ctx, taskId);
  if (!row) {
    logger.Errorf("GetTransferTaskFailed", log::String("TaskID", taskId), log::Error(row.error()));
    return row.error();
  }
  if (auto err = base_->TaskDao().ResumeTask(ctx, **row)) {
    logger.Errorf("ResumeTaskFailed", log::String("TaskID", taskId), log::Error(err));
    return err;
  }
  // One task cannot run while the whole file scheduler is paused, so resuming it lifts the general
  // pause too. In the store, this method itself resumes only the row of taskId.
  if (base_->IsAllPaused()) {
    if (auto err = fileScheduler_->ResumeAll(ctx)) return err;
    base_->SetAllPaused(false);
  }
  if (auto err = fileScheduler_->ResumeTask(ctx, taskId)) {
    logger.Errorf("ResumeTaskFailed", log::String("TaskID", taskId), log::Error(err));
    return err;
  }
  return nullptr;
}

void DirectionTaskManager::RemoveTempFile(model::TransferTask& task) const {
  if (!IsDownload() || task.LocalPath.empty()) return;
  std::error_code ec;
  // The error_code overload reports instead of throwing, so a file that cannot be removed does not
  // interrupt a cancel or a replacement.
  std::filesystem::remove(task.GetDownloadTempPath(), ec);  // gone already is fine
}

clienterror::Error DirectionTaskManager::StopTransfer(const runtime::Context& ctx, const std::string& taskId) {
  // A download removes its temporary file as it finishes when it reads
  // Canceled; an upload keeps its State to itself.
  const auto cancel = [](model::TransferTask& t) { t.State = model::TaskState::kCanceled; };
  if (IsDownload()) {
    base_->WithProcessing(taskId, cancel);
  } else {
    base_->WithShown(taskId, cancel);
  }
  // When the stop fails, the task stays in the registry, although its record already reads
  // Canceled.
  if (auto err = fileScheduler_->StopTask(ctx, taskId)) return err;
  base_->RemoveProcessing(taskId);
  return {};
}

clienterror::Error DirectionTaskManager::CancelTransferTask(const runtime::Context& ctx, const std::string& taskId) {
  const auto& logger = opts_.Base.Logger;
  auto stopErr = StopTransfer(ctx, taskId);
  if (!IsDownload()) logger.Infof("CancelTransferTask", log::String("TaskID", taskId));
  if (stopErr) {
    logger.Errorf(IsDownload() ? "CancelDownloadTransferTaskFailed" : "CancelTransferTaskFailed",
                  log::String("TaskID", taskId), log::Error(stopErr));
    return stopErr;
  }
  auto row = base_->TaskDao().GetTransferTask(ctx, taskId);
  // A row that is already gone counts as canceled, so a second cancel of the same task succeeds.
  // Other read errors are returned.
  if (!row) return row.error().Is(dao::ErrorTaskNotFound) ? clienterror::Error{} : row.error();
  // The file goes before the row, because the row holds the path: if the delete then fails, the
  // row is still there and the cancel can be repeated.
  RemoveTempFile(**row);
  return base_->TaskDao().DeleteTransferTask(ctx, **row);
}

clienterror::Error DirectionTaskManager::PauseAllTransferTask(const runtime::Context& ctx) {
  const auto& logger = opts_.Base.Logger;
  if (!IsDownload() && base_->IsAllPaused()) return nullptr;
  for (const auto& t : base_->GetProcessingTaskList()) {
    base_->WithProcessing(t->TaskID, [](model::TransferTask& r) { r.Paused = 1; });
  }
  // A download raises the flag before the steps that can fail and keeps it if one does. An upload
  // raises it only at the end, so after a failure the early return above does not swallow the next
  // attempt.
  if (IsDownload()) base_->SetAllPaused(true);
  if (auto err = PauseScans(ctx)) return err;
  // Folder scans go on expanding while the file tasks stay paused.
  struct ResumeScansOnExit {
    // The guard resumes the scans on each way out below it, errors included. It is declared after
    // PauseScans, so a failed pause returns without a resume.
    DirectionTaskManager& m;
    const runtime::Context& ctx;
    ~ResumeScansOnExit() { m.ResumeScans(ctx); }
  } resumeScans{*this, ctx};
  if (auto err = fileScheduler_->PauseAll(ctx)) return err;
  auto err =
      IsDownload() ? base_->TaskDao().PauseAll(ctx, model::TransferAction::kDownload) : base_->TaskDao().PauseAll(ctx);
  if (err) {
    logger.Errorf(IsDownload() ? "PauseAllTransferTaskFailed" : "PauseAllUploadTransferTaskFailed", log::Error(err));
    return err;
  }
  base_->SetAllPaused(true);
  return nullptr;
}

clienterror::Error DirectionTaskManager::ResumeAllTransferTask(const runtime::Context& ctx) {
  const auto& logger = opts_.Base.Logger;
  const char* failed = IsDownload() ? "ResumeAllTransferTaskFailed" : "ResumeAllUploadTransferTaskFailed";
  // Cleared first, and it stays cleared when a later step fails. The rows are resumed before the
  // scheduler, so that its next listing finds them no longer paused.
  base_->SetAllPaused(false);
  auto err = IsDownload() ? base_->TaskDao().ResumeAll(ctx, model::TransferAction::kDownload)
                          : base_->TaskDao().ResumeAll(ctx);
  if (err) {
    logger.Errorf(failed, log::Error(err));
    return err;
  }
  const bool download = IsDownload();
  for (const auto& t : base_->GetProcessingTaskList()) {
    if (download) {
      base_->WithShown(t->TaskID, [](model::TransferTask& r) {
        if (r.Paused > 0) r.State = model::TaskState::kWaiting;
      });
    }
    base_->WithProcessing(t->TaskID, [](model::TransferTask& r) { r.Paused = 0; });
  }
  if (auto e = fileScheduler_->ResumeAll(ctx)) {
    logger.Errorf(failed, log::Error(e));
    return e;
  }
  // PauseAllTransferTask already resumes the scans as it returns, but an error there is at most
  // logged. An upload asks once more here and passes the error on.
  if (!IsDownload() && scanScheduler_) {
    if (auto e = scanScheduler_->ResumeAll(ctx)) {
      logger.Errorf(failed, log::Error(e));
      return e;
    }
  }
  return nullptr;
}

clienterror::Error DirectionTaskManager::CancelAllTransferTask(const runtime::Context& ctx) {
  const auto& logger = opts_.Base.Logger;
  base_->SetAllPaused(true);
  // The guards of this method unwind in reverse order: the file scheduler resumes first, then the
  // scans, and the pause flag is cleared last. This also happens after an error, so a failed
  // cancel does not leave the direction paused.
  struct ClearFlag {
    BaseTaskManager& b;
    ~ClearFlag() { b.SetAllPaused(false); }
  } clear{*base_};
  // Kept in a list because the registry is emptied next, while the temporary files of these tasks
  // are removed only at the end.
  std::vector<model::TransferTaskPtr> running = base_->GetProcessingTaskList();
  for (const auto& t : running) base_->RemoveProcessing(t->TaskID);
  // Scans are paused and their rows deleted before the file tasks are touched, since a scan that
  // went on expanding could add file rows after DeleteAll.
  if (auto err = PauseScans(ctx)) {
    logger.Errorf(IsDownload() ? "PauseAllDownloadTransferTaskFailed" : "PauseAllUploadTransferTaskFailed",
                  log::Error(err));
    return err;
  }
  struct ResumeScansOnExit {
    DirectionTaskManager& m;
    const runtime::Context& ctx;
    ~ResumeScansOnExit() { m.ResumeScans(ctx); }
  } resumeScans{*this, ctx};
  if (auto err = DeleteAllScans(ctx)) {
    logger.Errorf(IsDownload() ? "DeleteAllDownloadTransferTaskFailed" : "DeleteAllUploadTransferTaskFailed",
                  log::Error(err));
    return err;
  }
  if (auto err = fileScheduler_->PauseAll(ctx)) {
    logger.Errorf(IsDownload() ? "PauseAllDownloadTransferTaskFailed" : "PauseAllUploadTransferTaskFailed",
                  log::Error(err));
    return err;
  }
  struct ResumeFiles {
    scheduler::TaskScheduler& s;
    const runtime::Context& ctx;
    ~ResumeFiles() { (void)s.ResumeAll(ctx); }
  } resume{*fileScheduler_, ctx};
  // Waiting and paused downloads may hold partial data too: their
  // temporary files go with their rows, as a single cancel's does.
  std::vector<model::TransferTaskPtr> stored;
  // The rows must be listed before DeleteAll, as their paths are lost with them. A failed listing
  // does not stop the cancel; only the files of tasks that were not running are then left alone.
  if (IsDownload()) {
    if (auto rows = base_->TaskDao().ListTransferTask(ctx, dao::ListTaskOption{})) stored = std::move(*rows);
  }
  if (auto err = base_->TaskDao().DeleteAll(ctx)) {
    logger.Errorf(IsDownload() ? "DeleteAllDownloadTransferTaskFailed" : "DeleteAllUploadTransferTaskFailed",
                  log::Error(err));
    return err;
  }
  // Reached only when the rows are deleted, so after a failed DeleteAll the partial files stay
  // with their rows. A task may be in both lists; removing its file a second time does no harm.
  for (const auto& t : running) RemoveTempFile(*t);
  for (const auto& t : stored) RemoveTempFile(*t);
  return nullptr;
}

clienterror::Error DirectionTaskManager::ResolveFailedTask(const runtime::Context& ctx, const std::string& taskId) {
  const auto& logger = opts_.Base.Logger;
  auto row = base_->TaskDao().GetTransferTask(ctx, taskId);
  if (!row) {
    logger.Errorf("ResolveFailedTaskFailed", log::String("TaskID", taskId), log::Error(row.error()));
    return row.error();
  }
  // The row is reset before the scheduler is told to resume it. The result of that resume is
  // dropped, because the stored row is already resolved.
  if (auto err = base_->TaskDao().ResolveFailedTask(ctx, **row)) {
    logger.Errorf("ResolveFailedTaskFailed", log::String("TaskID", taskId), log::Error(err));
    return err;
  }
  (void)fileScheduler_->ResumeTask(ctx, taskId);
  return nullptr;
}

clienterror::Error DirectionTaskManager::ResolveAllFailedTask(const runtime::Context& ctx) {
  const auto& logger = opts_.Base.Logger;
  // The store comes first here as well, but a scheduler error is returned to the caller even
  // though the rows are already resolved.
  if (auto err = base_->TaskDao().ResolveAllFailedTask(ctx)) {
    logger.Errorf("ResolveAllFailedTaskFailed", log::Error(err));
    return err;
  }
  if (auto err = fileScheduler_->ResumeTask(ctx, "")) {
    logger.Errorf("ResolveAllTransferTaskFailed", log::Error(err));
    return err;
  }
  return nullptr;
}

void DirectionTaskManager::ProcessFailedTask(model::TransferTask& task) {
  if (!task.Error) return;
  // A download that has failed for good would leave its partial file beside
  // the target for as long as the row stays; a retry keeps it to resume, and
  // a later resolve fetches every part again when the file is gone. It goes
  // before the row says failed, so a failed row never has one beside it.
  StoreFailureSink sink(base_->TaskDao(), fileScheduler_.get(), [this, &task] { RemoveTempFile(task); });
  // The dispatch takes shared records; this one belongs to its transfer
  // and outlives the call, so it is lent without ownership.
  model::TransferTaskPtr lent(model::TransferTaskPtr{}, &task);
  // The verdict comes back through the sink, as a row update or a wake of the file scheduler.
  // Nothing may keep the lent pointer after this call, which is why the sink pushes a snapshot and
  // not the record.
  failure::ProcessFailedTask(opts_.Base.Ctx, lent, opts_.Action, sink, opts_.Base.Clock->Now());
}

void DirectionTaskManager::StartProcessTask() {
  // State 1 means started and 0 stopped, so a repeated start does nothing.
  if (base_->State() == 1) return;
  // The progress loop runs before the schedulers, so the first events of their workers already
  // find it started.
  base_->Progress().Start();
  if (scanScheduler_) scanScheduler_->Start();
  fileScheduler_->Start();
  base_->SetState(1);
}

void DirectionTaskManager::StopProcessTask() {
  if (base_->State() == 0) return;
  // Stops in the direction the work flows: scans first, so that they feed no more files, then the
  // files, and the progress loop last, so that transfers which end during the stop can still
  // publish.
  if (scanScheduler_) scanScheduler_->Stop();
  fileScheduler_->Stop();
  base_->Progress().Stop();
  if (IsDownload()) base_->ClearProcessing();
  // The stores stay open: a stopped manager is still read (why its tasks
  // failed) until it goes, and the destructor closes them.
  base_->SetState(0);
}

void DirectionTaskManager::SetTransferRoutineCount(std::int32_t n) { fileScheduler_->SetRoutineCount(n); }

}  // namespace sylvane::datatransfer::taskmanager
