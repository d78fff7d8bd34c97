/*
 * Settles a clash between a local file and a cloud item of the same name by comparing bytes, then
 * moving the local file to a conflict name and bringing the cloud's item down in its place.
 * SettleNameClash drives the sequence: stat, hash, SetFileAside, and DownloadToTheName when the
 * cloud item is recorded. Snapshot and disk have to agree, so SetFileAside changes the record
 * first and undoes that change if the rename fails. CreateCloudItemsBelow serves whole folders
 * instead: it gathers the remote records below one and passes each to the caller's function.
 */
#include "sylvane/domain/syncoperationhandler/name_clash.h"

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/error_field.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/logprovider/logprovider.h"
#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"

namespace sylvane::syncoperationhandler {

namespace {

namespace oe = operationerrors;

// Conflict names tried for one item before the last is taken as it is.
constexpr int kAsideNames = 100;

}  // namespace

std::string FreeAsideName(const std::string& path) {
  const std::string dir = runtime::DirPath(path);
  // This host's copy of the name, or, where the name already is one (a
  // clone of this machine made its copy under it), the next number; a
  // taken one counts on, "e(host)-2.txt", "e(host)-3.txt": never a copy
  // of a copy.
  std::string name = fs::NextLocalConflictName(runtime::BaseName(path));
  // A successful Lstat means the name is taken; any error ends the search. The loop makes at most
  // 98 steps (n from 2 to 99), and the name from the last step is returned without a look at the
  // disk. The answer holds only for the moment of the check, so the rename that follows can still
  // fail.
  for (int n = 2; n < kAsideNames && fs::Lstat(runtime::JoinPath(dir, name)); ++n)
    name = fs::NextLocalConflictName(name);
  return runtime::JoinPath(dir, name);
}

bool IsAsideNameOf(const std::string& name, const std::string& of) {
  std::string aside = fs::NextLocalConflictName(of);
  // Must use the same bound and the same stepping as FreeAsideName, or a name given there would
  // not be recognised here. Both reach 99 names: the first and 98 successors. The comparison after
  // the loop covers the last of them. `of` is a bare name, not a path.
  for (int n = 2; n < kAsideNames && aside != name; ++n) aside = fs::NextLocalConflictName(aside);
  return aside == name;
}

clienterror::Error SetFileAside(const runtime::Context& ctx, BaseOperationHandler& handler, const std::string& path,
                                const std::string& aside, AsideRecord record) {
  // The record goes first: the watcher's report may be handled the moment
  // the file lands at its new name, and one still found at the old name
  // then would make it a rename of the cloud file the record names.
  auto& local = *handler.Parts().localSnapshot;
  LocalSnapshot::EntryPtr dropped;
  bool renamed = false;
  if (record == AsideRecord::Drops) {
    if (auto del = local.DeleteFileByPath(ctx, path); del) {
      // Held so that a failed rename can put back this very entry. It stays null when there was no
      // record, which is no error, or when the delete failed; the rename goes ahead in both cases.
      dropped = *del;
    } else if (!del.error().Is(snapshot::ErrorEntryNotFound)) {
      handler.Logger().Warnf("StepAsideRecordStays", log::NamedError("error", del.error()), log::String("Path", path));
    }
  } else if (record == AsideRecord::Follows) {
    // Only the base name is passed, so `aside` has to lie in the same folder as `path`, as
    // FreeAsideName's results do.
    if (auto e = local.RenameFileByPath(ctx, path, runtime::BaseName(aside)); e)
      handler.Logger().Warnf("StepAsideRecordStays", log::NamedError("error", e), log::String("Path", path));
    else
      renamed = true;
  }
  if (auto e = localfs::RenameNoReplace(path, aside)) {
    clienterror::Error back;
    // At most one of the two undo steps runs, since `dropped` and `renamed` are set in separate
    // branches; `back` therefore holds one result. The second step starts from `aside`, where the
    // record stands by now. A failed undo is only logged, and the caller still gets the rename's
    // error.
    if (dropped != nullptr) back = local.AddFileParentPath(ctx, runtime::DirPath(path), dropped);
    if (renamed) back = local.RenameFileByPath(ctx, aside, runtime::BaseName(path));
    if (back)
      handler.Logger().Warnf("StepAsideRecordNotBack", log::NamedError("error", back), log::String("Path", path));
    return e;
  }
  return {};
}

clienterror::Result<NameClash> SettleNameClash(const runtime::Context& ctx, BaseOperationHandler& handler,
                                               const std::string& path, std::uint64_t ino,
                                               const CloudFileAtName& cloud) {
  auto st = fs::Lstat(path);
  if (!st) {
    // A missing file is an outcome, not a failure; other stat errors are returned as errors,
    // because they say nothing about whether the file is still there.
    if (fs::IsNotExistError(st.error())) return NameClash::Gone;
    return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "settleNameClash"));
  }
  // A folder or symlink at the name, or another inode, means something else has taken the place of
  // the file meant, and it must not be moved. With `ino` 42 and 43 found on disk the answer is
  // Gone; with `ino` 0 any plain file is accepted.
  if (st->IsDir || st->PathIsSymlink || (ino != 0 && st->Inode != ino)) return NameClash::Gone;
  // Sizes are compared first, so a local file of 7 bytes against a cloud size of 5 is never read.
  // A hash that cannot be computed counts as different: the file then steps aside and both
  // contents are kept.
  if (!cloud.Folder && !cloud.Hash.empty() && st->Size == cloud.Size) {
    if (auto mine = fs::GetSha1(path); mine && *mine == cloud.Hash) return NameClash::SameBytes;
  }
  const std::string aside = FreeAsideName(path);
  handler.Logger().Warnf("KeepBothOnNameClash", log::String("LocalPath", path), log::String("NewPath", aside),
                         log::String("CloudFileID", cloud.FileID));
  // The file set aside is synced with nothing: it goes up under the new
  // name as a file of its own.
  if (auto e = SetFileAside(ctx, handler, path, aside, AsideRecord::Drops))
    return std::unexpected(clienterror::Wrap(oe::ErrRenameLocalFileFailed, e, "settleNameClash"));
  if (!cloud.Recorded) return NameClash::SteppedAside;
  // An error from here does not undo the step aside: the local file stays at its conflict name.
  if (auto e = DownloadToTheName(ctx, handler, path, cloud)) return std::unexpected(e);
  return NameClash::SteppedAside;
}

namespace {

clienterror::Error MakeCloudFolderAtTheName(const runtime::Context& ctx, BaseOperationHandler& handler,
                                            const std::string& path, const CloudFileAtName& cloud) {
  // EEXIST is let through because the Lstat below decides: a folder already there is used as it
  // is, anything else ends in ErrOperationConflict.
  if (int e = localfs::MkdirAll(path); e != 0 && e != EEXIST)
    return clienterror::Wrap(oe::ErrCreateLocalDirFailed, fs::NewPathError("mkdir", path, e), "settleNameClash");
  auto st = fs::Lstat(path);
  if (!st) return clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "settleNameClash");
  if (!st->IsDir) return clienterror::New(oe::ErrOperationConflict, "settleNameClash", "Path", path);
  auto entry = std::make_shared<entity::LocalSnapshotEntry>();
  // The local id is the inode in decimal, so the folder has to exist and be statted before its
  // record can be built: inode 4711 gives "4711".
  entry->ID = std::to_string(st->Inode);
  entry->Name = runtime::BaseName(path);
  entry->RemoteFileID = cloud.FileID;
  entry->LocalModify = st->ModTime.UnixNano();
  entry->Type = entity::EntryType::Dir;
  entry->Source = entity::EntrySource::FromOperation;
  entry->SeqID = cloud.SeqID;
  entry->State = entity::EntryState::Synced;
  auto added = AddRecordOfAFolderMadeHere(ctx, *handler.Parts().localSnapshot, handler.Logger(), path, entry);
  if (!added) return added.error();
  handler.Logger().Infof("CloudFolderMadeAtTheName", log::String("Path", path),
                         log::String("CloudFileID", cloud.FileID));
  return {};
}

}  // namespace

clienterror::Error DownloadToTheName(const runtime::Context& ctx, BaseOperationHandler& handler,
                                     const std::string& path, const CloudFileAtName& cloud) {
  // Folders branch off before the task manager is looked at, so making one works without it.
  if (cloud.Folder) return MakeCloudFolderAtTheName(ctx, handler, path, cloud);
  const auto& parts = handler.Parts();
  DownloadTaskRequest t;
  t.LocalPath = path;
  t.Size = cloud.Size;
  t.CloudFileSize = cloud.Size;
  // Drive, file and revision go into the task id along with the path, so asking again for the same
  // revision at the same path gives the same id.
  t.CloudDriveID = cloud.DriveID;
  t.CloudFileID = cloud.FileID;
  t.CloudRevisionID = cloud.RevisionID;
  t.CloudCrc64 = cloud.Crc64;
  t.SeqID = cloud.SeqID;
  if (!parts.taskManager) return clienterror::New(oe::ErrCreateTransTaskFailed, "no task manager");
  if (auto e = parts.taskManager->CreateDownloadTransferTask(ctx, t))
    return clienterror::Wrap(oe::ErrCreateTransTaskFailed, e, "downloadToTheName");
  return {};
}

clienterror::Result<std::size_t> CreateCloudItemsBelow(const runtime::Context& ctx, RemoteSnapshot& remote,
                                                       const SyncOperationPtr& folder, const CloudItemCreate& create,
                                                       const CloudItemFailed& failed) {
  // Gathered first: the walk holds the snapshot's lock, and the creates
  // write to the snapshots.
  std::vector<std::pair<std::string, std::shared_ptr<entity::RemoteSnapshotEntry>>> items;
  // The callback only collects, leaving out the folder itself and null entries. Nothing sorts
  // `items` afterwards, so having parents before their contents rests on the order of the walk.
  if (auto e = remote.WalkPath(ctx, folder->LocalPath, [&](const std::string& path, const auto& entry) {
        if (path != folder->LocalPath && entry != nullptr) items.emplace_back(path, entry);
        return false;
      }))
    return std::unexpected(e);
  for (const auto& [path, entry] : items) {
    // Starts as a copy of the folder's operation, so whatever is not set below carries over from
    // it. The move fields are cleared because a child of a moved folder would otherwise name the
    // folder's old place as its own source.
    auto item = std::make_shared<syncoperation::SyncOperation>(*folder);
    item->LocalPath = path;
    item->Name = runtime::BaseName(path);
    item->MoveFromPath.clear();
    item->MoveFromParentID.clear();
    item->Type = entry->IsDir() ? 1 : 0;
    item->FileID = entry->ID;
    item->ParentID = entry->ParentID;
    item->DriveID = entry->DriveID;
    item->RevisionID = entry->RevisionID;
    item->Size = entry->Size;
    item->Hash = entry->Hash;
    item->RemoteModify = runtime::Time::FromUnixNano(entry->RemoteModify);
    item->Action = syncoperation::OperationAction::Create;
    auto r = create(logprovider::ContextWithOperation(ctx, item), item, *entry);
    if (!r && !r.error().Is(oe::ErrLocalDirExisted)) failed(item, r.error());
  }
  // Counts what was gathered, not what succeeded: 5 items of which 2 failed still give 5.
  return items.size();
}

}  // namespace sylvane::syncoperationhandler
