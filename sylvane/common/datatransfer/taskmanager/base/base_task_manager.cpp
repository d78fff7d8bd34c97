#include "sylvane/common/datatransfer/taskmanager/base/base_task_manager.h"

#include <utility>

#include "sylvane/common/datatransfer/dao/transfer_db.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::datatransfer::taskmanager {

BaseTaskManager::BaseTaskManager(BaseOptions opts, model::TransferAction action)
    : opts_(std::move(opts)), action_(action) {}

clienterror::Result<std::unique_ptr<BaseTaskManager>> BaseTaskManager::New(const std::string& dir, BaseOptions opts,
                                                                           model::TransferAction action) {
  std::unique_ptr<BaseTaskManager> tm(new BaseTaskManager(std::move(opts), action));
  auto& o = tm->opts_;
  auto taskDao = dao::OpenRenewingDamaged(
      dir, "task", o.Logger, [&] { return dao::FileTransferTaskDao::New(dir, o.Logger, o.UseMemoryDao, o.Clock); });
  if (!taskDao) return std::unexpected(taskDao.error());
  tm->taskDao_ = std::move(*taskDao);
  tm->partDao_ = std::make_unique<dao::PartDao>(tm->taskDao_->Db(), o.Logger);
  if (o.HistoryEnable) {
    auto hist = dao::OpenRenewingDamaged(dir, "history", o.Logger,
                                         [&] { return dao::HistoryDao::New(dir, o.Logger, o.UseMemoryDao); });
    if (!hist) return std::unexpected(hist.error());
    tm->historyDao_ = std::move(*hist);
  }
  auto* self = tm.get();
  tm->progress_ =
      std::make_unique<TaskProgressLoop>([self] { return self->GetProcessingTaskList(); }, o.Clock, o.Logger);
  // Fills the store's counters once, so the first request is cheap.
  (void)tm->GetStatistics();
  return tm;
}

BaseTaskManager::~BaseTaskManager() { CloseDB(); }

clienterror::Result<std::vector<model::TransferTaskPtr>> BaseTaskManager::ListTask(const runtime::Context& ctx,
                                                                                   const dao::ListTaskOption& opt) {
  auto list = taskDao_->ListTransferTask(ctx, opt);
  if (!list) return list;
  if (allPaused_.load()) {
    for (auto& t : *list) t->Paused = 1;
  }
  return list;
}

std::vector<model::TransferTaskPtr> BaseTaskManager::GetProcessingTaskList() const {
  std::vector<model::TransferTaskPtr> out;
  std::lock_guard lk(mu_);
  out.reserve(processing_.size());
  for (const auto& [id, r] : processing_) {
    auto copy = SnapshotTask(*r.shown);
    copy->TransferredSize.store(r.live->TransferredSize.load());
    out.push_back(std::move(copy));
  }
  return out;
}

statistics::Statistics BaseTaskManager::GetStatistics() {
  statistics::Statistics s;
  // A store that cannot count reads as empty beside what runs now; the
  // completed bytes are kept, since an error is no proof the store is empty.
  auto st = taskDao_->GetStatistics(opts_.Ctx);
  if (st) {
    if (st->TaskCount == 0) completedFileSize_.store(0);
    // A finished task whose row is still being deleted is no work left.
    s.TaskCount = st->TaskCount - st->FinishedTaskCount;
    s.FailedTaskCount = st->FailedTaskCount;
  }
  const std::int64_t completed = completedFileSize_.load();
  s.CompletedFileSize = completed;
  s.TransferredSize = completed;
  s.TotalSize = completed + (st ? st->TotalSize : 0);
  std::lock_guard lk(mu_);
  for (const auto& [id, r] : processing_) {
    if (r.shown->State != model::TaskState::kProcessing) continue;
    s.TransferredSize += r.live->TransferredSize.load() + r.shown->LastCompletedSize;
  }
  return s;
}

std::int64_t BaseTaskManager::GetHistoryCount() { return historyDao_ ? historyDao_->HistoryCount() : 0; }

TransferredSizes BaseTaskManager::GetTransferredSize() {
  TransferredSizes out;
  if (historyDao_) {
    // An unreadable total counts as nothing recorded.
    auto st = historyDao_->GetStatistics();
    if (st) out.History = st->TotalSize;
  }
  out.FromStart = finishSizeFromStart_.load();
  std::lock_guard lk(mu_);
  for (const auto& [id, r] : processing_) out.Running += r.live->TransferredSize.load();
  return out;
}

bool BaseTaskManager::NeedRetryTask(const model::TransferTask& task) {
  namespace ve = ::sylvane::vesk::veskerror;
  const clienterror::Error& err = task.Error;
  if (!err) return true;
  // The value itself: the code node, or a client error made from the code.
  const clienterror::Error* code = &err;
  if (const auto* c = err.Client()) code = &c->Code();
  for (const clienterror::Error* final :
       {&static_cast<const clienterror::Error&>(ve::ErrFileSizeExceedUploadLimit),
        &static_cast<const clienterror::Error&>(ve::ErrForbidden),
        &static_cast<const clienterror::Error&>(ve::ErrForbiddenNoPermission),
        &static_cast<const clienterror::Error&>(ve::ErrForbiddenNoPermissionFile),
        &static_cast<const clienterror::Error&>(ve::ErrForbiddenNoPermissionEditFile),
        &static_cast<const clienterror::Error&>(ve::ErrForbiddenNoPermissionCreateFile),
        &static_cast<const clienterror::Error&>(ve::ErrForbiddenFileInTheRecycleBin),
        &static_cast<const clienterror::Error&>(ve::ErrForbiddenFileInTrashedFolder),
        &static_cast<const clienterror::Error&>(ve::ErrNotFound)}) {
    if (*code == *final) return false;
  }
  return true;
}

void BaseTaskManager::RegisterTransferCallback(std::shared_ptr<callback::TransferCallback> cb) {
  if (!cb) return;
  std::lock_guard lk(mu_);
  callbacks_[cb.get()] = std::move(cb);
}

void BaseTaskManager::UnregisterTransferCallback(const callback::TransferCallback* cb) {
  std::lock_guard lk(mu_);
  callbacks_.erase(cb);
}

std::vector<std::shared_ptr<callback::TransferCallback>> BaseTaskManager::RegisteredCallbacks() const {
  std::vector<std::shared_ptr<callback::TransferCallback>> out;
  std::lock_guard lk(mu_);
  out.reserve(callbacks_.size());
  for (const auto& [k, cb] : callbacks_) out.push_back(cb);
  return out;
}

void BaseTaskManager::AddProcessing(model::TransferTask& task) {
  auto shown = SnapshotTask(task);
  std::lock_guard lk(mu_);
  processing_[task.TaskID] = Running{&task, std::move(shown)};
}

void BaseTaskManager::RefreshProcessing(const model::TransferTask& task) {
  std::lock_guard lk(mu_);
  auto it = processing_.find(task.TaskID);
  // Paused and State, which the control calls write under this lock, are
  // read here under it too.
  if (it != processing_.end() && it->second.live == &task) it->second.shown = SnapshotTask(task);
}

void BaseTaskManager::RemoveProcessing(const std::string& taskId) {
  std::lock_guard lk(mu_);
  processing_.erase(taskId);
}

void BaseTaskManager::ClearProcessing() {
  std::lock_guard lk(mu_);
  processing_.clear();
}

bool BaseTaskManager::WithProcessing(const std::string& taskId,
                                     const std::function<void(model::TransferTask&)>& fn) const {
  std::lock_guard lk(mu_);
  auto it = processing_.find(taskId);
  if (it == processing_.end()) return false;
  {
    // The transfer reads these fields after it began under the task's own
    // lock (a download looks at its State as it finishes).
    std::lock_guard task(it->second.live->ProcessingMu);
    fn(*it->second.live);
  }
  fn(*it->second.shown);
  return true;
}

bool BaseTaskManager::WithShown(const std::string& taskId, const std::function<void(model::TransferTask&)>& fn) const {
  std::lock_guard lk(mu_);
  auto it = processing_.find(taskId);
  if (it == processing_.end()) return false;
  fn(*it->second.shown);
  return true;
}

void BaseTaskManager::AddCompleted(std::int64_t size) {
  completedFileSize_.fetch_add(size);
  finishSizeFromStart_.fetch_add(size);
}

void BaseTaskManager::CloseDB() {
  if (closed_.exchange(true)) return;
  if (progress_) progress_->Stop();
  if (taskDao_) {
    if (auto err = taskDao_->Close()) opts_.Logger.Warnf("CloseTaskDBFailed", log::Error(err));
  }
  if (historyDao_) {
    if (auto err = historyDao_->Close()) opts_.Logger.Warnf("CloseHistoryDBFailed", log::Error(err));
  }
}

}  // namespace sylvane::datatransfer::taskmanager
