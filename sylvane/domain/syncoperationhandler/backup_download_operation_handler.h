#pragma once

// The download-direction handler of a backup mapping, where the cloud folder
// is a copy of the local one and cloud-side changes never reach the disk: a
// cloud create or modify is only marked synchronised; a cloud delete, rename
// or move makes the local item upload again (its local entry is removed and
// a fresh local create event is queued for it); a conflict rename is done
// locally. It runs on the contained download handler's queue and thread and
// never creates download tasks or recycles anything.

#include <memory>
#include <string>

#include "sylvane/domain/fseventqueue/event_queue.h"
#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"
#include "sylvane/domain/watcher/local/stat_id_generator.h"

namespace sylvane::syncoperationhandler {

class BackupDownloadOperationHandler final : public components::SyncOperationHandler {
 public:
  BackupDownloadOperationHandler(HandlerParts parts, std::shared_ptr<fseventqueue::EventQueue> localNotifyEvtQueue,
                                 std::shared_ptr<watcher::StatIdGenerator> idGenerator);
  ~BackupDownloadOperationHandler() override;

  clienterror::Error Start() override { return download_->Start(); }
  void Stop() override { download_->Stop(); }
  void Push(SyncOperationPtr op) override { download_->Push(std::move(op)); }
  void WaitEndOperationNotify() override { download_->WaitEndOperationNotify(); }

  DownloadOperationHandler& Download() { return *download_; }
  BaseOperationHandler& Base() { return download_->Base(); }

  void HandleOperation(const SyncOperationPtr& op);
  clienterror::Error DoRenameOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  clienterror::Error DoMoveOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  clienterror::Error DoRenameToResolveConflictOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  clienterror::Error TriggerRebuildCloudFiles(const runtime::Context& ctx, const SyncOperationPtr& op);
  clienterror::Result<fsevent::EventPtr> CreateNotifyEvent(const std::string& path, bool isDir);

 private:
  std::shared_ptr<fseventqueue::EventQueue> localNotifyEvtQueue_;
  std::shared_ptr<watcher::StatIdGenerator> idGenerator_;
  std::unique_ptr<DownloadOperationHandler> download_;  // last: its thread calls back into this handler
};

}  // namespace sylvane::syncoperationhandler
