#pragma once

// Carries out the download-direction operations of a two-way mapping: a
// cloud change made real on the local disk. Folders are created, renamed and
// moved at once; deleted items go to the Trash; file content becomes a
// download task. Both snapshots follow. Where the local side changed since
// the last synchronisation, or holds the other kind of item at the path,
// the local item is kept: the change is skipped, turned into a plain
// download, or one side is renamed out of the way; a local edit travels
// with the cloud's rename or move of its file and goes up from there. Every local path an
// operation names must lie under the mapping's folder (cleaned, no link on
// the way out of it), otherwise the operation is refused (ErrSkipOperation).
// Renames never replace what stands at the target. All work runs on the
// base handler's thread; Push, Start, Stop and the setters are the base's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/fseventqueue/event_queue.h"
#include "sylvane/domain/repo/recycle_bin.h"
#include "sylvane/domain/syncoperationhandler/base_operation_handler.h"
#include "sylvane/domain/watcher/local/stat_id_generator.h"

namespace sylvane::syncoperationhandler {

// The follow-up operation to dispatch next (null: none), or the failure.
using OpResult = clienterror::Result<SyncOperationPtr>;

class DownloadOperationHandler : public components::SyncOperationHandler {
 public:
  // `handleFn` replaces the handler's own dispatch (the backup handler's).
  DownloadOperationHandler(HandlerParts parts, std::shared_ptr<repo::RecycleBin> recycleBin,
                           OperationFunc handleFn = {});
  ~DownloadOperationHandler() override;

  clienterror::Error Start() override { return base_->Start(); }
  // Unregisters the task callback first.
  void Stop() override;
  void Push(SyncOperationPtr op) override { base_->Push(std::move(op)); }
  void WaitEndOperationNotify() override { base_->WaitEndOperationNotify(); }

  BaseOperationHandler& Base() { return *base_; }
  // Where a folder the cloud deleted goes back up from when it holds a
  // change made after the delete: a local create event for it, stamped by
  // `idGenerator`, on the local notify queue. Set before Start.
  void SetLocalNotifyQueue(std::shared_ptr<fseventqueue::EventQueue> queue,
                           std::shared_ptr<watcher::StatIdGenerator> idGenerator);
  // Registered with the task manager from construction until Stop.
  const std::shared_ptr<OperationTransferCallback>& Callback() const { return callback_; }

  // The path unchanged on this platform.
  static std::string NormalizeFilePath(const std::string& path) { return path; }

  void HandleOperation(const SyncOperationPtr& op);
  OpResult DoCreateOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult DoDeleteOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult DoRenameOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult DoMoveOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult DoModifyOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult DoRenameToResolveConflictOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  // A file other than the one renamed (no record here, or one synced with
  // another cloud file) stands at the rename's target.
  bool NameHeldByAnotherLocalFile(const runtime::Context& ctx, const SyncOperationPtr& op);
  // The local record at the target of a rename or move of the item recorded
  // as `id` is another item's, gone from there on disk (set aside for a
  // cloud name, or removed) with its report still to come.
  bool NameHeldByTheRecordOfAGoneItem(const runtime::Context& ctx, const SyncOperationPtr& op, const std::string& id);
  // The remote record of the op's item stands at the rename's old name
  // again (not at its new one): a change made here since the report put it
  // back.
  bool CloudRecordBackAtTheOldName(const runtime::Context& ctx, const SyncOperationPtr& op);
  // The file `st` at a rename's or move's old place, recorded as `rec`, is
  // not the copy of the cloud file the op is for: another file was renamed
  // over it here, or a new file took the place.
  bool AnotherFileAtTheOldName(const runtime::Context& ctx, const SyncOperationPtr& op, const fs::FileInfo& st,
                               const entity::LocalSnapshotEntry& rec);
  // The file `st`, on the number of the record at `recordPath`, is that
  // record's file: linked there still, or renamed from there with its size
  // and time. False when the number was freed there and taken again.
  bool StillThatRecordsFile(const runtime::Context& ctx, const std::string& recordPath, const fs::FileInfo& st);
  // The number `id` of the file carried to `path` may still be held by the
  // record of a file removed meanwhile (its report still to come): that
  // record sets its number aside, so the carried record can take it.
  clienterror::Error TakeNumberFromARemovedFilesRecord(const runtime::Context& ctx, const std::string& id,
                                                       const std::string& path);
  // The place, in the folder of a move's old place, of the op's cloud
  // file's own copy here: on disk on its recorded number, linked to that
  // file, under another name (a cloud rename this side never took, its
  // name held here). Empty when there is none.
  std::string OwnCopyBeside(const runtime::Context& ctx, const SyncOperationPtr& op);
  // No record, or one not yet up: an item made here that the cloud does not
  // know.
  bool NameHeldByANewLocalItem(const runtime::Context& ctx, const std::string& path);
  // Moves the op's item here under its cloud conflict name instead, and
  // gives the op that name and place.
  clienterror::Error StepAsideOfANewLocalItem(const SyncOperationPtr& op, std::string_view where);
  // Gives the op's cloud item the op's name.
  clienterror::Error RenameCloudItem(const SyncOperationPtr& op);
  // The cloud item of a rename that stepped aside takes its new name too.
  clienterror::Error RenameCloudItemAside(const runtime::Context& ctx, const SyncOperationPtr& op);
  clienterror::Error DoNoOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  clienterror::Error UpdateRemoteEntry(const runtime::Context& ctx, const SyncOperationPtr& op);
  clienterror::Error CancelTaskForDeleteOperation(const runtime::Context& ctx, const SyncOperationPtr& op);
  clienterror::Result<std::shared_ptr<entity::LocalSnapshotEntry>> GetSnapshotEntry(const SyncOperationPtr& op);

  // Called by the download's owner just before the final rename onto
  // `path`: what stands there must be absent or still be the item its local
  // entry recorded (inode, size, modification time). Anything else, made or
  // changed by the user after the operation was checked, is kept under its
  // conflict name first, unless it already holds what `incoming` (the
  // finished temporary file) holds. So is a recorded file synced with
  // another cloud file than `incomingID`, gone from the cloud's records,
  // when its version reached that file later than the arriving one was
  // written. A record still to go up counts as recorded only when its own
  // cloud file arrives and the file holds the bytes the record's hash names
  // (only its new name is to go up). The file set aside leaves its record
  // behind and goes up from its new name as a file of its own, unless it is
  // another cloud file renamed here, unchanged, its rename still to go up:
  // its record goes with it and the rename goes up under the new name. Any
  // thread.
  clienterror::Error PrepareDownloadTarget(const runtime::Context& ctx, const std::string& path,
                                           const std::string& incoming = {}, const std::string& incomingID = {});

  // Called by the download's owner before a missing folder of the task's
  // LocalPath is made. A missing folder on the way that is recorded here (a
  // local rename, move or delete of it still to be handled) or that the
  // cloud no longer lists (renamed or moved since the task was made) would
  // stand beside its new place if made again: ErrOtherSideChangePending, and
  // the file's change comes round again as a retry, to wherever its cloud
  // record is by then. A folder only the cloud lists is made. Any thread.
  clienterror::Error CheckDownloadFolder(const runtime::Context& ctx, const TransferReport& task);

  // Called by the download's owner just before the final rename, ahead of
  // PrepareDownloadTarget. Nothing stands at the task's path, and the file
  // recorded as the task's cloud file moved on from there here since the
  // task was planned (this side's move of it went up, taking the cloud's
  // name): landed at the old path, the edit would stand beside the file it
  // edits, a second file. The task ends (ErrLocalTargetRefused), and the
  // edit comes round again as a retry that follows its cloud record. Any
  // thread.
  clienterror::Error CheckEditOfAFileMovedOn(const runtime::Context& ctx, const TransferReport& task);

  // Files the task's cloud change again as a retry (`action`), named by
  // its cloud record's folder; none when the cloud records lack the file.
  void RetryTaskLater(const runtime::Context& ctx, const TransferReport& task, syncoperation::OperationAction action);

  // ErrSkipOperation unless `path` is clean and lies below the mapping's
  // folder without leaving it through a link; empty error when it does.
  clienterror::Error GuardLocalPath(const std::string& path) const;
  // The paths and the name the operation's action will touch.
  clienterror::Error GuardOperation(const SyncOperationPtr& op) const;

 private:
  // A rename or move whose source is not here to carry: the item comes down
  // at its new place, a folder with what the cloud records hold in it.
  OpResult FetchInsteadOfMoving(const runtime::Context& ctx, const SyncOperationPtr& op);
  // A conflict sets the local file aside, and its content goes up as that
  // copy: an upload of it still pending for the cloud file (one resumed
  // after a restart) would replace the cloud's edit.
  void CancelPendingUpload(const SyncOperationPtr& op);
  // The file at `path` holds the bytes of `revision`, as the cloud record
  // at that path has them.
  bool HoldsTheCloudRevision(const runtime::Context& ctx, const std::string& path, const std::string& revision);
  // The record `e` is synced with a cloud file other than `incomingID` that
  // the cloud's records no longer list, and its version reached that file
  // after the arriving one was last written.
  bool SyncedOnlyWithAGoneFile(const runtime::Context& ctx, const entity::LocalSnapshotEntry& e,
                               const std::string& incomingID);
  // The cloud record of a create's or edit's file: at its path, else (a
  // file) by its id. ErrorEntryNotFound when neither holds it.
  clienterror::Result<std::shared_ptr<entity::RemoteSnapshotEntry>> CloudRecordOf(const runtime::Context& ctx,
                                                                                  const SyncOperationPtr& op,
                                                                                  std::string_view foundByID);
  DownloadTaskRequest BuildDownloadTask(const SyncOperationPtr& op, const entity::RemoteSnapshotEntry& remote) const;
  OpResult CreateDownloadTask(const runtime::Context& ctx, const SyncOperationPtr& op,
                              const entity::RemoteSnapshotEntry& remote, std::string_view where);
  clienterror::Error RenameCloudAside(const SyncOperationPtr& op);
  // Renames the cloud file aside while a local folder still holds its name,
  // with the upload side's step aside kept out meanwhile: false when the
  // folder left the name first.
  clienterror::Result<bool> RenameCloudAsideOfAFolder(const SyncOperationPtr& op);
  // A synced local folder at the name of the cloud file that replaced it,
  // emptied by its items' deletes (the plan hands the file's create over
  // after them): it gives the name up. True when it went; a folder that
  // holds anything, was never synced, or whose cloud folder is still
  // recorded (moved elsewhere) stays.
  clienterror::Result<bool> EmptiedFolderGivesWay(const runtime::Context& ctx, const SyncOperationPtr& op);
  // Something in the folder at `dir` changed after `since` (ns, the cloud's
  // clock; 0 when unknown): a file not synced as it is on disk, an item
  // without a record, or a file this engine sent up after that time.
  bool ChangedSince(const runtime::Context& ctx, const std::string& dir, std::int64_t since);
  // What an item on disk at `path` in a folder the cloud deleted holds,
  // by ChangedSince's rule: something newer than the delete, only what the
  // delete covered, or nothing the engine syncs.
  enum class SinceDelete { kChanged, kCovered, kNotSynced };
  SinceDelete ItemSinceDelete(const runtime::Context& ctx, const std::string& path, const fs::FileInfo& st,
                              std::int64_t since);
  // In a folder the cloud deleted that stays for what changed in it since,
  // the items that hold only what the delete covered go to the recycle
  // bin with their records; what changed stays.
  void RecycleWhatTheDeleteCovered(const runtime::Context& ctx, const std::string& dir, std::int64_t since);
  // The folder the cloud deleted the item at `path` with: the highest one
  // from the item (a folder itself) or its parent up that the cloud no
  // longer lists; "" when the item's parent is still listed.
  std::string DeletedFolderOf(const runtime::Context& ctx, const std::string& path, bool isDir);
  // The local record at `path` is linked to a cloud item the cloud records
  // still hold (at this path or another).
  bool LinkedCloudItemRecorded(const runtime::Context& ctx, const std::string& path);
  // The file at the delete's path is the old place of the cloud file the
  // delete names, which the cloud records hold at another place now, with
  // the bytes the local file holds: the delete only empties a place it left.
  bool OldPlaceOfAMovedFile(const runtime::Context& ctx, const SyncOperationPtr& op,
                            const entity::LocalSnapshotEntry& entry, const fs::FileInfo& st);
  // ChangedSince, remembering the last folder found unchanged for the
  // deletes of its items; `last` for the folder's own.
  bool FolderChangedSince(const runtime::Context& ctx, const std::string& dir, std::int64_t since, bool last);
  // The item at `path` stays, without its records, and goes up again (a
  // folder whole).
  OpResult KeepChangedSinceDelete(const runtime::Context& ctx, const SyncOperationPtr& op, const std::string& path,
                                  bool isDir);
  // The kept item's old cloud id, gone with the delete, as deleted at the
  // delete's time: a report of it made before, arriving late (a feed read
  // again after a pause), would bind the item to the trashed one again and
  // what goes up into it would land in the trash.
  void RememberDeletedCloudItem(const runtime::Context& ctx, const SyncOperationPtr& op, const std::string& path);

  // The folder the op's item goes into, or a missing one above it, is
  // recorded here but gone from disk: a local rename, move or delete of it
  // still to be handled. Made again
  // now, the folder would stand beside its new place (and the change land
  // in the old one): ErrOtherSideChangePending, so the op runs again once
  // that change is in. The same when the folder on disk is one recorded at
  // another path (a local folder renamed onto the name, its rename still to
  // be handled): the cloud's item would land in that other folder. Empty
  // error otherwise.
  clienterror::Error WaitForLocalFolderChange(const runtime::Context& ctx, const SyncOperationPtr& op);
  // The same for a cloud edit of a file gone from its place here while its
  // local record still stands there (or stands where a local move not gone
  // up yet took it): ErrOtherSideChangePending, so the edit comes down
  // after that change, not as a second file at the old place.
  clienterror::Error WaitForLocalChangeOfTheFile(const runtime::Context& ctx, const SyncOperationPtr& op);
  // While that edit waits, the file's cloud record goes back to the
  // revision `synced` (the file's record here) was synced with.
  void PutCloudEditBack(const runtime::Context& ctx, const SyncOperationPtr& op,
                        const entity::LocalSnapshotEntry& synced);
  // Whether a folder above `path` is gone from disk while its local record
  // stands: this side renamed, moved or removed it, its change not handled.
  bool FolderAboveLeftHere(const runtime::Context& ctx, const std::string& path);
  // The item on disk at `path` is recorded at another path.
  bool RecordedElsewhere(const runtime::Context& ctx, const std::string& path);
  // Makes the folders above `path` that are gone from disk and have no
  // record here, while their cloud folders stand synced (a local delete the
  // cloud refused, as the folder held what the op brings into it), again as
  // the cloud's folders, each with its record. Made without one, the op's
  // record could not follow it there, and the folder and the item in it
  // would read as new local changes.
  clienterror::Error MakeCloudFoldersAgain(const runtime::Context& ctx, const SyncOperationPtr& op,
                                           const std::string& path);
  // A cloud rename or move that waits for a local change of its target
  // folder: the item's cloud record, moved by the cloud's report, goes back
  // to where the item still is. The local change then goes up against the
  // cloud tree this side holds (a crossed move is refused by the cloud and
  // taken back), and the retry finds the move still to make. Returns `wait`.
  clienterror::Error PutCloudRecordBack(const runtime::Context& ctx, const SyncOperationPtr& op,
                                        clienterror::Error wait);
  // A cloud rename or move met a file edited here since its sync: the file
  // goes to its new place with the edit, and `fresh`, its record there,
  // keeps what `before` was synced with, so the edit still reads as one.
  static void KeepLocalEditPending(entity::LocalSnapshotEntry& fresh, const entity::LocalSnapshotEntry& before);
  // The record of a renamed or moved file keeps the cloud revision (and its
  // time) it was synced with, when it is linked to the same cloud file; a
  // folder's record is left as it was built.
  static void KeepSyncedRevision(entity::LocalSnapshotEntry& fresh, const entity::LocalSnapshotEntry& before);
  // The file holds a local edit the cloud has not got.
  static bool EditedHere(const fs::FileInfo& st, const entity::LocalSnapshotEntry& entry);
  // A local create event for the file the op put at its new place, which
  // the edit made there goes up with.
  clienterror::Error ReportLocalEdit(const SyncOperationPtr& op);

  std::shared_ptr<repo::RecycleBin> recycleBin_;
  std::string root_;
  std::shared_ptr<fseventqueue::EventQueue> localNotifyQueue_;
  std::shared_ptr<watcher::StatIdGenerator> idGenerator_;
  std::optional<std::pair<std::string, std::int64_t>> unchangedFolder_;  // handler thread only
  std::shared_ptr<OperationTransferCallback> callback_;
  std::unique_ptr<BaseOperationHandler> base_;  // last: its thread calls back into this handler
};

// A local create event for the item at `path`, as the watcher would report
// it: stamped and statted by `idGenerator`, with its inode number as file id.
// ErrOperationConflict when the item is of the other kind.
clienterror::Result<fsevent::EventPtr> NewLocalCreateEvent(watcher::StatIdGenerator& idGenerator,
                                                           const std::string& path, bool isDir);

// Adds the record of a folder this side has just made at `dir`. The kernel
// may have handed it an inode number a record elsewhere still holds (that
// record's item was replaced or removed, its report still to come): no
// live item shares a folder's number, so that record sets its number aside
// until its own report gives it the one at its path. Otherwise the folder
// would have no record, and what comes into it would fail to find it.
// True when a record at `dir` took the entry instead.
clienterror::Result<bool> AddRecordOfAFolderMadeHere(const runtime::Context& ctx, LocalSnapshot& local,
                                                     const log::Logger& logger, const std::string& dir,
                                                     const std::shared_ptr<entity::LocalSnapshotEntry>& entry);

// The number `id` of a file that has just come to `path` (carried, or
// landed by a download) may still be held by the record of a file removed
// meanwhile, its report still to come: that record sets its number aside,
// so the record at `path` can take it, and its own report still finds it by
// its path. A record whose path still holds the number is a second link's,
// and keeps it.
clienterror::Error TakeNumberFromARemovedFilesRecordAt(const runtime::Context& ctx, LocalSnapshot& local,
                                                       const log::Logger& logger, const std::string& id,
                                                       const std::string& path);

// Local helpers the handlers share; each works on the path itself, never
// through a link standing at it.
namespace localfs {
// Creates the folder and its missing parents (0777 before the umask); an
// existing folder is fine, anything else in the way is ENOTDIR. 0 or errno.
int MkdirAll(const std::string& path);
// rename(2) that never replaces: a taken target fails with EEXIST.
clienterror::Error RenameNoReplace(const std::string& from, const std::string& to);
// The item is modified locally: its time differs from the entry's.
bool ModifiedLocally(const fs::FileInfo& info, const entity::LocalSnapshotEntry& entry);
}  // namespace localfs

}  // namespace sylvane::syncoperationhandler
