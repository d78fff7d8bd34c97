#include "sylvane/domain/syncoperationhandler/upload_task_callback.h"

#include <algorithm>
#include <optional>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/error_field.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/domain/snapshot/store_gate.h"
#include "sylvane/domain/snapshot/snapshot.h"
#include "sylvane/domain/syncoperationhandler/name_clash.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"
#include "sylvane/domain/syncoperationhandler/upload_operation_handler.h"

namespace sylvane::syncoperationhandler {

namespace oe = operationerrors;

using entity::EntryState;
using entity::LocalSnapshotEntry;
using entity::RemoteSnapshotEntry;
using RemotePtr = std::shared_ptr<RemoteSnapshotEntry>;

std::shared_ptr<RemoteSnapshotEntry> UploadTaskCallback::GetEntryByTask(const TransferReport& task) {
  auto e = NewEntryByTask(task, EntryState::Uploading);
  e->ID = task.CloudFileID;
  e->ParentID = task.CloudParentFileID;
  e->Name = task.CloudFileName;
  e->DisplayName = task.CloudFileName;
  e->DriveID = task.CloudDriveID;
  e->RevisionID = task.CloudRevisionID;
  e->RemoteModify = EntryNanos(task.CloudModifyAt);
  e->Hash = task.LocalSha1;
  return e;
}

clienterror::Error UploadTaskCallback::AddRemoteEntry(const runtime::Context& ctx, const std::string& parentPath,
                                                      const RemotePtr& entry) {
  auto& remote = *handler_.Parts().rmtSnapshot;
  auto added = remote.AddFileParentPath(ctx, parentPath, entry);
  if (!added) return {};
  const std::string path = runtime::JoinPath(parentPath, entry->Name);
  auto stored = remote.GetFileByPath(ctx, path);
  if (!stored) return stored.error();
  const auto seq = (*stored)->SeqID;
  const auto id = (*stored)->ID;
  // A refused replacement is this write's failure, not a success.
  return remote.UpdateEntryByPath(ctx, path, entry,
                                  {[seq, id](const RemotePtr& cur) { return cur->SeqID.Equal(seq) && cur->ID == id; }});
}

bool UploadTaskCallback::CloudListsFolder(const runtime::Context& ctx, const std::string& path, const std::string& id) {
  auto got = handler_.Parts().rmtSnapshot->GetFileByPath(ctx, path);
  // A failing read is no word on the folder: the record goes in as before.
  if (!got) return !got.error().Is(snapshot::ErrorEntryNotFound);
  return *got != nullptr && (*got)->Type == entity::EntryType::Dir && (id.empty() || (*got)->ID == id);
}

clienterror::Error UploadTaskCallback::AddRemoteEntryInListedFolder(
    const runtime::Context& ctx, const TransferReport& task,
    const std::shared_ptr<entity::RemoteSnapshotEntry>& entry) {
  const std::string parent = runtime::DirPath(task.LocalPath);
  if (CloudListsFolder(ctx, parent, task.CloudParentFileID)) return AddRemoteEntry(ctx, parent, entry);
  handler_.Logger().Infof("UploadsFolderGoneFromTheCloud", log::String("Path", task.LocalPath),
                          log::String("TaskID", task.TaskID), log::String("Entry", entry->ID));
  return {};
}

clienterror::Result<std::string> UploadTaskCallback::UpdateLocalEntry(const runtime::Context& ctx,
                                                                      const TransferReport& task) {
  auto& local = *handler_.Parts().localSnapshot;
  std::string path = task.LocalPath;
  auto got = local.GetFileByPath(ctx, path);
  // The user may have renamed or moved the file while it went up; the record
  // follows the file, and without its cloud id the rename would upload a copy.
  if (!got && task.Ino != 0 && got.error().Is(snapshot::ErrorEntryNotFound)) {
    if (auto moved = local.GetFilePathByID(ctx, std::to_string(task.Ino))) {
      auto found = local.GetFileByPath(ctx, *moved);
      // A record already linked to another cloud file is not this upload's.
      if (found && ((*found)->RemoteFileID.empty() || (*found)->RemoteFileID == task.CloudFileID)) {
        path = *moved;
        got = std::move(found);
      }
    }
  }
  if (!got) {
    handler_.Logger().Infof("updateLocalEntry", log::NamedError("error", got.error()));
    return std::unexpected(got.error());
  }
  auto entry = (*got)->Clone();
  const auto seq = entry->SeqID;
  entry->State = EntryState::Synced;
  entry->RemoteFileID = task.CloudFileID;
  entry->RemoteRevisionID = task.CloudRevisionID;
  entry->RemoteModifyAt = EntryNanos(task.CloudModifyAt);
  entry->Hash = task.LocalSha1;
  const std::int64_t size = task.Size;
  auto e = local.UpdateEntryByPath(ctx, path, entry, {[seq, size](const std::shared_ptr<LocalSnapshotEntry>& cur) {
                                     return cur->SeqID.Equal(seq) && cur->Size == size;
                                   }});
  if (e) {
    handler_.Logger().Infof("updateLocalEntry", log::NamedError("error", e));
    return std::unexpected(e);
  }
  return path;
}

clienterror::Error UploadTaskCallback::UpdateRemoteEntry(const runtime::Context& ctx, const std::string& path,
                                                         const RemotePtr& entry) {
  const auto seq = entry->SeqID;
  const auto rev = entry->RevisionID;
  const auto id = entry->ID;
  return handler_.Parts().rmtSnapshot->UpdateEntryByPath(ctx, path, entry, {[seq, rev, id](const RemotePtr& cur) {
                                                           return cur->SeqID.Equal(seq) && cur->RevisionID == rev &&
                                                                  cur->ID == id;
                                                         }});
}

std::optional<clienterror::Error> UploadTaskCallback::UpdateFollowedRecord(const runtime::Context& ctx,
                                                                           const TransferReport& task,
                                                                           RemotePtr entry) {
  if (task.CloudFileID.empty() || task.TaskID.empty()) return std::nullopt;
  auto& remote = *handler_.Parts().rmtSnapshot;
  auto path = remote.GetFilePathByID(ctx, task.CloudFileID);
  if (!path || *path == task.LocalPath) return std::nullopt;
  auto got = remote.GetFileByPath(ctx, *path);
  // Only a record still waiting for this very task: a later change of the
  // file owns any other.
  if (!got || *got == nullptr || (*got)->State != EntryState::Uploading || (*got)->TaskID != task.TaskID)
    return std::nullopt;
  const auto& cur = **got;
  entry->Name = cur.Name;
  entry->DisplayName = cur.DisplayName;
  entry->ParentID = cur.ParentID;
  // The rename's answer is newer than the completion's time; its own report
  // must read as seen.
  entry->RemoteModify = std::max(entry->RemoteModify, cur.RemoteModify);
  handler_.Logger().Infof("UploadRecordFollowedRename", log::String("TaskID", task.TaskID), log::String("Path", *path));
  return UpdateRemoteEntry(ctx, *path, entry);
}

clienterror::Result<bool> UploadTaskCallback::CloudFolderInTheTree(const std::string& driveID, std::string folder) {
  const auto& parts = handler_.Parts();
  const runtime::Context lasting = runtime::Context::Background(handler_.Context().ClockPtr());
  auto root = parts.rmtSnapshot->GetFileByPath(lasting, parts.rootPath);
  if (!root) return std::unexpected(root.error());
  if (*root == nullptr || (*root)->ID.empty() || !parts.vesk)
    return std::unexpected(clienterror::New(oe::ErrRootNotExist, "no cloud root record"));
  SYLVANE_TRY(auto end, WalkCloudFoldersUp(lasting, *parts.vesk, driveID, std::move(folder), (*root)->ID));
  if (end == CloudWalkEnd::TooDeep)
    return std::unexpected(clienterror::New(oe::ErrGetRemoteFileFailed, "folder chain too deep"));
  return end == CloudWalkEnd::AtTop;
}

// Another device moved the file between the create and the completion. The
// completion dates the file and a move is not dated, so the feed's report of
// the move, read after this, would seem older than the record: the
// completion's answer is the cloud's word on the place, at the record's time.
void UploadTaskCallback::ReportCompletedPlace(const TransferReport& task, const RemotePtr& entry) {
  if (task.CompletedParentFileID.empty() || task.CompletedFileName.empty() || !handler_.Parts().doneQueue) return;
  const bool otherFolder = task.CompletedParentFileID != entry->ParentID;
  if (!otherFolder && task.CompletedFileName == entry->Name) return;
  // Into a folder the records do not know: one inside the synced tree is
  // new, its report still to come, and the report would take the file for
  // one that left the tree. One outside is where the file went: the report
  // takes it out, as the feed's report of such a move would.
  if (otherFolder) {
    auto folder = handler_.Parts().rmtSnapshot->GetFilePathByID(handler_.Context(), task.CompletedParentFileID);
    if (!folder) {
      auto inside = CloudFolderInTheTree(task.CloudDriveID, task.CompletedParentFileID);
      if (!inside || *inside) {
        handler_.Logger().Infof("UploadCompletedInAnUnknownFolder", log::String("TaskID", task.TaskID),
                                log::String("ParentFileID", task.CompletedParentFileID),
                                log::Error(inside ? folder.error() : inside.error()));
        return;
      }
      handler_.Logger().Infof("UploadCompletedOutsideTheTree", log::String("TaskID", task.TaskID),
                              log::String("ParentFileID", task.CompletedParentFileID));
    }
  }
  auto evt = std::make_shared<fsevent::Event>();
  evt->ID = entry->SeqID;
  evt->EventType = fsevent::EventType::NotifyEvent;
  evt->EventSource = fsevent::EventSource::Cloud;
  evt->Action = otherFolder ? fsevent::EventAction::Move : fsevent::EventAction::Rename;
  evt->Type = fsevent::EventFileType::File;
  evt->DriveID = entry->DriveID;
  evt->FileID = entry->ID;
  evt->ParentFileID = task.CompletedParentFileID;
  evt->Name = task.CompletedFileName;
  evt->RevisionID = entry->RevisionID;
  evt->Hash = entry->Hash;
  evt->Size = entry->Size;
  evt->CloudModifyTime = runtime::Time::FromUnixNano(entry->RemoteModify);
  handler_.Logger().Infof("UploadCompletedAtAnotherPlace", log::String("TaskID", task.TaskID),
                          log::String("ParentFileID", evt->ParentFileID), log::String("Name", evt->Name),
                          log::String("RecordParentID", entry->ParentID), log::String("RecordName", entry->Name));
  if (auto e = handler_.Parts().doneQueue->Push(std::move(evt)))
    handler_.Logger().Warnf("UploadCompletedAtAnotherPlace", log::NamedError("error", e),
                            log::String("TaskID", task.TaskID));
}

void UploadTaskCallback::OnTaskBegin(const TransferReport& task) {
  handler_.Logger().Infof("OnTaskBegin", log::String("TaskID", task.TaskID));
  TransferTaskCallback::OnTaskBegin(task);
}

void UploadTaskCallback::OnFileCreated(const TransferReport& task) {
  handler_.Logger().Infof("OnFileCreated", log::String("TaskID", task.TaskID));
  auto entry = GetEntryByTask(task);
  entry->State = EntryState::Uploading;
  // The creation's answer dates the file as the upload found it; a record
  // of it dated later (the cloud's rename, taken meanwhile) keeps its time,
  // or the feed's older reports of the file would read as news.
  if (auto stored = handler_.Parts().rmtSnapshot->GetFileByPath(handler_.Context(), task.LocalPath);
      stored && *stored != nullptr && (*stored)->ID == entry->ID)
    entry->RemoteModify = std::max(entry->RemoteModify, (*stored)->RemoteModify);
  // Not into a folder the cloud removed while the file went up (see the
  // completion): the folder's delete settles the file.
  if (auto e = AddRemoteEntryInListedFolder(handler_.Context(), task, entry))
    handler_.Logger().Errorf("AddRemoteEntryFailed", log::NamedError("error", e), log::String("TaskID", task.TaskID));
}

bool UploadTaskCallback::UploadAgainOnceTheHolderIsUp(const runtime::Context& ctx, const TransferReport& task,
                                                      const CloudFile& holder) {
  if (!holder.Hash.empty()) return false;
  auto st = fs::Lstat(task.LocalPath);
  if (!st || st->IsDir || st->PathIsSymlink || st->Size != holder.Size || (task.Ino != 0 && st->Inode != task.Ino))
    return false;
  auto made = CloudTimeNanos(holder.UpdatedAt);
  if (!made) return false;
  const runtime::Time now = handler_.Now();
  const auto age = std::chrono::nanoseconds(now.UnixNano() - *made);
  if (age >= kHashlessHolderLimit) return false;
  auto& local = *handler_.Parts().localSnapshot;
  auto rec = local.GetFileByPath(ctx, task.LocalPath);
  // A file new here, or one whose record still names a cloud file that is
  // gone (its folder was deleted and made again, and each device that kept
  // the folder sends its copy up anew): both go up as new files.
  if (!rec || *rec == nullptr || (*rec)->IsDir() || (*rec)->RemoteFileID == holder.FileID ||
      !handler_.Parts().retryQueue)
    return false;
  auto entry = (*rec)->Clone();
  entry->State = EntryState::WaitToUpload;
  const auto seq = (*rec)->SeqID;
  const std::string linked = (*rec)->RemoteFileID;
  if (auto e = local.UpdateEntryByPath(ctx, task.LocalPath, entry,
                                       {[seq, linked](const std::shared_ptr<entity::LocalSnapshotEntry>& cur) {
                                         return cur->SeqID.Equal(seq) && cur->RemoteFileID == linked;
                                       }}))
    return false;
  // Polled less often the longer the holder takes.
  const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::seconds>(age), kHolderPollMin, kHolderPollMax);
  if (auto e = handler_.Parts().retryQueue->Push(LocalCreateRetryEvent(task.LocalPath, *entry, now.Add(wait)))) {
    handler_.Logger().Warnf("UploadAgainOnceTheHolderIsUp", log::NamedError("error", e),
                            log::String("TaskID", task.TaskID));
    return false;
  }
  handler_.Logger().Infof("UploadAgainOnceTheHolderIsUp", log::String("TaskID", task.TaskID),
                          log::String("LocalPath", task.LocalPath), log::String("HolderFileID", holder.FileID),
                          log::Int64("WaitSeconds", wait.count()));
  return true;
}

bool UploadTaskCallback::SettleRefusedUpload(const TransferReport& task) {
  handler_.Logger().Infof("UploadRefusedNameTaken", log::String("TaskID", task.TaskID),
                          log::String("LocalPath", task.LocalPath), log::String("CloudFileID", task.CloudFileID));
  const runtime::Context lasting = runtime::Context::Background(handler_.Context().ClockPtr());
  CloudFileAtName cloud{task.CloudDriveID, task.CloudFileID, task.CloudRevisionID, "", 0, "", false, {}};
  std::optional<CloudFile> holder;
  if (handler_.Parts().vesk) {
    auto f = handler_.Parts().vesk->GetFile(lasting, task.CloudDriveID, task.CloudFileID, "");
    if (!f) {
      // The file left the name again, or the drive is out of reach: the
      // local file stays as it is, unlinked, and goes up at its next change.
      handler_.Logger().Warnf("UploadRefusedNameTaken", log::NamedError("error", f.error()),
                              log::String("TaskID", task.TaskID));
      return false;
    }
    if (f->Type == "file") {
      cloud.RevisionID = f->RevisionID;
      cloud.Hash = f->Hash;
      cloud.Size = f->Size;
      holder = *f;
    } else {
      cloud.Folder = true;
    }
  }
  // This engine's own upload of the same file under its former name (it
  // was renamed while going up) holds the name: its completion links the
  // file, and nothing is to be kept twice.
  auto& remote = *handler_.Parts().rmtSnapshot;
  if (auto at = remote.GetFilePathByID(lasting, task.CloudFileID)) {
    auto own = remote.GetFileByPath(lasting, *at);
    if (own && *own && (*own)->State == EntryState::Uploading && !(*own)->TaskID.empty() &&
        (*own)->TaskID != task.TaskID) {
      handler_.Logger().Infof("NameHeldByOwnUpload", log::String("TaskID", task.TaskID),
                              log::String("HolderTaskID", (*own)->TaskID));
      return false;
    }
  }
  if (holder && UploadAgainOnceTheHolderIsUp(lasting, task, *holder)) return false;
  if (auto rec = remote.GetFileByPath(lasting, task.LocalPath); rec && *rec && (*rec)->ID == task.CloudFileID) {
    cloud.Recorded = (*rec)->State == EntryState::Synced;
    cloud.SeqID = (*rec)->SeqID;
    cloud.Crc64 = (*rec)->Crc64;
  }
  auto clash = SettleNameClash(lasting, handler_, task.LocalPath, task.Ino, cloud);
  if (!clash) {
    handler_.Logger().Warnf("UploadRefusedNameTaken", log::NamedError("error", clash.error()),
                            log::String("TaskID", task.TaskID));
    return false;
  }
  if (*clash != NameClash::SameBytes) return false;
  // The same bytes are there already: one file, linked as if uploaded.
  TransferReport linked = task;
  linked.ExistedInCloud = false;
  linked.CloudRevisionID = cloud.RevisionID;
  OnTaskComplete(linked);
  return true;
}

bool UploadTaskCallback::SettleFailure(const TransferReport& task) {
  if (!task.Error.Is(vesk::veskerror::ErrPreconditionFailed) || task.CloudFileID.empty() || !handler_.Parts().vesk)
    return false;
  const runtime::Context lasting = runtime::Context::Background(handler_.Context().ClockPtr());
  auto warn = [&](const clienterror::Error& e) {
    handler_.Logger().Warnf("UploadRefusedCloudEdited", log::NamedError("error", e), log::String("TaskID", task.TaskID),
                            log::String("LocalPath", task.LocalPath));
    return false;
  };
  // A newer edit replaced the file sent meanwhile: its own upload meets
  // the refusal in turn.
  auto st = fs::Lstat(task.LocalPath);
  if (!st || st->IsDir || (task.Ino != 0 && st->Inode != task.Ino)) return false;
  auto head = handler_.Parts().vesk->GetFile(lasting, task.CloudDriveID, task.CloudFileID, "");
  if (!head) return warn(head.error());
  if (head->Type != "file") return false;
  handler_.Logger().Infof("UploadRefusedCloudEdited", log::String("TaskID", task.TaskID),
                          log::String("LocalPath", task.LocalPath), log::String("CloudFileID", task.CloudFileID),
                          log::String("HeadRevisionID", head->RevisionID));
  // The record at the name turns to the cloud's revision, to come down: the
  // download the step aside starts finds it at its completion, and the
  // cloud's report of that revision is not taken for something new.
  auto& remote = *handler_.Parts().rmtSnapshot;
  CloudFileAtName cloud{task.CloudDriveID, task.CloudFileID, head->RevisionID, head->Hash, head->Size, "", false, {}};
  RemotePtr before;
  if (auto rec = remote.GetFileByPath(lasting, task.LocalPath); rec && *rec && (*rec)->ID == task.CloudFileID) {
    before = *rec;
    auto down = std::make_shared<RemoteSnapshotEntry>(*before);
    down->RevisionID = head->RevisionID;
    down->Hash = head->Hash;
    down->Size = head->Size;
    down->Crc64.clear();  // the download learns the revision's own
    // A head that stands elsewhere was renamed or moved meanwhile, and the
    // feed's report of that is still to come: dated before the head, it
    // would read as old against the head's time, and the record would stay
    // at a name the file has left.
    const bool atTheRecordsPlace =
        head->Name == before->Name && (head->ParentFileID.empty() || head->ParentFileID == before->ParentID);
    if (auto t = CloudTimeNanos(head->UpdatedAt); t && atTheRecordsPlace) down->RemoteModify = *t;
    down->State = EntryState::Downloading;
    down->TaskID.clear();
    const auto seq = before->SeqID;
    const auto id = before->ID;
    if (!remote.UpdateEntryByPath(lasting, task.LocalPath, down, {[seq, id](const RemotePtr& cur) {
                                    return cur->SeqID.Equal(seq) && cur->ID == id;
                                  }})) {
      cloud.Recorded = true;
      cloud.SeqID = seq;
    }
  }
  auto clash = SettleNameClash(lasting, handler_, task.LocalPath, task.Ino, cloud);
  if (!clash || *clash == NameClash::Gone) {
    // Nothing stepped aside: the record goes back to what it was.
    if (cloud.Recorded) (void)remote.UpdateEntryByPath(lasting, task.LocalPath, before);
    if (!clash) return warn(clash.error());
    return false;
  }
  if (*clash == NameClash::SameBytes) {
    // Both devices wrote the same bytes: one file, linked as if uploaded.
    TransferReport linked = task;
    linked.State = kTaskCompleted;
    linked.Error = {};
    linked.CloudRevisionID = head->RevisionID;
    linked.CloudModifyAt = {};
    if (cloud.Recorded) linked.SeqID = cloud.SeqID;
    OnTaskComplete(linked);
    return true;
  }
  auto entry = GetEntryByTask(task);
  entry->State = EntryState::Canceled;
  PushOpDone(task);
  Notify(task, entry);
  return true;
}

void UploadTaskCallback::OnTaskComplete(const TransferReport& task) {
  handler_.Logger().Infof("OnTaskComplete", log::String("TaskID", task.TaskID));
  if (task.ExistedInCloud && !task.RapidUpload) {
    if (!SettleRefusedUpload(task)) PushOpDone(task);
    return;
  }
  auto entry = GetEntryByTask(task);
  if (task.CloudModifyAt.IsZero() && handler_.Parts().vesk) {
    if (auto f = handler_.Parts().vesk->GetFile(handler_.Context(), task.CloudDriveID, entry->ID, entry->RevisionID))
      if (auto t = CloudTimeNanos(f->UpdatedAt)) entry->RemoteModify = *t;
  }
  const runtime::Context lasting = runtime::Context::Background(handler_.Context().ClockPtr());
  auto fields = [&](const clienterror::Error& e) {
    return std::vector<log::Field>{log::NamedError("error", e), log::String("Path", task.LocalPath),
                                   log::String("TaskID", task.TaskID), log::String("Entry", entry->ID)};
  };
  // Whether both records went in at the place the upload was created at.
  bool atTheCreatedPlace = false;
  {
    // Both records turn synced between two stores, never across one.
    const auto hold = snapshot::EnterStoreGate(handler_.Parts().storeGate);
    if (task.RapidUpload) {
      if (auto e = AddRemoteEntry(lasting, runtime::DirPath(task.LocalPath), entry))
        handler_.Logger().Infof("AddRemoteEntry", fields(e));
    } else if (auto followed = UpdateFollowedRecord(handler_.Context(), task, entry)) {
      if (*followed) handler_.Logger().Infof("UpdateEntryByPath", fields(*followed));
    } else if (auto e = UpdateRemoteEntry(handler_.Context(), task.LocalPath, entry); !e) {
      atTheCreatedPlace = true;
    } else {
      handler_.Logger().Infof("UpdateEntryByPath", fields(e));
      // A task resumed after a restart holds its file id, so the file is not
      // created again and its creation may never have reached the snapshot
      // (the process ended between the task row and the snapshot write).
      // Without a record the cloud's report of this very file would be taken
      // as new and downloaded back.
      // Only into the folder the file went up to, still listed there: one
      // the cloud removed meanwhile would come back as an empty place (or
      // the folder made again at its name would take it) holding a record
      // of a file the cloud keeps in no folder of this path, and a file
      // made there later would read as another file at its name.
      if (e.Is(snapshot::ErrorEntryNotFound)) {
        if (auto a = AddRemoteEntryInListedFolder(lasting, task, entry))
          handler_.Logger().Infof("AddRemoteEntry", fields(a));
      }
    }
    if (auto linked = UpdateLocalEntry(lasting, task); !linked) {
      handler_.Logger().Infof("UpdateEntryByPath", fields(linked.error()));
      atTheCreatedPlace = false;
    } else {
      StoreTransferRecords(lasting, handler_.Parts(), *linked, handler_.Logger());
      // The user moved the file here meanwhile: its own move settles it.
      if (*linked != task.LocalPath) atTheCreatedPlace = false;
    }
  }
  // The history line and the host's word come before the next turn: a turn
  // that finds no work reports the mapping completed.
  (void)handler_.SaveHistoryByTransferTask(task);
  Notify(task, entry);
  if (atTheCreatedPlace) ReportCompletedPlace(task, entry);
  PushOpDone(task);
}

void UploadTaskCallback::RecordFailure(const TransferReport& task, const RemotePtr& entry) {
  auto followed = UpdateFollowedRecord(handler_.Context(), task, entry);
  auto e = followed ? *followed : UpdateRemoteEntry(handler_.Context(), task.LocalPath, entry);
  if (e)
    handler_.Logger().Infof("UpdateEntryByPath", log::NamedError("error", e), log::String("Path", task.LocalPath),
                            log::String("TaskID", task.TaskID));
}

}  // namespace sylvane::syncoperationhandler
