#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/hosting_uploader.h"

#include <algorithm>

#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/stages.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/channel.h"

namespace sylvane::datatransfer::upload {

namespace {

using clienterror::Error;
using model::TransferPartPtr;
using model::TransferTask;

bool IsTransferStop(const Error& err) {
  return err.Is(parttransfer::ErrTransferStopped) ||
         err.ErrorChain().find(parttransfer::ErrTransferStopped.Text()) != std::string::npos;
}

}  // namespace

Error HostingModeUploader::RunUpload(const runtime::Context& parent, TransferTask& task, model::ReaderAt& source) {
  if (auto err = base_.HostingCreateFile(parent, task)) return err;
  if (parent.IsDone()) return ErrUploadStop;
  runtime::Channel<TransferPartPtr> part_chan(1);
  runtime::Channel<TransferPartPtr> result_chan(std::max<std::size_t>(1, task.ToDoPartList.size()));
  Stages stages(parent);
  const runtime::Context& ctx = stages.ctx();
  for (std::size_t i = 0; i < part_uploaders_.size(); ++i) {
    stages.Spawn("sft-host-part" + std::to_string(i), [&, up = part_uploaders_[i]] {
      for (;;) {
        auto got = part_chan.Receive(ctx);
        if (!got) return;
        const TransferPartPtr& part = *got;
        part->Error = up->Upload(ctx, source, *part, PartProgress{&base_, &task, part},
                                 parttransfer::PartOptions{task.EnableTrace});
        (void)result_chan.TrySend(part);
      }
    });
  }
  // Feed the parts, refreshing URLs from the first part that needs one.
  Error feed_err;
  for (std::size_t i = 0; i < task.ToDoPartList.size() && !feed_err; ++i) {
    const TransferPartPtr& part = task.ToDoPartList[i];
    if (base_.IsUrlExpired(ctx, *part)) {
      const std::span<const TransferPartPtr> rest(task.ToDoPartList.data() + i, task.ToDoPartList.size() - i);
      if (auto err = base_.HostingUpdateUploadUrl(ctx, task, rest)) {
        feed_err = err;
        break;
      }
    }
    if (!part_chan.Send(ctx, part)) feed_err = ErrUploadStop;
    if (ctx.IsDone()) feed_err = ErrUploadStop;
  }
  part_chan.Close();
  if (feed_err) return feed_err;
  if (parent.IsDone()) return ErrUploadStop;
  stages.Join();  // the workers end once the channel is drained
  result_chan.Close();
  std::vector<TransferPartPtr> failed;
  while (auto got = result_chan.TryReceive()) {
    if ((*got)->Error) {
      failed.push_back(*got);
    } else {
      (*got)->Completed = true;
      task.CompletedPartList.push_back(*got);
    }
  }
  if (!failed.empty()) return failed.front()->Error;
  if (task.CompletedPartList.size() == static_cast<std::size_t>(task.PartCount)) {
    return base_.HostingCompleteFile(parent, task);
  }
  return ErrUploadStop;
}

Error HostingModeUploader::Upload(const runtime::Context& parent, TransferTask& task) {
  const ScopedSpan span(parent, "HostingModeUploader.Upload");
  const runtime::Context& ctx = span.ctx();
  Error err;
  if (base_.EndsBeforeBegin(task, false, err)) return err;
  task.ParallelUpload = true;
  base_.Callback().OnTaskBegin(task);
  // Its workers have ended when RunUpload returns.
  err = base_.WithSource(task, [&](model::ReaderAt& source) { return RunUpload(ctx, task, source); });
  if (err) {
    task.Error = IsTransferStop(err) ? Error(ErrUploadStop) : err;
    base_.Callback().OnTaskCanceled(task);
  }
  return err;
}

}  // namespace sylvane::datatransfer::upload
