#pragma once

// What a transfer reports to whoever runs it (the transfer task manager):
// the cloud file or temporary file exists, a part finished, the task began,
// ended with an error (its Error says why) or completed. Exactly one of
// OnTaskCanceled and OnTaskComplete follows each Upload or Download call.
// OnPartCompleted runs on part workers, several at once for one task; the
// others run on the thread that called Upload or Download. Implementations
// must be thread-safe and may read and change the task and part.

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::datatransfer::callback {

class TransferCallback {
 public:
  virtual ~TransferCallback() = default;
  virtual void OnFileCreated(model::TransferTask& task) = 0;
  virtual void OnPartCompleted(const runtime::Context& ctx, model::TransferTask& task, model::TransferPart& part) = 0;
  virtual void OnTaskBegin(model::TransferTask& task) = 0;
  virtual void OnTaskCanceled(model::TransferTask& task) = 0;
  virtual void OnTaskComplete(model::TransferTask& task) = 0;
  // A download's temporary file is whole and is about to replace whatever
  // stands at LocalPath; an error keeps it from doing so and ends the
  // attempt with that error. On the thread that called Download.
  virtual clienterror::Error OnBeforeRename(model::TransferTask&) { return {}; }
  // The folder a download's temporary file goes into (beside LocalPath) is
  // missing and is about to be made; an error keeps it from being made and
  // ends the attempt with ErrLocalFolderRefused. On the thread that called
  // Download.
  virtual clienterror::Error OnBeforeMakeFolder(model::TransferTask&) { return {}; }
  // A download's earlier run made a temporary file (task.Ino) that no
  // longer stands at its path: a folder renamed meanwhile may have taken it
  // along. Before the new run makes its own; on the thread that called
  // Download.
  virtual void OnWorkingFileMissing(model::TransferTask&) {}
};

}  // namespace sylvane::datatransfer::callback
