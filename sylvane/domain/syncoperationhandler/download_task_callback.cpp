#include "sylvane/domain/syncoperationhandler/download_task_callback.h"

#include <unistd.h>

#include <cerrno>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/error_field.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/datatransfer/model/transfer_errors.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/domain/snapshot/store_gate.h"
#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/upload_operation_handler.h"

namespace sylvane::syncoperationhandler {

using entity::EntryState;
using entity::LocalSnapshotEntry;
using entity::RemoteSnapshotEntry;

std::shared_ptr<LocalSnapshotEntry> DownloadTaskCallback::GetEntryByTask(const TransferReport& task) {
  auto e = NewEntryByTask(task, EntryState::Downloading);
  e->ID = std::to_string(task.Ino);
  e->Name = task.CloudFileName.empty() ? runtime::BaseName(task.LocalPath) : task.CloudFileName;
  e->RemoteFileID = task.CloudFileID;
  e->RemoteRevisionID = task.CloudRevisionID;
  e->RemoteModifyAt = EntryNanos(task.CloudModifyAt);
  e->Hash = task.CloudSha1;
  return e;
}

clienterror::Error DownloadTaskCallback::AddLocalEntry(const runtime::Context& ctx, const std::string& parentPath,
                                                       const LocalPtr& entry) {
  auto& local = *handler_.Parts().localSnapshot;
  auto added = local.AddFileParentPath(ctx, parentPath, entry);
  if (!added) return {};
  if (!added.Is(snapshot::ErrorEntryExists)) return added;
  const std::string path = runtime::JoinPath(parentPath, entry->Name);
  auto stored = local.GetFileByPath(ctx, path);
  if (!stored) return stored.error();
  const auto seq = (*stored)->SeqID;
  const auto newSeq = entry->SeqID;
  const auto newTime = entry->LocalModify;
  return local.UpdateEntryByPath(ctx, path, entry, {[seq, newSeq, newTime](const LocalPtr& cur) {
                                   return cur->SeqID.Equal(seq) && newSeq.LargerThan(cur->SeqID) &&
                                          newTime > cur->LocalModify;
                                 }});
}

clienterror::Error DownloadTaskCallback::UpdateLocalEntry(const runtime::Context& ctx, const std::string& path,
                                                          const LocalPtr& entry) {
  const auto seq = entry->SeqID;
  const auto id = entry->ID;
  return handler_.Parts().localSnapshot->UpdateEntryByPath(
      ctx, path, entry, {[seq, id](const LocalPtr& cur) { return cur->SeqID.Equal(seq) && cur->ID == id; }});
}

clienterror::Error DownloadTaskCallback::UpdateRemoteEntry(const runtime::Context& ctx, const TransferReport& task) {
  auto& remote = *handler_.Parts().rmtSnapshot;
  auto got = remote.GetFileByPath(ctx, task.LocalPath);
  if (!got) return got.error();
  auto entry = std::make_shared<RemoteSnapshotEntry>(**got);
  const auto seq = entry->SeqID;
  entry->State = EntryState::Synced;
  const std::string id = task.CloudFileID;
  const std::string rev = task.CloudRevisionID;
  return remote.UpdateEntryByPath(ctx, task.LocalPath, entry,
                                  {[seq, id, rev](const std::shared_ptr<RemoteSnapshotEntry>& cur) {
                                    return cur->SeqID.Equal(seq) && cur->ID == id && cur->RevisionID == rev;
                                  }});
}

std::string DownloadTaskCallback::CloudHashOf(const runtime::Context& ctx, const TransferReport& task) {
  auto got = handler_.Parts().rmtSnapshot->GetFileByPath(ctx, task.LocalPath);
  if (!got || *got == nullptr) return {};
  const auto& cloud = **got;
  // Only the record of the very revision that came down tells its bytes.
  if (cloud.Type == entity::EntryType::Dir || cloud.ID != task.CloudFileID || task.CloudRevisionID.empty() ||
      cloud.RevisionID != task.CloudRevisionID)
    return {};
  return cloud.Hash;
}

bool DownloadTaskCallback::LinkEditSinceLanding(const runtime::Context& ctx, const std::string& path,
                                                const LocalSnapshotEntry& landed, const TransferReport& task) {
  auto& local = *handler_.Parts().localSnapshot;
  auto got = local.GetFileByPath(ctx, path);
  if (!got || *got == nullptr) return false;
  const LocalSnapshotEntry& cur = **got;
  const bool toGoUp = cur.State == EntryState::Uploading || cur.State == EntryState::WaitToUpload;
  if (cur.IsDir() || !toGoUp || !cur.RemoteFileID.empty() || !cur.SeqID.LargerThan(landed.SeqID)) return false;
  // The record must be of the file standing there now: one of a file the
  // target step set aside before the rename is that file's, at its new
  // name once its report is in.
  auto st = fs::Lstat(path);
  if (!st || st->IsDir || std::to_string(st->Inode) != cur.ID) return false;
  auto linked = std::make_shared<LocalSnapshotEntry>(cur);
  linked->RemoteFileID = landed.RemoteFileID;
  linked->RemoteRevisionID = landed.RemoteRevisionID;
  linked->RemoteModifyAt = landed.RemoteModifyAt;
  const auto seq = cur.SeqID;
  const std::string id = cur.ID;
  if (auto e = local.UpdateEntryByPath(ctx, path, linked, {[seq, id](const LocalPtr& now) {
                                         return now->SeqID.Equal(seq) && now->ID == id && now->RemoteFileID.empty();
                                       }})) {
    Warn("LinkEditSinceLanding", e, task);
    return false;
  }
  handler_.Logger().Infof("EditSinceLandingLinked", log::String("TaskID", task.TaskID), log::String("Path", path),
                          log::String("LocalID", id), log::String("CloudFileID", landed.RemoteFileID),
                          log::String("CloudRevisionID", landed.RemoteRevisionID));
  return true;
}

void DownloadTaskCallback::Warn(std::string_view what, const clienterror::Error& e, const TransferReport& task) {
  handler_.Logger().Warnf(what, log::ErrorWithStack(e), log::String("OperationID", task.CustomInfo),
                          log::String("TaskID", task.TaskID));
}

void DownloadTaskCallback::OnFileCreated(const TransferReport& task) {
  TransferReport temp = task;
  temp.LocalPath = task.TempPath;
  temp.CloudFileName.clear();
  auto entry = GetEntryByTask(temp);
  entry->State = EntryState::Downloading;
  const runtime::Context lasting = runtime::Context::Background(handler_.Context().ClockPtr());
  if (auto e = AddLocalEntry(lasting, runtime::DirPath(task.LocalPath), entry)) Warn("OnFileCreated", e, task);
}

std::string DownloadTaskCallback::LandedPath(const TransferReport& task) const {
  const std::string moved = handler_.Parts().localSnapshot->PathAfterRecentMoves(task.LocalPath);
  if (moved == task.LocalPath) return moved;
  auto st = fs::Lstat(moved);
  if (!st || st->IsDir || st->Inode != task.Ino) return task.LocalPath;
  return moved;
}

void DownloadTaskCallback::OnTaskComplete(const TransferReport& task) {
  auto entry = GetEntryByTask(task);
  const runtime::Context lasting = runtime::Context::Background(handler_.Context().ClockPtr());
  if (entry->Hash.empty()) entry->Hash = CloudHashOf(lasting, task);
  auto& local = *handler_.Parts().localSnapshot;
  const std::string landed = LandedPath(task);
  // The landed file's inode change time, while it is still the download's
  // (its rename into place moved it): a later scan reads the bytes only
  // once the inode changes again.
  if (auto st = fs::Lstat(landed); st && !st->IsDir && st->Inode == task.Ino && st->Size == entry->Size &&
                                   st->ModTime.UnixNano() == entry->LocalModify)
    entry->ChangeNanos = st->ChangeNanos;
  {
    // Both records turn synced between two stores, never across one.
    const auto hold = snapshot::EnterStoreGate(handler_.Parts().storeGate);
    if (!task.TempPath.empty()) {
      const std::string tempAt = landed == task.LocalPath ? task.TempPath : local.PathAfterRecentMoves(task.TempPath);
      auto temp = local.GetFileByPath(lasting, tempAt);
      if (temp && (*temp)->SeqID.Equal(task.SeqID)) {
        if (auto del = local.DeleteFileByPath(lasting, tempAt); !del) Warn("OnTaskComplete", del.error(), task);
      }
    }
    // The kernel may have handed the landed file the number of a file
    // removed meanwhile, its record's delete still to come.
    if (auto st = fs::Lstat(landed); st && !st->IsDir && st->Inode == task.Ino)
      if (auto e = TakeNumberFromARemovedFilesRecordAt(lasting, local, handler_.Logger(), entry->ID, landed))
        Warn("OnTaskComplete", e, task);
    auto localErr = AddLocalEntry(lasting, runtime::DirPath(landed), entry);
    if (localErr && LinkEditSinceLanding(lasting, landed, *entry, task)) localErr = {};
    if (localErr) Warn("OnTaskComplete", localErr, task);
    const auto remoteErr = UpdateRemoteEntry(lasting, task);
    if (remoteErr) Warn("OnTaskComplete", remoteErr, task);
    if (!localErr && !remoteErr) StoreTransferRecords(lasting, handler_.Parts(), task.LocalPath, handler_.Logger());
  }
  if (const auto& landing = handler_.Parts().landing) landing->End(task.TaskID);
  // The history line and the host's word come before the next turn: a turn
  // that finds no work reports the mapping completed.
  if (auto e = handler_.SaveHistoryByTransferTask(task))
    handler_.Logger().Infof("OnTaskComplete", log::NamedError("error", e), log::String("TaskID", task.TaskID));
  Notify(task, entry);
  PushOpDone(task);
}

void DownloadTaskCallback::RecordFailure(const TransferReport& task, const LocalPtr& entry) {
  if (!task.TempPath.empty())
    (void)handler_.Parts().localSnapshot->DeleteFileByPath(runtime::Context::Background(handler_.Context().ClockPtr()),
                                                           task.TempPath);
  if (auto e = UpdateLocalEntry(handler_.Context(), task.LocalPath, entry)) Warn("OnTaskCanceled", e, task);
  DropRecordOfAGoneCloudFile(task);
}

namespace {
// The cloud's word that it holds the task's file no longer, or not at the
// task's revision.
bool CloudFileGone(const clienterror::Error& err) {
  namespace ve = vesk::veskerror;
  return err.Is(datatransfer::model::ErrCloudRevisionGone) || err.Is(ve::ErrForbiddenFileInTheRecycleBin) ||
         err.Is(ve::ErrForbiddenFileInTrashedFolder) || err.Is(ve::ErrFileNotFound);
}
}  // namespace

void DownloadTaskCallback::DropRecordOfAGoneCloudFile(const TransferReport& task) {
  if (task.CloudFileID.empty() || !CloudFileGone(task.Error)) return;
  const runtime::Context lasting = runtime::Context::Background(handler_.Context().ClockPtr());
  // A file here (the download was an edit of it), or a record of one, is
  // left to the cloud's own report of the trash.
  if (auto st = fs::Lstat(task.LocalPath); st || !fs::IsNotExistError(st.error())) return;
  if (auto here = handler_.Parts().localSnapshot->GetFileByPath(lasting, task.LocalPath);
      here ? *here != nullptr : !here.error().Is(snapshot::ErrorEntryNotFound))
    return;
  auto& remote = *handler_.Parts().rmtSnapshot;
  auto rec = remote.GetFileByPath(lasting, task.LocalPath);
  if (!rec || *rec == nullptr) return;
  // Only the record the task was planned from: a later report (a newer
  // revision, or the file made again) keeps its own.
  const auto& e = **rec;
  if (e.Type != entity::EntryType::File || e.ID != task.CloudFileID || e.RevisionID != task.CloudRevisionID ||
      e.State == EntryState::Synced)
    return;
  if (auto del = remote.DeleteFileByPath(lasting, task.LocalPath); !del) {
    if (!del.error().Is(snapshot::ErrorEntryNotFound)) Warn("DropRecordOfAGoneCloudFile", del.error(), task);
    return;
  }
  handler_.Logger().Infof("CloudRecordOfAGoneFileDropped", log::String("TaskID", task.TaskID),
                          log::String("Path", task.LocalPath), log::String("FileID", task.CloudFileID),
                          log::String("RevisionID", task.CloudRevisionID), log::NamedError("error", task.Error));
}

void DownloadTaskCallback::ForgetMovedWork(const TransferReport& task) {
  // A stopped task lands nothing (its rename may have failed).
  if (const auto& landing = handler_.Parts().landing) landing->End(task.TaskID);
  if (task.TempPath.empty() || task.Ino == 0) return;
  auto& local = *handler_.Parts().localSnapshot;
  const runtime::Context lasting = runtime::Context::Background(handler_.Context().ClockPtr());
  const std::string name = runtime::BaseName(task.TempPath);
  // Where the working file went: its record's place or, that record gone
  // (the watcher's reports of the file), where the folders' renames took
  // its path. The name holds the task's id, the number is the task's own.
  std::string at;
  bool recorded = false;
  if (auto got = local.GetFilePathByID(lasting, std::to_string(task.Ino));
      got && *got != task.TempPath && runtime::BaseName(*got) == name) {
    auto rec = local.GetFileByPath(lasting, *got);
    if (!rec || *rec == nullptr || (*rec)->State != EntryState::Downloading || (*rec)->TaskID != task.TaskID) return;
    at = *got;
    recorded = true;
  } else {
    at = local.PathAfterRecentMoves(task.TempPath);
    if (at == task.TempPath) return;
  }
  if (auto st = fs::Lstat(at); st) {
    // Another item standing there keeps the record to its own events.
    if (st->IsDir || st->Inode != task.Ino) return;
    if (::unlink(at.c_str()) != 0 && errno != ENOENT) {
      Warn("ForgetMovedWork", fs::NewPathError("unlink", at, errno), task);
      return;
    }
  } else if (!fs::IsNotExistError(st.error()) || !recorded) {
    return;
  }
  if (recorded) {
    if (auto del = local.DeleteFileByPath(lasting, at); !del) {
      Warn("ForgetMovedWork", del.error(), task);
      return;
    }
  }
  handler_.Logger().Infof("MovedWorkingFileDropped", log::String("TaskID", task.TaskID), log::String("Path", at),
                          log::String("TempPath", task.TempPath));
}

clienterror::Error DownloadTaskCallback::OnBeforeRename(const TransferReport& task) {
  if (prepare_) {
    if (auto err = prepare_(handler_.Context(), task)) {
      Warn("OnBeforeRename", err, task);
      return err;
    }
  }
  if (const auto& landing = handler_.Parts().landing) landing->Begin(task.TaskID, task.LocalPath, task.CloudFileID);
  return {};
}

clienterror::Error DownloadTaskCallback::OnBeforeMakeFolder(const TransferReport& task) {
  if (!checkFolder_) return {};
  auto err = checkFolder_(handler_.Context(), task);
  if (err) Warn("OnBeforeMakeFolder", err, task);
  return err;
}

}  // namespace sylvane::syncoperationhandler
