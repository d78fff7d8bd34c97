#pragma once

// The upload-direction handler of a backup mapping, where the local folder
// is copied one way to the cloud and the cloud copy may have been changed by
// someone else since it was last synchronised. Local deletions reach the
// cloud only while the delete switch is on and the cloud item is still the
// synchronised one; a rename or move is applied in the cloud only when its
// source is unchanged, otherwise the item is uploaded again at its new
// place; a local item whose cloud name is taken steps aside under its
// conflict name instead of overwriting. Runs on the contained upload
// handler's queue and thread.

#include <atomic>
#include <memory>

#include "sylvane/domain/fseventqueue/event_queue.h"
#include "sylvane/domain/syncoperationhandler/upload_operation_handler.h"

namespace sylvane::syncoperationhandler {

class BackupUploadOperationHandler final : public components::SyncOperationHandler {
 public:
  BackupUploadOperationHandler(HandlerParts parts, UserSettingsPtr settings,
                               std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue);
  ~BackupUploadOperationHandler() override;

  clienterror::Error Start() override { return upload_->Start(); }
  void Stop() override { upload_->Stop(); }
  void Push(SyncOperationPtr op) override { upload_->Push(std::move(op)); }
  void WaitEndOperationNotify() override { upload_->WaitEndOperationNotify(); }
  void SetEnableDelete(bool on) override { SetEnableDel(on); }

  // The delete switch; off until set. Any thread.
  void SetEnableDel(bool on) { enableDel_.store(on); }
  bool GetEnableDel() const { return enableDel_.load(); }

  UploadOperationHandler& Upload() { return *upload_; }
  BaseOperationHandler& Base() { return upload_->Base(); }

  void HandleOperation(const SyncOperationPtr& op);
  OpResult DoCreateOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult DoDeleteOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult DoRenameOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult DoMoveOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult DoModifyOp(const runtime::Context& ctx, const SyncOperationPtr& op);

 private:
  struct CheckOpt {
    bool fileIDChanged = false;
    bool contentChanged = false;
  };
  clienterror::Result<bool> IsRemoteFileChanged(const runtime::Context& ctx, const SyncOperationPtr& op, CheckOpt opt);
  OpResult ChangeOpToCreate(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult AutoRenameLocalFile(const SyncOperationPtr& op);
  OpResult RenameOrMove(const runtime::Context& ctx, const SyncOperationPtr& op, bool move);

  std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue_;
  std::atomic<bool> enableDel_{false};
  UploadOperationHandler::Dispatch dispatch_;
  std::unique_ptr<UploadOperationHandler> upload_;  // last: its thread calls back into this handler
};

}  // namespace sylvane::syncoperationhandler
