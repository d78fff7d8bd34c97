#pragma once

// Writes the outcome of a download into the mapping's snapshots: the local
// entry of the temporary file while it is written, the final file's entry
// at completion (its inode is the temporary file's: the rename keeps it)
// and the cloud entry marked synchronised, then a done event for the next
// turn and the history row. Writes over an entry read before are guarded by
// what was read, so a newer change is never overwritten. Runs on the task
// manager's threads, many tasks at once; keeps no state; failures are
// logged and the next steps still run.

#include <functional>
#include <memory>
#include <string>

#include "sylvane/domain/syncoperationhandler/base_operation_handler.h"

namespace sylvane::syncoperationhandler {

class DownloadTaskCallback final : public OperationTransferCallback {
 public:
  // Readies the target of a download before its final rename (the download
  // handler's check that keeps a local change); empty: nothing to ready.
  // `incoming` is the finished temporary file about to take `path`.
  using PrepareTarget =
      std::function<clienterror::Error(const runtime::Context&, const std::string& path, const std::string& incoming)>;

  explicit DownloadTaskCallback(BaseOperationHandler& handler, PrepareTarget prepare = {})
      : handler_(handler), prepare_(std::move(prepare)) {}

  void OnFileCreated(const TransferReport& task) override;
  void OnPartCompleted(const runtime::Context& ctx, const TransferReport& task, std::int64_t partSize) override;
  void OnTaskBegin(const TransferReport& task) override;
  void OnTaskCanceled(const TransferReport& task) override;
  void OnTaskComplete(const TransferReport& task) override;
  clienterror::Error OnBeforeRename(const TransferReport& task) override;

  // The local entry a task stands for, in the state its task's state gives.
  static std::shared_ptr<entity::LocalSnapshotEntry> GetEntryByTask(const TransferReport& task);

 private:
  using LocalPtr = std::shared_ptr<entity::LocalSnapshotEntry>;
  clienterror::Error AddLocalEntry(const runtime::Context& ctx, const std::string& parentPath, const LocalPtr& entry);
  clienterror::Error UpdateLocalEntry(const runtime::Context& ctx, const std::string& path, const LocalPtr& entry);
  clienterror::Error UpdateRemoteEntry(const runtime::Context& ctx, const TransferReport& task);
  void PushOpDone(const TransferReport& task);
  void Notify(const TransferReport& task, const LocalPtr& entry);
  void Warn(std::string_view what, const clienterror::Error& e, const TransferReport& task);

  BaseOperationHandler& handler_;
  PrepareTarget prepare_;
};

}  // namespace sylvane::syncoperationhandler
