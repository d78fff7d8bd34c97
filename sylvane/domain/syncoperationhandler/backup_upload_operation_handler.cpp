/*
 * Decides, for one-way copying to the cloud, whether a local change may be applied there as it is,
 * must become a fresh upload, or must give way to what the cloud already holds. HandleOperation
 * passes the operation and a table of callbacks to the contained upload handler, which calls back
 * into the Do methods here; these check the cloud and local records first and hand the plain cases
 * back to the upload handler's own methods. A result holding an operation asks for that operation
 * to be carried on as a create, an empty pointer means nothing is left to do, and an error goes to
 * the failure path.
 */
#include "sylvane/domain/syncoperationhandler/backup_upload_operation_handler.h"

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/error_field.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/logprovider/logprovider.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"

namespace sylvane::syncoperationhandler {

namespace oe = operationerrors;
using entity::EntryState;
using entity::EntryType;
using syncoperation::OperationAction;

namespace {}  // namespace

// The callback table is filled before the upload handler is built, so it is complete before an
// operation can arrive. The callbacks hold a raw pointer to this object, which therefore must not
// outlive its place in memory while they can still run.
BackupUploadOperationHandler::BackupUploadOperationHandler(HandlerParts parts, UserSettingsPtr settings,
                                                           std::shared_ptr<fseventqueue::EventQueue> notifyEventQueue)
    : notifyEventQueue_(std::move(notifyEventQueue)) {
  // Turns a member function into a callback with this object already bound, so the table needs no
  // knowledge of the class.
  auto bind = [this](OpResult (BackupUploadOperationHandler::*fn)(const runtime::Context&, const SyncOperationPtr&)) {
    return [this, fn](const runtime::Context& ctx, const SyncOperationPtr& o) { return (this->*fn)(ctx, o); };
  };
  dispatch_.create = bind(&BackupUploadOperationHandler::DoCreateOp);
  dispatch_.del = bind(&BackupUploadOperationHandler::DoDeleteOp);
  dispatch_.rename = bind(&BackupUploadOperationHandler::DoRenameOp);
  dispatch_.move = bind(&BackupUploadOperationHandler::DoMoveOp);
  dispatch_.modify = bind(&BackupUploadOperationHandler::DoModifyOp);
  dispatch_.backup = true;
  // Asks the switch at the moment of the call instead of copying it now, because another thread
  // may turn it on or off while the handler runs.
  dispatch_.deleteKept = [this] { return !GetEnableDel(); };
  upload_ = std::make_unique<UploadOperationHandler>(std::move(parts), std::move(settings),
                                                     [this](const SyncOperationPtr& op) { HandleOperation(op); });
  upload_->SetLocalReplacesCloud(true);
}

// Ends the worker thread while the switch and the callback table still exist; an operation in
// progress uses both.
BackupUploadOperationHandler::~BackupUploadOperationHandler() { upload_->Stop(); }

void BackupUploadOperationHandler::HandleOperation(const SyncOperationPtr& op) { upload_->RunOperation(op, dispatch_); }

// A failed lookup is not reported here: the operation then takes the plain create path, just as it
// does when the cloud has nothing at this path.
OpResult BackupUploadOperationHandler::DoCreateOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto got = upload_->Base().Parts().rmtSnapshot->GetFileByPath(ctx, op->LocalPath);
  // Steps aside when exactly one of the two is a folder. For a local folder (Type 1) over a
  // synchronised cloud file, the left side is false and the right side true, so they differ and
  // the local folder is renamed. Two files give false and false and go on to the plain create.
  if (got && (*got)->State == EntryState::Synced && (((*got)->Type == EntryType::Dir) != (op->Type == 1)))
    return AutoRenameLocalFile(op);
  return upload_->DoCreateOp(ctx, op);
}

// The switch is checked before any record is read. After that a missing cloud record counts as
// success, since the wanted state is already reached, while another lookup error is passed on.
OpResult BackupUploadOperationHandler::DoDeleteOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto& base = upload_->Base();
  if (!GetEnableDel()) {
    base.Logger().Infof("SkipDelOp", logprovider::LogOperationDetail(op));
    return SyncOperationPtr();
  }
  auto got = base.Parts().rmtSnapshot->GetFileByPath(ctx, op->LocalPath);
  if (!got) {
    if (!IsEntryNotFound(got.error())) return std::unexpected(got.error());
    base.Logger().Infof("RemoteFileNotExist", logprovider::LogOperationDetail(op));
    return SyncOperationPtr();
  }
  const auto& entry = *got;
  // Both must match, because either alone can hide a foreign change: the same file may have a new
  // revision, and another file may now sit at the same path.
  if (op->RevisionID == entry->RevisionID && op->SyncFromFileID == entry->ID) return upload_->DoDeleteOp(ctx, op);
  base.Logger().Infof("SkipDelOp", logprovider::LogOperationDetail(op), log::String("RmtEntryID", entry->ID),
                      log::String("RmtEntryRevID", entry->RevisionID));
  // Returned as an error, unlike the two early exits above, so that the history shows that the
  // cloud item was left in place.
  return std::unexpected(clienterror::New(oe::ErrSkipOperation, "doDeleteOp", "RmtEntryID", entry->ID));
}

// The checks run from source to target. A source that is missing or changed in the cloud makes the
// item a new upload, whatever the target holds; a taken target matters only once the source is
// known to be the synchronised one.
OpResult BackupUploadOperationHandler::RenameOrMove(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                    bool move) {
  auto& base = upload_->Base();
  auto& remote = *base.Parts().rmtSnapshot;
  auto src = remote.GetFileByPath(ctx, op->MoveFromPath);
  if (!src) {
    if (!IsEntryNotFound(src.error())) return std::unexpected(src.error());
    return ChangeOpToCreate(ctx, op);
  }
  // Both comparisons are asked for: the cloud id catches a replaced item, the revision an edited
  // one.
  SYLVANE_TRY(const bool changed, IsRemoteFileChanged(ctx, op, {true, true}));
  if (changed) return ChangeOpToCreate(ctx, op);
  auto target = remote.GetFileByPath(ctx, op->LocalPath);
  if (!target && !IsEntryNotFound(target.error())) return std::unexpected(target.error());
  if (target) {
    if (move) base.Logger().Errorf("GetTgtRmtFileByPathErr", logprovider::LogOperationDetail(op));
    // The cloud keeps its item at the target, and the local one moves to its conflict name
    // instead.
    return AutoRenameLocalFile(op);
  }
  return move ? upload_->DoMoveOp(ctx, op) : upload_->DoRenameOp(ctx, op);
}

OpResult BackupUploadOperationHandler::DoRenameOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  return RenameOrMove(ctx, op, false);
}

OpResult BackupUploadOperationHandler::DoMoveOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  return RenameOrMove(ctx, op, true);
}

OpResult BackupUploadOperationHandler::DoModifyOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  if (op->Type == 1) {
    // A folder has no content to send, so its modify is turned into a create on the same operation
    // object.
    op->Action = OperationAction::Create;
    return op;
  }
  return upload_->DoModifyOp(ctx, op);
}

// Compares what the local record remembers of the cloud with the current cloud record. A missing
// record on either side, or a cloud record that is not yet synchronised, gives no basis for a
// comparison and counts as unchanged.
clienterror::Result<bool> BackupUploadOperationHandler::IsRemoteFileChanged(const runtime::Context& ctx,
                                                                            const SyncOperationPtr& op, CheckOpt opt) {
  auto& base = upload_->Base();
  auto local = base.Parts().localSnapshot->GetFileByPath(ctx, op->LocalPath);
  if (!local) {
    if (IsEntryNotFound(local.error())) return false;
    return std::unexpected(local.error());
  }
  const bool moved = op->Action == OperationAction::Rename || op->Action == OperationAction::Move;
  // After a rename or move the local record is already at the new path while the cloud record is
  // still at the old one. For a.txt renamed to b.txt, the local side is read at b.txt and the
  // cloud side at a.txt.
  auto remote = base.Parts().rmtSnapshot->GetFileByPath(ctx, moved ? op->MoveFromPath : op->LocalPath);
  if (!remote) {
    if (IsEntryNotFound(remote.error())) return false;
    return std::unexpected(remote.error());
  }
  if ((*remote)->State != EntryState::Synced) return false;
  if (opt.fileIDChanged && (*local)->RemoteFileID != (*remote)->ID) {
    base.Logger().Warnf("CloudFileIDNotMatch", log::String("opID", op->ID), log::String("evtID", op->EventID),
                        log::String("LocalFileID", (*local)->RemoteFileID), log::String("RemoteFileID", (*remote)->ID));
    return true;
  }
  if (opt.contentChanged && (*local)->RemoteRevisionID != (*remote)->RevisionID) {
    base.Logger().Warnf("CloudRevIDNotMatch", log::String("opID", op->ID), log::String("evtID", op->EventID),
                        log::String("LocalRevID", (*local)->RemoteRevisionID),
                        log::String("RemoteRevID", (*remote)->RevisionID));
    return true;
  }
  return false;
}

// A file is sent on as the same operation with its action changed. A folder takes the longer way
// through the notify queue and finishes this operation with an empty result.
OpResult BackupUploadOperationHandler::ChangeOpToCreate(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto& base = upload_->Base();
  base.Logger().Infof("ChangeToCreate", logprovider::LogOperationDetail(op));
  if (op->Type != 1) {
    op->Action = OperationAction::Create;
    return op;
  }
  // A folder comes back through the local event path as a new item, with
  // everything inside it.
  if (auto del = base.Parts().localSnapshot->DeleteFileByPath(ctx, op->LocalPath); !del)
    base.Logger().Errorf("DeleteLocalSnapshotErr", logprovider::LogOperationDetail(op),
                         log::NamedError("error", del.error()));
  auto evt = fsevent::NewLocalNotifyEvent(op->LocalPath, "", fsevent::EventAction::Create, true);
  // The event keeps the operation's sequence number, so it still stands for the same local change.
  evt->ID = op->SeqID;
  SYLVANE_TRY(evt->FileID, fs::GetInodeString(op->LocalPath));
  if (!notifyEventQueue_) return std::unexpected(clienterror::New(oe::ErrSkipOperation, "no notify queue"));
  if (auto e = notifyEventQueue_->Push(std::move(evt))) return std::unexpected(e);
  return SyncOperationPtr();
}

// The new name stays in the same folder, and the rename refuses to replace an existing item, so a
// second clash ends in an error instead of lost data.
OpResult BackupUploadOperationHandler::AutoRenameLocalFile(const SyncOperationPtr& op) {
  const std::string newPath = runtime::JoinPath(runtime::DirPath(op->LocalPath), fs::AutoRenameLocalFile(op->Name));
  if (auto e = localfs::RenameNoReplace(op->LocalPath, newPath))
    return std::unexpected(clienterror::Wrap(oe::ErrRenameLocalFileFailed, e, "RenameLocalFile", "LocalPath",
                                             op->LocalPath, "NewPath", newPath));
  upload_->Base().Logger().Infof("AutoRenameLocalFile", logprovider::LogOperationDetail(op),
                                 log::String("NewPath", newPath));
  return SyncOperationPtr();
}

}  // namespace sylvane::syncoperationhandler
