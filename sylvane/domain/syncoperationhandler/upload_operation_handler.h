#pragma once

// Carries out the upload-direction operations of a two-way mapping: a local
// change made real in the cloud. Folders are created, renamed, moved and
// trashed at once through the drive; file content becomes an upload task
// whose end the upload task callback records. Missing cloud ancestors of a
// new item are created on the way, and a folder chain that vanished in the
// cloud under the mapping's root is rebuilt from its highest missing level.
// All work runs on the base handler's thread; the callback is registered
// with the task manager from construction until Stop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/syncoperationhandler/base_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"

namespace sylvane::syncoperationhandler {

class UploadTaskCallback;

inline bool IsEntryNotFound(const clienterror::Error& e) { return e.Is(snapshot::ErrorEntryNotFound); }

// Nanoseconds of a time for an entry; an unknown time is the smallest value.
std::int64_t EntryNanos(const runtime::Time& t);
// The cloud's update time ("2026-01-02T03:04:05.678Z") in nanoseconds.
clienterror::Result<std::int64_t> CloudTimeNanos(const std::string& text);

class UploadOperationHandler : public components::SyncOperationHandler {
 public:
  // `handleFn` replaces the handler's own dispatch (the backup handler's).
  UploadOperationHandler(HandlerParts parts, UserSettingsPtr settings, OperationFunc handleFn = {});
  ~UploadOperationHandler() override;

  clienterror::Error Start() override { return base_->Start(); }
  void Stop() override;
  void Push(SyncOperationPtr op) override { base_->Push(std::move(op)); }
  void WaitEndOperationNotify() override { base_->WaitEndOperationNotify(); }

  BaseOperationHandler& Base() { return *base_; }
  // A backup's local side replaces what the cloud holds at its names, and
  // it never brings cloud files down: set before Start.
  void SetLocalReplacesCloud(bool on) { localReplacesCloud_ = on; }
  const std::shared_ptr<UploadTaskCallback>& Callback() const { return callback_; }

  using Action = std::function<OpResult(const runtime::Context&, const SyncOperationPtr&)>;
  // What one dispatch calls per action, and how it reports; the backup
  // handler replaces some actions.
  struct Dispatch {
    Action create, del, rename, move, modify;
    bool backup = false;               // failures at error level, its own success line
    std::function<bool()> deleteKept;  // a finished Delete that left no trace
  };
  void HandleOperation(const SyncOperationPtr& op);
  // Runs the operation and its follow-ups to the end, then records it.
  void RunOperation(const SyncOperationPtr& op, const Dispatch& d);
  OpResult DoCreateOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult DoDeleteOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult DoRenameOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult DoMoveOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult DoModifyOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  OpResult DoRenameToResolveConflictOp(const runtime::Context& ctx, const SyncOperationPtr& op);
  clienterror::Error DoNoOp(const runtime::Context& ctx, const SyncOperationPtr& op);

 private:
  using RemoteEntryPtr = std::shared_ptr<entity::RemoteSnapshotEntry>;

  // The file at `path` holds exactly the bytes of the synced cloud record.
  static bool HoldsCloudContent(const std::string& path, const entity::RemoteSnapshotEntry& cloud);
  // The cloud record is the upload in flight of the bytes the file at
  // `path` holds: a rename of that file carries the upload along.
  static bool UploadInFlightOf(const std::string& path, const entity::RemoteSnapshotEntry& cloud);

  clienterror::Result<CreatedDir> CreateVeskDir(const runtime::Context& ctx, const std::string& driveID,
                                                const std::string& parentID, const std::string& parentPath,
                                                const SyncOperationPtr& op);
  clienterror::Result<CreatedDir> CreateVeskDirAndRebuildAncestor(const runtime::Context& ctx,
                                                                  const std::string& parentPath,
                                                                  const std::string& name, const SyncOperationPtr& op);
  clienterror::Result<RemoteEntryPtr> CreateAncestorDir(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                        const std::string& path);
  clienterror::Result<RemoteEntryPtr> GetRemoteEntryForCreateDir(const SyncOperationPtr& op,
                                                                 const entity::RemoteSnapshotEntry& parent,
                                                                 const CreatedDir& resp);
  CreateDirOptions GetCreateDirOptions();
  UploadTaskRequest NewUploadTask(const SyncOperationPtr& op, const std::string& driveID);
  UploadTaskRequest GetUploadTaskByParentFile(const SyncOperationPtr& op, const entity::RemoteSnapshotEntry& parent);
  UploadTaskRequest GetUploadTaskByFile(const SyncOperationPtr& op, const entity::RemoteSnapshotEntry& file);
  clienterror::Error CreateUploadTask(const runtime::Context& ctx, const SyncOperationPtr& op,
                                      const UploadTaskRequest& task);
  clienterror::Error UpdateLocalEntry(const runtime::Context& ctx, const SyncOperationPtr& op);
  clienterror::Error UpdateLocalEntryWithCloudFileInfo(const runtime::Context& ctx, const std::string& path,
                                                       const entity::RemoteSnapshotEntry& remote);
  SyncOperationPtr ChangeToCreate(const SyncOperationPtr& op);
  // An edit of a file with no cloud record at its path whose local record
  // still links the cloud file it was synced with, recorded in the same
  // folder at a name nothing here holds any more, and holding that file's
  // bytes, under a name of this host's conflict copies: the file stepped
  // aside under its conflict name from a name it was renamed onto, the
  // rename never went up. The op becomes a rename of that cloud file; none
  // (the op goes up as a new file) otherwise.
  std::optional<SyncOperationPtr> RenameOfItsTwin(const runtime::Context& ctx, const SyncOperationPtr& op);
  std::optional<SyncOperationPtr> RenameOverAFreedName(const runtime::Context& ctx, const SyncOperationPtr& op);
  // A delete of synced file `cloud` whose bytes were renamed over another
  // name here: the record of its number stands there, linked to this cloud
  // file, on disk on that number, and the cloud holds nothing at that name
  // any more (the replaced file moved away there), in the same folder. The
  // op becomes the rename of the cloud file onto that name; none otherwise.
  clienterror::Result<bool> RenamedOverAFileTheCloudMovedOn(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                            const entity::RemoteSnapshotEntry& cloud);
  std::optional<SyncOperationPtr> RenameOfTheDeletedFile(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                         const entity::RemoteSnapshotEntry& cloud);
  // Whether the cloud holds folder `target` at or below item `id` (walking
  // the target's parents up to the mapping's folder).
  clienterror::Result<bool> CloudHoldsBelow(const runtime::Context& ctx, const std::string& driveID,
                                            const std::string& id, std::string target);
  // A move onto the name of an item deleted here in the same pass: the
  // cloud's records at and below that name, other than the moving item
  // `movingID`, go to the recycle bin, deepest first, each as the plan's own
  // delete would (a cloud edit made since stays).
  clienterror::Error TrashWhatTheMoveReplaces(const runtime::Context& ctx, const SyncOperationPtr& op,
                                              const std::string& movingID);
  // A rename the cloud refused because another item took the name
  // meanwhile: the renamed item steps aside under its conflict name, in the
  // cloud (keeping its id) and on disk. The cloud's answer for the item,
  // with the op now naming the conflict name; none when the local item is
  // no longer the renamed one or the cloud refuses that name too.
  clienterror::Result<std::optional<CloudFile>> RenameAsideOfTakenName(const runtime::Context& ctx,
                                                                       const SyncOperationPtr& op,
                                                                       const entity::RemoteSnapshotEntry& entry);
  // A file renamed here whose new name a download took since, setting the
  // file aside under this host's conflict name with its record: the op
  // then names the file where it stands, so the cloud file `cloudID` takes
  // that name.
  void FollowTheFileSetAside(const runtime::Context& ctx, const SyncOperationPtr& op, const std::string& cloudID);
  // A move the cloud answered under another name (its own was taken in the
  // target folder): the local item takes that name too, when it is still
  // the moved item and the name is free here, or held by an item new here
  // (which steps aside under its conflict name); the op then names it.
  void FollowTheCloudsName(const runtime::Context& ctx, const SyncOperationPtr& op, const std::string& name);
  // Whether `path` is held here by an item other than cloud file `id` that
  // cannot make room for it: a cloud record of another file, or a local
  // item linked to one.
  clienterror::Result<bool> CloudsNameHeldHere(const runtime::Context& ctx, const std::string& path,
                                               const std::string& id);
  // The local item at `path`, new here (no cloud copy), steps aside under
  // its conflict name with its record; false when it is linked to a cloud
  // copy or cannot move.
  bool NewItemStepsAside(const runtime::Context& ctx, const std::string& path);
  // Records the file at `path`, linked to `cloudID`, as synced with nothing
  // and waiting to go up: it goes up as a new file.
  void UnlinkFromCloudFile(const runtime::Context& ctx, const std::string& path, const std::string& cloudID);
  // A folder renamed or moved here that the cloud lost meanwhile goes up
  // anew; what it holds still has records synced with the cloud items that
  // went with it. Each item's record is set to go up again, and its create
  // comes round as a retry.
  void SendTheFoldersItemsAgain(const runtime::Context& ctx, const SyncOperationPtr& op);
  // Moves the local item of a folder move the cloud refused back to where
  // it came from; false when its old place is no longer free.
  clienterror::Result<bool> TakeLocalMoveBack(const runtime::Context& ctx, const SyncOperationPtr& op);
  // Whether a conflict rename of the cloud file `cloud` is stale: the local
  // item it was planned for has left the name. With nothing there now, the
  // file's download to the name is started. Holder of the aside gate only.
  clienterror::Result<bool> ConflictItemLeftTheName(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                    const entity::RemoteSnapshotEntry& cloud);
  // The error for an op whose local item is not at its path: the item moved
  // on (its folder with it) after the turn was planned, to be tried again
  // where its record stands then; otherwise `notFound` itself.
  clienterror::Error MissingLocalItem(const runtime::Context& ctx, const SyncOperationPtr& op,
                                      const clienterror::Error& notFound);
  // The rest of a create once no cloud item stands in the way: the folder
  // or the file's upload, under its parent (made when missing).
  OpResult CreateNewCloudFile(const runtime::Context& ctx, const SyncOperationPtr& op, const fs::FileInfo& st);
  // The cloud file of record `rec` at `path` has the name `now` gives it:
  // the record takes that name in its own folder before the new file's
  // record takes the path, also when the file has moved to another folder
  // since (the feed's report of the move carries it on from there).
  // Nothing when only its folder changed or the new name is held.
  clienterror::Error FollowCloudRename(const runtime::Context& ctx, const std::string& path,
                                       const entity::RemoteSnapshotEntry& rec, const CloudFile& now);
  // A local folder stands where the cloud file `rec` was synced (the file
  // was replaced on disk): that file goes to the recycle bin, unless the
  // cloud changed it since the sync (the folder then steps aside as it is
  // made).
  // A local folder whose own report is not in yet (no record) over a cloud
  // folder at its path: ErrOtherSideChangePending, so nothing goes up into
  // a cloud folder moved onto the name before the two are linked.
  clienterror::Error WaitForTheFoldersOwnCreate(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                const std::string& folder);
  clienterror::Error FolderReplacesSyncedFile(const runtime::Context& ctx, const SyncOperationPtr& op,
                                              const entity::RemoteSnapshotEntry& rec);
  // A local file made where a synced folder was (the folder removed or
  // replaced on disk; its items' deletes ran before, the plan holds this
  // create back for them): the cloud folder, still at the name, goes to the
  // recycle bin only when it is empty now, and its record with it. True
  // when it went; a folder that still holds something the cloud kept stays,
  // and the file steps aside as it goes up.
  clienterror::Result<bool> FileReplacesSyncedFolder(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                     const entity::RemoteSnapshotEntry& rec);
  // The cloud refused the trash of a folder deleted here: it still holds
  // items this side's delete did not take (new there, or kept for a newer
  // change). The folder comes back here as the cloud's, with its record,
  // missing folders above it too, so that those items come down into it
  // and it follows the cloud's later rename or move; made bare by their
  // download it would be a new folder of the old name. True when the
  // folder is back; false (nothing made) where its path holds something
  // else or a folder on the way is no longer the cloud's synced one.
  clienterror::Result<bool> BringBackAFolderTheCloudKept(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                         const entity::RemoteSnapshotEntry& rec);
  // What the cloud records still hold in that folder, back here, comes
  // down into it: the items whose deletes the cloud kept (a newer edit
  // there) are synced records that nothing else brings down. Folders are
  // made with their records, files fetched; one not synced yet has its own
  // download coming, and what stands here already (a folder inside that
  // came back first, with its items) is left as it is.
  clienterror::Error BringDownWhatAKeptFolderHolds(const runtime::Context& ctx, const SyncOperationPtr& op);
  // The folder `made` holds the op's name in the cloud now: a file record
  // still there (a cloud file renamed out of the way this turn, its new name
  // still to come with the change feed) gives the name up to it.
  clienterror::Error TakeNameFromARenamedFile(const runtime::Context& ctx, const SyncOperationPtr& op,
                                              const RemoteEntryPtr& made);
  // The cloud file got a revision other than the one `rec` records (another
  // device's edit): the local edit is kept beside it, not sent over it.
  // True when the local file stepped aside (or is no longer there). A file
  // the cloud renamed or moved since `rec` fails with
  // ErrOtherSideChangePending: its edit goes up after the move comes down.
  // A newer cloud revision of the same bytes is no edit; its id goes to
  // `sameBytesHead` when given.
  clienterror::Result<bool> KeepCloudEditMadeSinceSync(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                       const entity::RemoteSnapshotEntry& rec,
                                                       std::string* sameBytesHead = nullptr);
  // The cloud revision the local file at `path`, a new revision of `rec`'s
  // file, was made on: the synced record's, or while the record stands for
  // a change under way, the one the local entry was last synced with.
  // Empty where the local file replaces whatever the cloud holds.
  std::string RevisionReplaced(const runtime::Context& ctx, const std::string& path,
                               const entity::RemoteSnapshotEntry& rec);
  // The cloud file's head, with the same exceptions.
  clienterror::Result<std::optional<CloudFile>> CloudHeadOf(const runtime::Context& ctx,
                                                            const entity::RemoteSnapshotEntry& rec);
  static bool EditedSince(const CloudFile& head, const entity::RemoteSnapshotEntry& rec);
  // Another name or folder than the record's.
  static bool MovedSince(const CloudFile& head, const entity::RemoteSnapshotEntry& rec);
  // A newer revision of the same bytes than `rec`'s goes to `sameBytesHead`.
  static void NoteSameBytesHead(const CloudFile& head, const entity::RemoteSnapshotEntry& rec,
                                std::string* sameBytesHead);
  // This engine's download of cloud file `cloudID` stands renamed into
  // place at `path`, its completion not recorded yet.
  bool DownloadLandingAt(const std::string& path, const std::string& cloudID) const;
  // The local entry at `path` records `cloudID` as the cloud item it was
  // synced with.
  bool LinkedTo(const runtime::Context& ctx, const std::string& path, const std::string& cloudID);
  // The same for the local item of id `localID`, wherever it stands.
  bool LinkedByID(const runtime::Context& ctx, const std::string& localID, const std::string& cloudID);

  UserSettingsPtr settings_;
  bool localReplacesCloud_ = false;
  Dispatch dispatch_;
  std::shared_ptr<UploadTaskCallback> callback_;
  std::unique_ptr<BaseOperationHandler> base_;  // last: its thread calls back into this handler
};

}  // namespace sylvane::syncoperationhandler
