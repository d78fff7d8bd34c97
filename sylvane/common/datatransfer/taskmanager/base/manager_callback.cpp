/*
 * Turns the events of a transfer into changes of the row, the registry, the counters and the
 * reports before listeners hear of them. The begin and end events settle the manager's own state,
 * publish the task, then call the registered callbacks and last the task's own record, so a
 * listener that asks the manager finds the event already counted. Failed row updates and part
 * inserts are logged and do not stop the later steps. The OnBefore calls differ: they change
 * nothing here and can refuse the step.
 */
#include "sylvane/common/datatransfer/taskmanager/base/manager_callback.h"

#include <chrono>
#include <string>
#include <utility>

#include "sylvane/common/datatransfer/dao/options.h"
#include "sylvane/common/datatransfer/taskmanager/base/base_task_manager.h"

namespace sylvane::datatransfer::taskmanager {

// processFailed may be empty; OnTaskCanceled then leaves State as the transfer set it.
ManagerTransferCallback::ManagerTransferCallback(BaseTaskManager& tm, FailureProcessor processFailed)
    : tm_(tm), processFailed_(std::move(processFailed)) {}

bool ManagerTransferCallback::Upload() const { return tm_.Action() == model::TransferAction::kUpload; }

void ManagerTransferCallback::OnTaskBegin(model::TransferTask& task) {
  const auto& logger = tm_.Options().Logger;
  logger.Infof(Upload() ? "OnUploadBegin" : "OnDownloadBegin", log::String("TaskID", task.TaskID));
  // State and StartTime come before AddProcessing, which copies the task for other threads; set
  // later, listings would show the old values until a refresh.
  task.State = model::TaskState::kProcessing;
  task.StartTime = tm_.Options().Clock->Now();
  tm_.AddProcessing(task);
  tm_.Publish(task);
  // RegisteredCallbacks returns a copy of the list, so a callback may unregister itself here
  // without breaking the loop.
  for (const auto& cb : tm_.RegisteredCallbacks()) cb->OnTaskBegin(task);
  if (task.Callback && task.Callback->OnTaskBegin) task.Callback->OnTaskBegin(task);
}

void ManagerTransferCallback::OnFileCreated(model::TransferTask& task) {
  const auto& logger = tm_.Options().Logger;
  if (Upload()) {
    logger.Infof("OnUploadCreated", log::String("Task", task.TaskID), log::String("FileID", task.CloudFileID),
                 log::String("ActionID", task.ActionID));
  } else {
    logger.Infof("OnFileCreated", log::String("TaskID", task.TaskID));
  }
  dao::UpdateTaskOption upd;
  // A task made again can have the same id, so the row must also carry this record's create_time;
  // otherwise a late event would write its ids into the new row.
  upd.SetActionID(task.ActionID).SetFileID(task.CloudFileID).AddCondition("create_time", task.CreateTime);
  // A hash not yet known is left out, so that it does not overwrite a stored one.
  if (Upload() && !task.LocalSha1.empty()) upd.SetLocalSha1(task.LocalSha1);
  auto err = tm_.TaskDao().UpdateTask(tm_.Options().Ctx, task.TaskID, upd);
  // No row of this incarnation is no failure: the task was made again.
  if (err && !err.Is(dao::ErrorTaskNotFound)) {
    if (Upload()) {
      logger.Warnf("UploadOnFileCreated", log::String("Task", task.TaskID), log::Error(err));
    } else {
      logger.Warnf("DownloadOnFileCreated", log::String("TaskID", task.TaskID), log::Error(err));
    }
  }
  // The cloud ids and the final size are known now.
  tm_.RefreshProcessing(task);
  for (const auto& cb : tm_.RegisteredCallbacks()) cb->OnFileCreated(task);
  if (task.Callback && task.Callback->OnFileCreated) task.Callback->OnFileCreated(task);
}

void ManagerTransferCallback::OnPartCompleted(const runtime::Context& ctx, model::TransferTask& task,
                                              model::TransferPart& part) {
  // A part whose row cannot be stored is still announced to the callbacks below.
  if (auto err = tm_.PartDao().InsertPart(ctx, part)) {
    if (Upload()) {
      tm_.Options().Logger.Warnf("UploadOnPartCompleted", log::Error(err), log::Int64("Part", part.PartNumber));
    } else {
      tm_.Options().Logger.Warnf("DownloadOnPartCompleted", log::String("TaskID", task.TaskID), log::Error(err));
    }
  }
  for (const auto& cb : tm_.RegisteredCallbacks()) cb->OnPartCompleted(ctx, task, part);
  if (task.Callback && task.Callback->OnPartCompleted) task.Callback->OnPartCompleted(task, part);
}

void ManagerTransferCallback::OnTaskComplete(model::TransferTask& task) {
  // Out of the running list before the task changes: readers copy listed
  // tasks under the manager's lock, as the cancel path already does.
  tm_.RemoveProcessing(task.TaskID);
  task.EndTime = tm_.Options().Clock->Now();
  // Whole milliseconds, cut and not rounded: 1.9996 s is logged as 1999.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(task.EndTime - task.StartTime).count();
  const auto& logger = tm_.Options().Logger;
  if (Upload()) {
    logger.Infof("OnFileComplete", log::String("TaskID", task.TaskID), log::String("FileID", task.CloudFileID),
                 log::String("Action", std::string(model::TransferActionName(task.Action))),
                 log::Int64("Size", task.Size), log::Int64("DurationMilliseconds", ms));
  } else {
    logger.Infof("OnFileComplete", log::String("TaskID", task.TaskID),
                 log::String("Action", std::string(model::TransferActionName(task.Action))),
                 log::Int64("Size", task.Size), log::Int64("DurationMilliseconds", ms));
  }
  task.State = model::TaskState::kCompleted;
  // Off the counters before anyone hears of it: the row itself goes only
  // once the transfer has returned.
  tm_.TaskDao().MarkFinished(task);
  tm_.AddCompleted(task.Size);
  // State must be kCompleted by now: Publish ignores a task that is still kProcessing, and no
  // report would show its end.
  tm_.Publish(task);
  for (const auto& cb : tm_.RegisteredCallbacks()) cb->OnTaskComplete(task);
  if (task.Callback && task.Callback->OnFileComplete) task.Callback->OnFileComplete(task);
}

void ManagerTransferCallback::OnTaskCanceled(model::TransferTask& task) {
  const auto& logger = tm_.Options().Logger;
  const std::string action(model::TransferActionName(task.Action));
  if (task.Error) {
    logger.Warnf("OnTaskCanceled", log::Error(task.Error), log::String("TaskID", task.TaskID),
                 log::String("Action", action), log::Int64("RetriedCount", task.RetriedCount),
                 log::Int64("Size", task.Size));
  } else {
    logger.Warnf("OnTaskCanceled", log::String("TaskID", task.TaskID), log::String("Action", action),
                 log::Int64("RetriedCount", task.RetriedCount), log::Int64("Size", task.Size));
  }
  tm_.RemoveProcessing(task.TaskID);
  // Runs after the removal, since it writes State, and before Publish and the callbacks, which go
  // by the state it chose: kRetry wakes the progress loop, kFail and kCanceled are kept for a
  // report.
  if (processFailed_) processFailed_(task);
  tm_.Publish(task);
  for (const auto& cb : tm_.RegisteredCallbacks()) cb->OnTaskCanceled(task);
  if (task.Callback && task.Callback->OnTaskCanceled) task.Callback->OnTaskCanceled(task);
}

// An empty error lets the rename go ahead. After a refusal the remaining callbacks are not asked:
// if the second of three refuses, the third does not hear of it. The task's own record has no say.
clienterror::Error ManagerTransferCallback::OnBeforeRename(model::TransferTask& task) {
  for (const auto& cb : tm_.RegisteredCallbacks())
    if (auto err = cb->OnBeforeRename(task)) return err;
  return {};
}

clienterror::Error ManagerTransferCallback::OnBeforeMakeFolder(model::TransferTask& task) {
  for (const auto& cb : tm_.RegisteredCallbacks())
    if (auto err = cb->OnBeforeMakeFolder(task)) return err;
  return {};
}

// Passed on to the registered callbacks alone; no row, counter or report changes here.
void ManagerTransferCallback::OnWorkingFileMissing(model::TransferTask& task) {
  for (const auto& cb : tm_.RegisteredCallbacks()) cb->OnWorkingFileMissing(task);
}

}  // namespace sylvane::datatransfer::taskmanager
