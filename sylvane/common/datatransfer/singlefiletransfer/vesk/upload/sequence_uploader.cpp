#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/sequence_uploader.h"

#include "sylvane/common/log/field.h"

namespace sylvane::datatransfer::upload {

namespace {

using clienterror::Error;
using model::TransferTask;

bool Consecutive(const std::vector<model::TransferPartPtr>& list) {
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i]->PartNumber != list[i - 1]->PartNumber + 1) return false;
  }
  return true;
}

// Sends the to-do parts in list order, refreshing URLs (from the part that
// needs one, 100 at a time) just before they are used.
Error SendPartsInOrder(const runtime::Context& ctx, TransferTask& task, const BaseFileUploader& base,
                       parttransfer::FilePartUploader& uploader, model::ReaderAt& source) {
  for (std::size_t i = 0; i < task.ToDoPartList.size(); ++i) {
    if (ctx.IsDone()) return ErrUploadStop;
    const model::TransferPartPtr& part = task.ToDoPartList[i];
    if (base.IsUrlExpired(ctx, *part)) {
      const std::span<const model::TransferPartPtr> rest(task.ToDoPartList.data() + i, task.ToDoPartList.size() - i);
      if (auto err = base.UpdateUploadUrl(ctx, task, rest)) return err;
    }
    part->ActionID = task.ActionID;
    if (auto err = uploader.Upload(ctx, source, *part, PartProgress{&base, &task, part},
                                   parttransfer::PartOptions{task.EnableTrace})) {
      return err;
    }
    task.CompletedPartList.push_back(part);
  }
  return {};
}

// The steps from hashing to completion, shared by both uploaders.
Error HashCreateSend(const runtime::Context& ctx, TransferTask& task, const BaseFileUploader& base,
                     parttransfer::FilePartUploader& uploader, model::ReaderAt& source, bool stop_before_complete) {
  if (auto err = base.GetSha1(ctx, task, source)) return err;
  if (auto err = base.GetRapidProofCode(ctx, task, source)) return err;
  task.State = model::TaskState::kProcessing;
  if (ctx.IsDone()) return ErrUploadStop;
  if (auto err = base.CreateFile(ctx, task)) return err;
  if (task.RapidUpload || (task.CheckNameMode == "refuse" && task.ExistedInCloud)) {
    base.Callback().OnTaskComplete(task);
    return {};
  }
  if (auto err = SendPartsInOrder(ctx, task, base, uploader, source)) return err;
  if (stop_before_complete && ctx.IsDone()) return ErrUploadStop;
  return base.CompleteFile(ctx, task);
}

void LogUploadFailed(const BaseFileUploader& base, const TransferTask& task, const Error& err, bool with_retry) {
  if (with_retry) {
    base.Logger().Errorf("UploadFileFailed", log::Int64("Size", task.Size), log::Error(err),
                         log::String("TaskID", task.TaskID), log::String("FileID", task.CloudFileID),
                         log::String("LocalPath", task.LocalPath), log::Int64("Retry", task.RetriedCount));
  } else {
    base.Logger().Errorf("UploadFileFailed", log::Int64("Size", task.Size), log::Error(err),
                         log::String("TaskID", task.TaskID), log::String("FileID", task.CloudFileID),
                         log::String("LocalPath", task.LocalPath));
  }
}

}  // namespace

Error PartSequentialCheck(const TransferTask& task) {
  const log::Logger logger = log::GetDefaultLogger();
  const Error bad = clienterror::New(ErrPartListNotSequential, "part numbers are not consecutive");
  if (!Consecutive(task.ToDoPartList)) {
    logger.Errorf("TodoPartListNotSequential", log::String("TaskID", task.TaskID),
                  log::String("LocalPath", task.LocalPath), log::String("LocalSha1", task.LocalSha1),
                  log::String("FileID", task.CloudFileID), log::Error(bad));
    return bad;
  }
  if (!Consecutive(task.CompletedPartList)) {
    logger.Errorf("CompletePartListNotSequential", log::String("TaskID", task.TaskID),
                  log::String("LocalPath", task.LocalPath), log::String("LocalSha1", task.LocalSha1),
                  log::String("FileID", task.CloudFileID), log::Error(bad));
    return bad;
  }
  if (!task.ToDoPartList.empty() && !task.CompletedPartList.empty() &&
      task.ToDoPartList.front()->PartNumber != task.CompletedPartList.back()->PartNumber + 1) {
    logger.Warnf("TodoPartListNotSequential", log::String("TaskID", task.TaskID),
                 log::String("LocalPath", task.LocalPath), log::String("LocalSha1", task.LocalSha1),
                 log::String("FileID", task.CloudFileID));
  }
  return {};
}

Error FileSequenceUploader::Upload(const runtime::Context& parent, TransferTask& task) {
  const ScopedSpan span(parent, "FileSequenceUploader.Upload",
                        {{"TaskID", task.TaskID}, {"ParentTaskID", task.ParentTaskID}});
  const runtime::Context& ctx = span.ctx();
  Error err;
  if (base_.EndsBeforeBegin(task, false, err)) return err;
  base_.Callback().OnTaskBegin(task);
  err = PartSequentialCheck(task);
  if (err) {
    base_.Logger().Errorf("PartSequentialCheckFailed", log::String("TaskID", task.TaskID),
                          log::String("LocalPath", task.LocalPath), log::String("LocalSha1", task.LocalSha1),
                          log::String("FileID", task.CloudFileID), log::Error(err));
  } else {
    err = base_.WithSource(task, [&](model::ReaderAt& source) {
      return HashCreateSend(ctx, task, base_, *part_uploader_, source, false);
    });
  }
  if (err) {
    task.Error = err;
    LogUploadFailed(base_, task, err, true);
    base_.Callback().OnTaskCanceled(task);
  }
  return err;
}

Error SmallFileUploader::Upload(const runtime::Context& parent, TransferTask& task) {
  const ScopedSpan span(parent, "SmallFileUploader.Upload",
                        {{"TaskID", task.TaskID}, {"ParentTaskID", task.ParentTaskID}});
  const runtime::Context& ctx = span.ctx();
  Error err;
  if (base_.EndsBeforeBegin(task, false, err)) return err;
  task.PartSize = task.Size;
  task.PartCount = 1;
  if (ctx.IsDone()) {
    err = ErrUploadStop;
  } else {
    base_.Callback().OnTaskBegin(task);
    err = base_.WithSource(
        task, [&](model::ReaderAt& source) { return HashCreateSend(ctx, task, base_, *part_uploader_, source, true); });
  }
  if (err) {
    task.Error = err;
    LogUploadFailed(base_, task, err, false);
    base_.Callback().OnTaskCanceled(task);
  }
  return err;
}

}  // namespace sylvane::datatransfer::upload
