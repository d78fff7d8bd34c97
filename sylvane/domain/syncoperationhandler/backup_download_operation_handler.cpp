/*
 * Handles cloud changes for a backup, where the local side leads: a cloud delete, rename or move
 * is not repeated on disk but answered by queuing a local create event for the path the item has
 * here. It wraps a DownloadOperationHandler, which supplies the guard, the remote entry update and
 * the failure handling, and which calls back into HandleOperation. The one change this class
 * itself makes on disk is the rename that settles a conflict.
 */
#include "sylvane/domain/syncoperationhandler/backup_download_operation_handler.h"

#include "sylvane/common/log/error_field.h"
#include "sylvane/common/log/field.h"
#include "sylvane/domain/logprovider/logprovider.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"

namespace sylvane::syncoperationhandler {

namespace oe = operationerrors;
using syncoperation::OperationAction;

BackupDownloadOperationHandler::BackupDownloadOperationHandler(
    HandlerParts parts, std::shared_ptr<fseventqueue::EventQueue> localNotifyEvtQueue,
    std::shared_ptr<watcher::StatIdGenerator> idGenerator)
    : localNotifyEvtQueue_(std::move(localNotifyEvtQueue)), idGenerator_(std::move(idGenerator)) {
  // The callback holds a bare this, so the object must stay at its address for as long as
  // download_ may call it.
  download_ = std::make_unique<DownloadOperationHandler>(std::move(parts), nullptr,
                                                         [this](const SyncOperationPtr& op) { HandleOperation(op); });
}

// Stop runs in the destructor body, while the queue and the id generator that the callback reaches
// still exist; members are destroyed only after the body ends.
BackupDownloadOperationHandler::~BackupDownloadOperationHandler() { download_->Stop(); }

void BackupDownloadOperationHandler::HandleOperation(const SyncOperationPtr& op) {
  auto& base = download_->Base();
  const runtime::Context ctx =
      logprovider::ContextWithOperation(runtime::Context::Background(base.Context().ClockPtr()), op);
  base.Logger().Infof("BackupDownloadOperationHandler", logprovider::LogOperationDetail(op));
  // An error from the guard skips the switch and takes the same failure path as an error from an
  // action.
  clienterror::Error err = download_->GuardOperation(op);
  if (!err) {
    switch (op->Action) {
      case OperationAction::Create:
      case OperationAction::Modify:
        err = download_->UpdateRemoteEntry(ctx, op);
        break;
      case OperationAction::Delete:
        err = TriggerRebuildCloudFiles(ctx, op);
        break;
      case OperationAction::Rename:
        err = DoRenameOp(ctx, op);
        break;
      case OperationAction::Move:
        err = DoMoveOp(ctx, op);
        break;
      // Returns at once: the result is dropped, so a NoOp reaches neither the failure handling nor
      // the success log line.
      case OperationAction::NoOp:
        (void)download_->DoNoOp(ctx, op);
        return;
      case OperationAction::RenameToResolve:
        err = DoRenameToResolveConflictOp(ctx, op);
        break;
      default:
        break;
    }
  }
  if (err) {
    base.Logger().Errorf("DownloadHandlerFailed",
                         log::ErrorWithOption(err, {log::WithErrorChain(), log::WithDetail()}));
    base.HandleFailedOperation(ctx, op, err);
    return;
  }
  base.Logger().Infof("BackupDownloadOperationHandleSuccess", logprovider::LogOperationDetail(op));
}

clienterror::Error BackupDownloadOperationHandler::DoRenameOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  // A failure here is only logged, because the local item must be queued again whether or not the
  // remote entry could be updated.
  if (auto e = download_->UpdateRemoteEntry(ctx, op))
    download_->Base().Logger().Warnf("UpdateRemoteEntryErr", log::NamedError("error", e));
  return TriggerRebuildCloudFiles(ctx, op);
}

// A move needs the same answer as a rename, since in both cases the item on disk still stands at
// MoveFromPath.
clienterror::Error BackupDownloadOperationHandler::DoMoveOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  return DoRenameOp(ctx, op);
}

clienterror::Error BackupDownloadOperationHandler::TriggerRebuildCloudFiles(const runtime::Context& ctx,
                                                                            const SyncOperationPtr& op) {
  // Picks the path where the item stands on disk. For a cloud rename from /r/y to /r/x that is
  // /r/y, as this handler did not carry out the rename; a delete has only one path, LocalPath.
  const std::string path = op->Action == OperationAction::Delete ? op->LocalPath : op->MoveFromPath;
  // The snapshot entry goes before the event is pushed; the other way round, whoever takes the
  // event could still find the path recorded as known. If the removal fails, no event is queued.
  auto del = download_->Base().Parts().localSnapshot->DeleteFileByPath(ctx, path);
  if (!del) return del.error();
  SYLVANE_TRY(auto evt, CreateNotifyEvent(path, op->Type == 1));
  download_->Base().Logger().Infof("TriggerRebuildCloudFiles", log::String("opID", op->ID),
                                   log::String("evtID", op->EventID), log::String("RebuildPath", path),
                                   log::String("NewEvtID", evt->GetEventID()));
  // The queue pointer may be null; the operation then fails with an error that HandleOperation
  // passes on to HandleFailedOperation.
  if (!localNotifyEvtQueue_) return clienterror::New(oe::ErrOperationConflict, "no local notify queue");
  return localNotifyEvtQueue_->Push(evt);
}

clienterror::Result<fsevent::EventPtr> BackupDownloadOperationHandler::CreateNotifyEvent(const std::string& path,
                                                                                         bool isDir) {
  // The id generator is dereferenced without a test, so the constructor must be given one.
  return NewLocalCreateEvent(*idGenerator_, path, isDir);
}

clienterror::Error BackupDownloadOperationHandler::DoRenameToResolveConflictOp(const runtime::Context& ctx,
                                                                               const SyncOperationPtr& op) {
  // Only the success of the lookup counts, not the entry it returns: an error ends the operation
  // before the disk is touched.
  auto got = download_->Base().Parts().localSnapshot->GetFileByPath(ctx, op->MoveFromPath);
  if (!got) return got.error();
  // The rename refuses to overwrite, so an item already standing at LocalPath is kept and the
  // operation fails with ErrRenameLocalFileFailed.
  if (auto e = localfs::RenameNoReplace(op->MoveFromPath, op->LocalPath))
    return clienterror::Wrap(oe::ErrRenameLocalFileFailed, e, "RenameLocalFile", "LocalPath", op->MoveFromPath,
                             "NewPath", op->LocalPath);
  return {};
}

}  // namespace sylvane::syncoperationhandler
