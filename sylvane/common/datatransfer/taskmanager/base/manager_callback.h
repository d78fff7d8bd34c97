#pragma once

// The transfer callback each direction manager gives its transfers: keeps
// the task row, the part rows, the running-task registry and the counters
// up to date, tells the progress reports, runs the direction's failure
// processing when a transfer ends without success, then passes the event
// to the registered callbacks and to the task's own callback record.
// Thread-safe: OnPartCompleted runs on several part threads at once; the
// other events of one task run one after the other on its worker thread.

#include <functional>
#include <string>

#include "sylvane/common/datatransfer/singlefiletransfer/callback/transfer_callback.h"

namespace sylvane::datatransfer::taskmanager {

class BaseTaskManager;

class ManagerTransferCallback final : public callback::TransferCallback {
 public:
  // The direction manager's failure processing: sets the task's next state
  // from its Error.
  using FailureProcessor = std::function<void(model::TransferTask&)>;

  // `tm` outlives the callback. The direction is the base's.
  ManagerTransferCallback(BaseTaskManager& tm, FailureProcessor processFailed);

  void OnFileCreated(model::TransferTask& task) override;
  void OnPartCompleted(const runtime::Context& ctx, model::TransferTask& task, model::TransferPart& part) override;
  void OnTaskBegin(model::TransferTask& task) override;
  void OnTaskCanceled(model::TransferTask& task) override;
  void OnTaskComplete(model::TransferTask& task) override;
  // The registered callbacks in turn; the first refusal is the answer (both).
  clienterror::Error OnBeforeRename(model::TransferTask& task) override;
  clienterror::Error OnBeforeMakeFolder(model::TransferTask& task) override;
  void OnWorkingFileMissing(model::TransferTask& task) override;

 private:
  bool Upload() const;

  BaseTaskManager& tm_;
  FailureProcessor processFailed_;
};

}  // namespace sylvane::datatransfer::taskmanager
