#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/common/datatransfer/model/transfer_errors.h"
#include "sylvane/common/log/error_field.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/logprovider/logprovider.h"
#include "sylvane/domain/snapshot/snapshot.h"
#include "sylvane/domain/snapshot/store_gate.h"
#include "sylvane/domain/syncoperationhandler/download_task_callback.h"
#include "sylvane/domain/syncoperationhandler/name_clash.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"

namespace sylvane::syncoperationhandler {

namespace oe = operationerrors;
using entity::EntryState;
using entity::EntryType;
using syncoperation::OperationAction;

namespace localfs {

int MkdirAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const std::string parent = runtime::DirPath(path);
  if (parent != path) {
    if (int e = MkdirAll(parent); e != 0) return e;
  }
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  const int e = errno;
  // Made by someone else meanwhile: fine when it is a folder.
  if (e == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return e == EEXIST ? ENOTDIR : e;
}

clienterror::Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return fs::NewPathError("rename", from + " " + to, errno);
}

bool ModifiedLocally(const fs::FileInfo& info, const entity::LocalSnapshotEntry& entry) {
  return info.ModTime.UnixNano() != entry.LocalModify;
}

}  // namespace localfs

clienterror::Result<fsevent::EventPtr> NewLocalCreateEvent(watcher::StatIdGenerator& idGenerator,
                                                           const std::string& path, bool isDir) {
  auto evt = fsevent::NewLocalNotifyEvent(path, "", fsevent::EventAction::Create, isDir);
  const auto got = idGenerator.StatAndGenSeqID(path);
  if (!got.info) return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, got.err, "StatLocalFile"));
  if (got.info->IsDir != isDir) return std::unexpected(clienterror::New(oe::ErrOperationConflict, "OperationConflict"));
  evt->ID = got.id;
  evt->LocalModifyTime = got.info->ModTime;
  SYLVANE_TRY(evt->FileID, fs::GetInodeString(path));
  if (!isDir) evt->Size = got.info->Size;
  return evt;
}

clienterror::Result<bool> AddRecordOfAFolderMadeHere(const runtime::Context& ctx, LocalSnapshot& local,
                                                     const log::Logger& logger, const std::string& dir,
                                                     const std::shared_ptr<entity::LocalSnapshotEntry>& entry) {
  auto added = local.AddFileParentPath(ctx, runtime::DirPath(dir), entry);
  if (!added) return false;
  if (!added.Is(snapshot::ErrorEntryExists)) return std::unexpected(added);
  auto held = local.GetFileByPath(ctx, dir);
  if (held && *held != nullptr) {
    if (auto e = local.UpdateEntryByPath(ctx, dir, entry)) return std::unexpected(e);
    return true;
  }
  if (!held && !held.error().Is(snapshot::ErrorEntryNotFound)) return std::unexpected(held.error());
  SYLVANE_TRY(const std::string at, local.GetFilePathByID(ctx, entry->ID));
  if (at == dir) return std::unexpected(added);
  SYLVANE_TRY(auto other, local.GetFileByPath(ctx, at));
  auto aside = std::make_shared<entity::LocalSnapshotEntry>(*other);
  aside->ID = snapshot::SetAsideLocalID(aside->ID);
  logger.Infof("NumberSetAsideForAFolderMadeHere", log::String("Folder", dir), log::String("RecordPath", at),
               log::String("ID", entry->ID));
  if (auto e = local.UpdateEntryByPath(ctx, at, aside)) return std::unexpected(e);
  if (auto e = local.AddFileParentPath(ctx, runtime::DirPath(dir), entry)) return std::unexpected(e);
  return false;
}

clienterror::Error TakeNumberFromARemovedFilesRecordAt(const runtime::Context& ctx, LocalSnapshot& local,
                                                       const log::Logger& logger, const std::string& id,
                                                       const std::string& path) {
  auto at = local.GetFilePathByID(ctx, id);
  if (!at) return at.error().Is(snapshot::ErrorEntryNotFound) ? clienterror::Error{} : at.error();
  if (*at == path) return {};
  // Still on that number there, the other file is a second link: the clash
  // is a real one.
  if (auto st = fs::Lstat(*at); st && std::to_string(st->Inode) == id) return {};
  auto held = local.GetFileByPath(ctx, *at);
  if (!held) return held.error();
  if (*held == nullptr) return {};
  auto aside = std::make_shared<entity::LocalSnapshotEntry>(**held);
  aside->ID = snapshot::SetAsideLocalID(aside->ID);
  logger.Infof("NumberSetAsideForAFileCarriedHere", log::String("Path", path), log::String("RecordPath", *at),
               log::String("ID", id));
  return local.UpdateEntryByPath(ctx, *at, aside);
}

namespace {

bool IsExistError(const clienterror::Error& err) {
  const int e = fs::ErrnoOf(err);
  return e == EEXIST || e == ENOTEMPTY;
}

// The item's status, links not followed: a link or a pipe at a path is an
// item of its own, never what it points to.
clienterror::Result<fs::FileInfo> StatItem(const std::string& path) { return fs::Lstat(path); }

bool ParentMissing(const std::string& path) {
  struct stat st {};
  return ::lstat(runtime::DirPath(path).c_str(), &st) != 0 && errno == ENOENT;
}

SyncOperationPtr TurnIntoCreate(const SyncOperationPtr& op) {
  op->Action = OperationAction::Create;
  return op;
}

// Carries the local record at `from` to `to`, in another folder and maybe
// under another name. Renamed where it stands, it would meet a record of
// the new name in the old folder; moved first, one of the old name in the
// new folder: where the way it takes is held, it passes through a spare
// name no other record has.
clienterror::Error CarryLocalRecord(const runtime::Context& ctx, LocalSnapshot& local, const std::string& from,
                                    const std::string& to, const std::string& id) {
  const std::string oldDir = runtime::DirPath(from), newDir = runtime::DirPath(to);
  const std::string oldName = runtime::BaseName(from), name = runtime::BaseName(to);
  if (name == oldName) return local.MoveFileByPath(ctx, from, newDir);
  auto held = [&](const std::string& path) {
    auto got = local.GetFileByPath(ctx, path);
    return got && *got != nullptr;
  };
  std::string via = name;
  if (held(runtime::JoinPath(oldDir, name)))
    via = held(runtime::JoinPath(newDir, oldName)) ? fs::CycleSpareName(oldName, id) : oldName;
  if (via != oldName)
    if (auto e = local.RenameFileByPath(ctx, from, via)) return e;
  if (auto e = local.MoveFileByPath(ctx, runtime::JoinPath(oldDir, via), newDir)) return e;
  if (via != name) return local.RenameFileByPath(ctx, runtime::JoinPath(newDir, via), name);
  return {};
}

std::string SeqText(const idgenerator::SequenceID& id) { return id.String(); }

}  // namespace

DownloadOperationHandler::DownloadOperationHandler(HandlerParts parts, std::shared_ptr<repo::RecycleBin> recycleBin,
                                                   OperationFunc handleFn)
    : recycleBin_(std::move(recycleBin)), root_(parts.rootPath.empty() ? "" : runtime::CleanPath(parts.rootPath)) {
  // Conflict names carry the host name; record it once if nobody has.
  if (!fs::RecordedHostname()) {
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) fs::RecordHostname(std::string(host));
  }
  OperationFunc dispatch =
      handleFn ? std::move(handleFn) : OperationFunc([this](const SyncOperationPtr& op) { HandleOperation(op); });
  base_ = std::make_unique<BaseOperationHandler>(std::move(parts), std::move(dispatch));
  callback_ = std::make_shared<DownloadTaskCallback>(
      *base_,
      [this](const runtime::Context& ctx, const TransferReport& task) {
        if (auto e = CheckEditOfAFileMovedOn(ctx, task)) return e;
        return PrepareDownloadTarget(ctx, task.LocalPath, task.TempPath, task.CloudFileID);
      },
      [this](const runtime::Context& ctx, const TransferReport& task) { return CheckDownloadFolder(ctx, task); });
  if (base_->Parts().taskManager) base_->Parts().taskManager->RegisterDownloadCallback(callback_);
}

DownloadOperationHandler::~DownloadOperationHandler() { Stop(); }

void DownloadOperationHandler::SetLocalNotifyQueue(std::shared_ptr<fseventqueue::EventQueue> queue,
                                                   std::shared_ptr<watcher::StatIdGenerator> idGenerator) {
  localNotifyQueue_ = std::move(queue);
  idGenerator_ = std::move(idGenerator);
}

void DownloadOperationHandler::Stop() {
  if (callback_ && base_->Parts().taskManager) base_->Parts().taskManager->UnRegisterDownloadCallback(callback_);
  base_->Stop();
}

clienterror::Error DownloadOperationHandler::GuardLocalPath(const std::string& path) const {
  auto refuse = [&](std::string_view why) {
    return clienterror::New(oe::ErrSkipOperation, "UnsafeLocalPath", "LocalPath", path, "Reason", std::string(why));
  };
  if (root_.empty() || root_.front() != '/') return refuse("no mapping folder");
  if (path.find('\0') != std::string::npos) return refuse("NUL in path");
  if (runtime::CleanPath(path) != path) return refuse("path not clean");
  const std::string prefix = root_ == "/" ? "/" : root_ + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return refuse("outside mapping");
  for (const auto& name : runtime::SplitNames(std::string_view(path).substr(prefix.size())))
    if (name.size() > NAME_MAX) return refuse("name too long");
  // The nearest existing folder on the way must still be inside the mapping
  // once links are resolved.
  std::string dir = runtime::DirPath(path);
  struct stat st {};
  while (dir.size() > root_.size() && ::lstat(dir.c_str(), &st) != 0) dir = runtime::DirPath(dir);
  const std::string rootReal = fs::RealPath(root_);
  if (rootReal.empty()) return refuse("mapping folder unresolved");
  const std::string dirReal = fs::RealPath(dir);
  if (dirReal != rootReal && !fs::ResolvesInside(dir, rootReal)) return refuse("leaves mapping through a link");
  return {};
}

clienterror::Error DownloadOperationHandler::GuardOperation(const SyncOperationPtr& op) const {
  if (!op->Name.empty() && (!runtime::IsSafeName(op->Name) || op->Name.size() > NAME_MAX))
    return clienterror::New(oe::ErrSkipOperation, "UnsafeName", "Name", op->Name);
  if (op->Action == OperationAction::NoOp) return {};
  if (auto e = GuardLocalPath(op->LocalPath)) return e;
  const bool usesSource = op->Action == OperationAction::Rename || op->Action == OperationAction::Move ||
                          op->Action == OperationAction::RenameToResolve;
  if (usesSource)
    if (auto e = GuardLocalPath(op->MoveFromPath)) return e;
  return {};
}

void DownloadOperationHandler::HandleOperation(const SyncOperationPtr& first) {
  auto& base = *base_;
  const runtime::Time start = base.Now();
  SyncOperationPtr op = first;
  for (;;) {
    const runtime::Context ctx =
        logprovider::ContextWithOperation(runtime::Context::Background(base.Context().ClockPtr()), op);
    base.Logger().Infof("HandleLocalOperation", logprovider::LogOperationDetail(op));
    OpResult r = std::unexpected(clienterror::Error());
    if (auto guard = GuardOperation(op)) {
      r = std::unexpected(guard);
    } else {
      switch (op->Action) {
        case OperationAction::Create:
          r = DoCreateOp(ctx, op);
          break;
        case OperationAction::Delete:
          r = DoDeleteOp(ctx, op);
          break;
        case OperationAction::Rename:
          r = DoRenameOp(ctx, op);
          break;
        case OperationAction::Move:
          r = DoMoveOp(ctx, op);
          break;
        case OperationAction::Modify:
          r = DoModifyOp(ctx, op);
          break;
        case OperationAction::NoOp:
          if (auto e = DoNoOp(ctx, op)) {
            r = std::unexpected(e);
          } else {
            r = SyncOperationPtr();
          }
          break;
        case OperationAction::RenameToResolve:
          r = DoRenameToResolveConflictOp(ctx, op);
          break;
        default:
          r = SyncOperationPtr();
          break;
      }
    }
    if (!r && !r.error().Is(oe::ErrLocalDirExisted)) {
      base.Logger().Warnf("HandleOperationFailed", logprovider::LogOperationDetail(op),
                          log::ErrorWithOption(r.error(), {log::WithErrorChain(), log::WithDetail()}));
      base.HandleFailedOperation(ctx, op, r.error());
      return;
    }
    if (r && *r) {
      op = *r;
      continue;
    }
    base.Logger().Infof("DownloadOperationHandleSuccess", logprovider::LogOperationDetail(op));
    break;
  }
  // File content is recorded when its transfer ends.
  const bool fileContent =
      op->Type != 1 && (op->Action == OperationAction::Create || op->Action == OperationAction::Modify);
  if (!fileContent) {
    if (auto e = base.SaveHistoryByOperation(op, start))
      base.Logger().Errorf("SaveHistoryByOperationFailed", logprovider::LogOperationDetail(op),
                           log::NamedError("error", e));
  }
}

clienterror::Result<std::shared_ptr<entity::LocalSnapshotEntry>> DownloadOperationHandler::GetSnapshotEntry(
    const SyncOperationPtr& op) {
  SYLVANE_TRY(auto info, StatItem(op->LocalPath));
  auto e = std::make_shared<entity::LocalSnapshotEntry>();
  e->ID = std::to_string(info.Inode);
  e->Name = op->Name;
  e->RemoteFileID = op->FileID;
  e->LocalModify = info.ModTime.UnixNano();
  e->Type = op->Type == 1 ? EntryType::Dir : EntryType::File;
  e->Hash = op->Hash;
  e->Size = op->Size;
  e->Source = entity::EntrySource::FromOperation;
  e->SeqID = op->SeqID;
  e->State = EntryState::Synced;
  return e;
}

DownloadTaskRequest DownloadOperationHandler::BuildDownloadTask(const SyncOperationPtr& op,
                                                                const entity::RemoteSnapshotEntry& remote) const {
  DownloadTaskRequest t;
  t.LocalPath = op->LocalPath;
  t.Size = op->Size;
  t.CloudFileSize = op->Size;
  t.CloudDriveID = remote.DriveID;
  t.CloudFileID = remote.ID;
  t.CloudRevisionID = remote.RevisionID;
  t.CloudCrc64 = remote.Crc64;
  t.CustomInfo = op->ID;
  t.SeqID = op->SeqID;
  return t;
}

OpResult DownloadOperationHandler::CreateDownloadTask(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                      const entity::RemoteSnapshotEntry& remote,
                                                      std::string_view where) {
  const DownloadTaskRequest task = BuildDownloadTask(op, remote);
  // The temporary file sits beside the target and must stay inside too.
  if (auto e = GuardLocalPath(task.TempPath())) return std::unexpected(e);
  const std::string taskID = task.TaskID();
  base_->Logger().Infof("CreateDownloadTask", log::String("opID", op->ID), log::String("evtID", op->EventID),
                        log::String("task_id", taskID));
  if (!base_->Parts().taskManager)
    return std::unexpected(clienterror::New(oe::ErrCreateTransTaskFailed, "no task manager"));
  if (auto e = base_->Parts().taskManager->CreateDownloadTransferTask(ctx, task)) {
    if (where == "doCreateOp") {
      base_->Logger().Errorf("doCreateOp", log::NamedError("error", e));
    } else {
      base_->Logger().Warnf(std::string_view(where), log::NamedError("error", e));
    }
    return std::unexpected(e);
  }
  return SyncOperationPtr();
}

clienterror::Error DownloadOperationHandler::RenameCloudAside(const SyncOperationPtr& op) {
  if (!base_->Parts().vesk) return clienterror::New(oe::ErrRenameRemoteFileFailed, "no drive facade");
  return base_->Parts().vesk->Rename(base_->Context(), op->DriveID, op->FileID, fs::AutoRenameCloudFile(op->Name));
}

clienterror::Result<bool> DownloadOperationHandler::RenameCloudAsideOfAFolder(const SyncOperationPtr& op) {
  const auto hold = snapshot::EnterStoreGate(base_->Parts().asideGate);
  auto st = StatItem(op->LocalPath);
  if (!st) {
    if (fs::IsNotExistError(st.error())) return false;
    return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "renameCloudAsideOfAFolder"));
  }
  if (!st->IsDir) return false;
  if (auto e = RenameCloudAside(op)) return std::unexpected(e);
  return true;
}

clienterror::Result<bool> DownloadOperationHandler::EmptiedFolderGivesWay(const runtime::Context& ctx,
                                                                          const SyncOperationPtr& op) {
  auto& local = *base_->Parts().localSnapshot;
  auto rec = local.GetFileByPath(ctx, op->LocalPath);
  if (!rec) {
    if (rec.error().Is(snapshot::ErrorEntryNotFound)) return false;
    return std::unexpected(rec.error());
  }
  const auto& e = *rec;
  if (e == nullptr || !e->IsDir() || e->State != EntryState::Synced || e->RemoteFileID.empty() ||
      e->RemoteFileID == op->FileID)
    return false;
  if (LinkedCloudItemRecorded(ctx, op->LocalPath)) return false;
  // Only an empty folder goes: anything in it keeps it.
  if (::rmdir(op->LocalPath.c_str()) != 0) return false;
  base_->Logger().Infof("EmptiedFolderGivesWay", logprovider::LogOperationDetail(op),
                        log::String("FolderCloudID", e->RemoteFileID));
  if (auto del = local.DeleteFileByPath(ctx, op->LocalPath); !del && !del.error().Is(snapshot::ErrorEntryNotFound))
    return std::unexpected(del.error());
  return true;
}

OpResult DownloadOperationHandler::DoCreateOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  const std::string normalized = NormalizeFilePath(op->LocalPath);
  if (normalized != op->LocalPath) {
    base_->Logger().Infof("NormalizeFilePath", log::String("OriginPath", op->LocalPath),
                          log::String("Op.LocalPath", normalized));
    op->LocalPath = normalized;
  }
  auto st = StatItem(op->LocalPath);
  if (!st && !fs::IsNotExistError(st.error()))
    return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "doCreateOp"));
  op->Name = runtime::BaseName(op->LocalPath);
  const bool dirOp = op->Type == 1;
  if (auto e = WaitForLocalFolderChange(ctx, op)) return std::unexpected(e);
  if (st && st->IsDir && !dirOp) {
    SYLVANE_TRY(const bool gone, EmptiedFolderGivesWay(ctx, op));
    if (gone) {
      st = StatItem(op->LocalPath);
      if (!st && !fs::IsNotExistError(st.error()))
        return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "doCreateOp"));
    }
  }
  if (st && st->IsDir && !dirOp) {
    // A local folder holds the name: the cloud file steps aside, unless the
    // folder stepped aside first (its upload met the same clash).
    SYLVANE_TRY(const bool aside, RenameCloudAsideOfAFolder(op));
    if (aside) return SyncOperationPtr();
    st = StatItem(op->LocalPath);
    if (!st && !fs::IsNotExistError(st.error()))
      return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "doCreateOp"));
  }
  if (st) {
    if (!st->IsDir && dirOp) {
      const std::string aside = runtime::JoinPath(runtime::DirPath(op->LocalPath), fs::AutoRenameLocalFile(op->Name));
      if (auto e = localfs::RenameNoReplace(op->LocalPath, aside))
        return std::unexpected(clienterror::Wrap(oe::ErrRenameLocalFileFailed, e, "doCreateOp"));
    }
  }
  if (!dirOp) {
    auto remote = CloudRecordOf(ctx, op, "doCreateOpRecordFoundByID");
    if (!remote) {
      if (remote.error().Is(snapshot::ErrorEntryNotFound)) return SyncOperationPtr();
      return std::unexpected(remote.error());
    }
    return CreateDownloadTask(ctx, op, **remote, "doCreateOp");
  }

  // A local folder renamed onto the name, its rename not handled yet: taken
  // for the cloud's folder it would link the two; its rename goes first.
  if (st && st->IsDir && RecordedElsewhere(ctx, op->LocalPath)) {
    base_->Logger().Infof("FolderAwaitsLocalChange", logprovider::LogOperationDetail(op),
                          log::String("Folder", op->LocalPath));
    return std::unexpected(oe::ErrOtherSideChangePending);
  }
  bool existed = false;
  if (int e = localfs::MkdirAll(op->LocalPath); e != 0) {
    if (e != EEXIST)
      return std::unexpected(
          clienterror::Wrap(oe::ErrCreateLocalDirFailed, fs::NewPathError("mkdir", op->LocalPath, e), "doCreateOp"));
    existed = true;
  }
  SYLVANE_TRY(auto entry, GetSnapshotEntry(op));
  entry->State = EntryState::Synced;
  auto& local = *base_->Parts().localSnapshot;
  if (existed) {
    if (auto e = local.AddFileParentPath(ctx, runtime::DirPath(op->LocalPath), entry)) {
      if (!e.Is(snapshot::ErrorEntryExists)) return std::unexpected(e);
      if (auto u = local.UpdateEntryByPath(ctx, op->LocalPath, entry)) return std::unexpected(u);
      return SyncOperationPtr();
    }
  } else {
    SYLVANE_TRY(const bool atItsPath, AddRecordOfAFolderMadeHere(ctx, local, base_->Logger(), op->LocalPath, entry));
    if (atItsPath) return SyncOperationPtr();
  }
  if (auto e = UpdateRemoteEntry(ctx, op)) return std::unexpected(e);
  if (existed) return std::unexpected(clienterror::New(oe::ErrLocalDirExisted, "doCreateOp"));
  return SyncOperationPtr();
}

OpResult DownloadOperationHandler::DoDeleteOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto st = StatItem(op->LocalPath);
  if (!st && !fs::IsNotExistError(st.error()))
    return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "doDeleteOp"));
  auto& local = *base_->Parts().localSnapshot;
  auto got = local.GetFileByPath(ctx, op->LocalPath);
  if (!got) {
    if (got.error().Is(snapshot::ErrorEntryNotFound)) return SyncOperationPtr();
    return std::unexpected(got.error());
  }
  const auto& entry = *got;
  const bool dirOp = op->Type == 1;
  // The cloud's delete of a folder only covers what the folder held then:
  // a change made in it later (a local edit, or this engine's upload of
  // one that reached the deleted folder) is newer than the delete, and the
  // folder comes back whole. Its items' deletes come first, each as part
  // of it; the first one to find the change brings the folder back.
  const std::int64_t since = op->RemoteModify.IsZero() ? 0 : op->RemoteModify.UnixNano();
  if (st && st->IsDir == dirOp) {
    // Where the folder above stays for changes made in it here, the item
    // alone is looked at: the turn that kept the folder found nothing in
    // the item the delete did not cover.
    const std::string folder = !op->InFolderThatStays ? DeletedFolderOf(ctx, op->LocalPath, dirOp)
                               : dirOp                ? op->LocalPath
                                                      : "";
    if (!folder.empty() && FolderChangedSince(ctx, folder, since, folder == op->LocalPath)) {
      // Only what changed comes back: what the delete covered goes now,
      // as the delete it waited for would have taken it.
      RecycleWhatTheDeleteCovered(ctx, folder, since);
      return KeepChangedSinceDelete(ctx, op, folder, true);
    }
    // A later date on the record of a file that moved on is this engine's
    // own upload completing after the move, not a change the delete undoes.
    if (!dirOp && since != 0 && entry->RemoteModifyAt > since && !OldPlaceOfAMovedFile(ctx, op, *entry, *st)) {
      base_->Logger().Infof("ChangedSinceDelete", log::String("Path", op->LocalPath),
                            log::Int64("RemoteModifyAt", entry->RemoteModifyAt), log::Int64("DeletedAt", since));
      return KeepChangedSinceDelete(ctx, op, op->LocalPath, false);
    }
  }
  if (st) {
    bool keep = false;
    if (!dirOp && localfs::ModifiedLocally(*st, *entry)) {
      base_->Logger().Warnf("ModTimeNotMatch", logprovider::LogOperationDetail(op));
      keep = true;
    }
    if (st->IsDir != dirOp) keep = true;
    if (keep) {
      auto del = local.DeleteFileByPath(ctx, op->LocalPath);
      if (!del && !del.error().Is(snapshot::ErrorEntryNotFound)) return std::unexpected(del.error());
      return SyncOperationPtr();
    }
  }
  if (entry->Type == EntryType::File && entry->State == EntryState::Downloading) {
    if (auto e = CancelTaskForDeleteOperation(ctx, op))
      base_->Logger().Warnf("doDeleteOp", log::NamedError("error", e));
  }
  if (entry->State == EntryState::Uploading) {
    base_->Logger().Warnf("SkipDeleteUploadingFile", log::String("opID", op->ID), log::String("evtID", op->EventID));
    return SyncOperationPtr();
  }
  if (!recycleBin_) return std::unexpected(clienterror::New(repo::ErrRecycleBinNotImplemented, "no recycle bin"));
  if (auto e = recycleBin_->Recycle(op->LocalPath); e && !e.Is(repo::ErrRecycleBinNoSuchFile))
    return std::unexpected(e);
  auto del = local.DeleteFileByPath(ctx, op->LocalPath);
  if (!del) return std::unexpected(del.error());
  return SyncOperationPtr();
}

bool DownloadOperationHandler::OldPlaceOfAMovedFile(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                    const entity::LocalSnapshotEntry& entry, const fs::FileInfo& st) {
  if (op->FileID.empty() || entry.RemoteFileID != op->FileID || entry.Hash.empty()) return false;
  if (localfs::ModifiedLocally(st, entry)) return false;
  auto& remote = *base_->Parts().rmtSnapshot;
  auto now = remote.GetFilePathByID(ctx, op->FileID);
  if (!now || *now == op->LocalPath) return false;
  auto cloud = remote.GetFileByID(ctx, op->FileID);
  if (!cloud || *cloud == nullptr || (*cloud)->Hash != entry.Hash) return false;
  base_->Logger().Infof("DeleteEmptiesAMovedFilesOldPlace", log::String("Path", op->LocalPath),
                        log::String("NowAt", *now), log::String("CloudFileID", op->FileID));
  return true;
}

DownloadOperationHandler::SinceDelete DownloadOperationHandler::ItemSinceDelete(const runtime::Context& ctx,
                                                                                const std::string& path,
                                                                                const fs::FileInfo& st,
                                                                                std::int64_t since) {
  auto got = base_->Parts().localSnapshot->GetFileByPath(ctx, path);
  if (!got || *got == nullptr) {
    // Items the engine never syncs have no record either: working files,
    // hidden ones, names that are not UTF-8, second links of a file.
    const std::string name = runtime::BaseName(path);
    if (fs::IsTempFilePath(name) || fs::IsUnderHiddenPath(name) || !fs::IsUtf8Name(name))
      return SinceDelete::kNotSynced;
    if (!st.IsDir && (!S_ISREG(st.Mode) || st.Nlink > 1)) return SinceDelete::kNotSynced;
    base_->Logger().Infof("ChangedSinceDelete", log::String("Path", path), log::String("Why", "no record"));
    return SinceDelete::kChanged;
  }
  const auto& entry = **got;
  if (st.IsDir) return ChangedSince(ctx, path, since) ? SinceDelete::kChanged : SinceDelete::kCovered;
  const bool synced = entry.State == EntryState::Synced || entry.State == EntryState::Downloading ||
                      entry.State == EntryState::WaitToDownload;
  const bool sentLater = since != 0 && entry.RemoteModifyAt > since;
  if (!synced || localfs::ModifiedLocally(st, entry) || sentLater) {
    base_->Logger().Infof("ChangedSinceDelete", log::String("Path", path),
                          log::String("State", std::string(entity::String(entry.State))),
                          log::Int64("RemoteModifyAt", entry.RemoteModifyAt), log::Int64("DeletedAt", since));
    return SinceDelete::kChanged;
  }
  return SinceDelete::kCovered;
}

namespace {
std::vector<std::string> NamesIn(const std::string& dir, bool* unreadable) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  *unreadable = d == nullptr && errno != ENOENT;
  if (d == nullptr) return names;
  while (const dirent* de = ::readdir(d)) {
    const std::string_view name = de->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}
}  // namespace

bool DownloadOperationHandler::ChangedSince(const runtime::Context& ctx, const std::string& dir, std::int64_t since) {
  bool unreadable = false;
  const auto names = NamesIn(dir, &unreadable);
  // A folder that cannot be read keeps what it holds.
  if (unreadable) return true;
  for (const auto& name : names) {
    const std::string path = runtime::JoinPath(dir, name);
    auto st = StatItem(path);
    if (!st) continue;
    if (ItemSinceDelete(ctx, path, *st, since) == SinceDelete::kChanged) return true;
  }
  return false;
}

void DownloadOperationHandler::RecycleWhatTheDeleteCovered(const runtime::Context& ctx, const std::string& dir,
                                                           std::int64_t since) {
  if (!recycleBin_) return;
  bool unreadable = false;
  for (const auto& name : NamesIn(dir, &unreadable)) {
    const std::string path = runtime::JoinPath(dir, name);
    auto st = StatItem(path);
    if (!st) continue;
    const SinceDelete what = ItemSinceDelete(ctx, path, *st, since);
    if (what == SinceDelete::kNotSynced) continue;
    if (what == SinceDelete::kChanged) {
      if (st->IsDir) RecycleWhatTheDeleteCovered(ctx, path, since);
      continue;
    }
    // A download still under way stays with the folder, as it did.
    if (!st->IsDir) {
      auto rec = base_->Parts().localSnapshot->GetFileByPath(ctx, path);
      if (!rec || *rec == nullptr || (*rec)->State != EntryState::Synced) continue;
    }
    if (auto e = recycleBin_->Recycle(path); e && !e.Is(repo::ErrRecycleBinNoSuchFile)) {
      base_->Logger().Warnf("CoveredItemNotRecycled", log::NamedError("error", e), log::String("Path", path));
      continue;
    }
    if (auto del = base_->Parts().localSnapshot->DeleteFileByPath(ctx, path);
        !del && !del.error().Is(snapshot::ErrorEntryNotFound))
      base_->Logger().Warnf("CoveredItemRecordStays", log::NamedError("error", del.error()), log::String("Path", path));
    base_->Logger().Infof("CoveredItemGoesWithTheDelete", log::String("Path", path));
  }
}

std::string DownloadOperationHandler::DeletedFolderOf(const runtime::Context& ctx, const std::string& path,
                                                      bool isDir) {
  std::string top = isDir ? path : "";
  auto& remote = *base_->Parts().rmtSnapshot;
  const std::string prefix = root_ == "/" ? "/" : root_ + "/";
  for (std::string dir = runtime::DirPath(path); dir.size() > prefix.size() && dir.starts_with(prefix);
       dir = runtime::DirPath(dir)) {
    auto listed = remote.GetFileByPath(ctx, dir);
    if (listed && *listed != nullptr) break;
    // A folder moved here on this side whose move has not reached the cloud
    // records yet is listed at its old place: it is not the one deleted.
    if (LinkedCloudItemRecorded(ctx, dir)) break;
    top = dir;
  }
  return top;
}

bool DownloadOperationHandler::LinkedCloudItemRecorded(const runtime::Context& ctx, const std::string& path) {
  auto rec = base_->Parts().localSnapshot->GetFileByPath(ctx, path);
  if (!rec || *rec == nullptr || (*rec)->RemoteFileID.empty()) return false;
  auto known = base_->Parts().rmtSnapshot->GetFileByID(ctx, (*rec)->RemoteFileID);
  return known && *known != nullptr;
}

bool DownloadOperationHandler::FolderChangedSince(const runtime::Context& ctx, const std::string& dir,
                                                  std::int64_t since, bool last) {
  // The deletes of a folder's items each ask about the folder: one walk
  // answers them all while nothing was found changed.
  // The folder's own delete comes last, and looks again.
  if (unchangedFolder_ && unchangedFolder_->first == dir && unchangedFolder_->second == since && !last) return false;
  unchangedFolder_.reset();
  const bool changed = ChangedSince(ctx, dir, since);
  if (!changed && !last) unchangedFolder_.emplace(dir, since);
  return changed;
}

OpResult DownloadOperationHandler::KeepChangedSinceDelete(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                          const std::string& path, bool isDir) {
  base_->Logger().Warnf("KeepChangedSinceDelete", logprovider::LogOperationDetail(op), log::String("Kept", path));
  RememberDeletedCloudItem(ctx, op, path);
  auto del = base_->Parts().localSnapshot->DeleteFileByPath(ctx, path);
  if (!del && !del.error().Is(snapshot::ErrorEntryNotFound)) return std::unexpected(del.error());
  // Without its records the item is new to the local side: its create
  // event (a folder's scans it) sends it up again, into a live folder.
  if (!localNotifyQueue_ || !idGenerator_) {
    base_->Logger().Warnf("KeepChangedSinceDelete", log::String("Error", "no local notify queue"));
    return SyncOperationPtr();
  }
  SYLVANE_TRY(auto evt, NewLocalCreateEvent(*idGenerator_, path, isDir));
  if (auto e = localNotifyQueue_->Push(evt)) return std::unexpected(e);
  return SyncOperationPtr();
}

void DownloadOperationHandler::RememberDeletedCloudItem(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                        const std::string& path) {
  const auto& deleted = base_->Parts().deletedCloudIDs;
  if (!deleted || op->RemoteModify.IsZero()) return;
  // A folder kept by one of its items' deletes: its record knows its id.
  std::string id = path == op->LocalPath ? op->FileID : "";
  if (id.empty())
    if (auto kept = base_->Parts().localSnapshot->GetFileByPath(ctx, path); kept && *kept != nullptr)
      id = (*kept)->RemoteFileID;
  if (id.empty()) return;
  // An id the cloud records still hold lives on elsewhere (a delete left
  // behind by a move): only a gone one is remembered.
  auto known = base_->Parts().rmtSnapshot->GetFileByID(ctx, id);
  if (known ? *known != nullptr : !known.error().Is(snapshot::ErrorEntryNotFound)) return;
  deleted->Remember(id, op->RemoteModify.UnixNano());
}

OpResult DownloadOperationHandler::DoRenameOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto st = StatItem(op->MoveFromPath);
  if (!st && !fs::IsNotExistError(st.error()))
    return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "doRenameOp"));
  // The item is not here to take along: it comes down where it goes. A park
  // has nothing to carry then, and the item's own move on from the spare
  // name brings it down at its place; a download under the spare name would
  // leave a working name in the tree.
  auto turnIntoCreate = [&]() -> OpResult {
    if (!op->Parks) return FetchInsteadOfMoving(ctx, op);
    base_->Logger().Infof("NothingToPark", logprovider::LogOperationDetail(op));
    return SyncOperationPtr();
  };
  auto& local = *base_->Parts().localSnapshot;
  auto got = local.GetFileByPath(ctx, op->MoveFromPath);
  if (!got) {
    if (got.error().Is(snapshot::ErrorEntryNotFound)) return turnIntoCreate();
    return std::unexpected(got.error());
  }
  const auto entry = *got;
  const bool dirOp = op->Type == 1;
  if (!op->Parks && CloudRecordBackAtTheOldName(ctx, op)) {
    // This side's own change of the item, sent up after the report was read,
    // put the cloud's name back (a local move that carries the name): the
    // cloud and its record hold the item where it is here. Renamed now, it
    // would sit at a name the cloud no longer gives it, and the cloud's
    // later reports of its place would find the record there already.
    base_->Logger().Infof("RenameOvertakenByAChangeHere", logprovider::LogOperationDetail(op));
    return SyncOperationPtr();
  }
  if (st && !st->IsDir && !dirOp && AnotherFileAtTheOldName(ctx, op, *st, *entry)) {
    // Another file was renamed over the cloud file's copy here: moved on, its
    // bytes would replace the cloud file's under the new name. The cloud file
    // comes down under its new name; the file here goes up by its own change.
    base_->Logger().Infof("RenameSourceReplacedHere", logprovider::LogOperationDetail(op),
                          log::String("RecordID", entry->ID), log::String("RecordCloudID", entry->RemoteFileID),
                          log::Int64("Inode", static_cast<std::int64_t>(st->Inode)));
    // As for a move: the cloud file's own copy beside it is the one renamed.
    if (const std::string own = entry->RemoteFileID == op->FileID ? std::string() : OwnCopyBeside(ctx, op);
        !own.empty()) {
      base_->Logger().Infof("RenameTakesTheOwnCopy", logprovider::LogOperationDetail(op), log::String("OwnCopy", own));
      op->MoveFromPath = own;
      return DoRenameOp(ctx, op);
    }
    return turnIntoCreate();
  }
  bool editedHere = false;
  if (st) {
    if (!st->IsDir && entry->Type == EntryType::File && EditedHere(*st, *entry)) {
      base_->Logger().Infof("RenameCarriesLocalEdit", log::Int64("srcMTime", st->ModTime.UnixNano()),
                            log::Int64("LocalMTime", entry->LocalModify));
      editedHere = true;
    }
    if (st->IsDir != dirOp) {
      base_->Logger().Infof("RenameChangeToCreate", log::Bool("SrcFileType.IsDir", st->IsDir),
                            log::Bool("Op.IsDir", dirOp));
      return turnIntoCreate();
    }
  }
  // The name is free on disk, but its record is still the item's that left
  // it: moved there now, the item's record could not follow, and disk and
  // records would disagree. The rename waits for that item's report, which
  // takes its record away.
  if (NameHeldByTheRecordOfAGoneItem(ctx, op, entry->ID)) {
    base_->Logger().Infof("RenameWaitsForTheNamesRecord", logprovider::LogOperationDetail(op));
    return std::unexpected(PutCloudRecordBack(ctx, op, oe::ErrOtherSideChangePending));
  }
  if (ParentMissing(op->LocalPath)) {
    if (auto e = WaitForLocalFolderChange(ctx, op)) return std::unexpected(PutCloudRecordBack(ctx, op, e));
    (void)localfs::MkdirAll(runtime::DirPath(op->LocalPath));
  }
  bool steppedAside = false;
  if (auto e = localfs::RenameNoReplace(op->MoveFromPath, op->LocalPath)) {
    if (fs::IsNotExistError(e)) return turnIntoCreate();
    if (!dirOp && IsExistError(e) && NameHeldByAnotherLocalFile(ctx, op)) {
      // Another file here took the name first (new, or gone up meanwhile as
      // a file of its own). The file stays at its old name, and so does its
      // cloud record: left at the new name, the other file's record would
      // take its place, and the file's later changes (its delete) would find
      // no record and never reach it. The rename waits for a later turn.
      base_->Logger().Infof("RenameWaitsForTheNamesHolder", logprovider::LogOperationDetail(op));
      return std::unexpected(PutCloudRecordBack(ctx, op, oe::ErrOtherSideChangePending));
    }
    if (!dirOp || !IsExistError(e) || !NameHeldByANewLocalItem(ctx, op->LocalPath))
      return std::unexpected(clienterror::Wrap(oe::ErrRenameLocalFileFailed, e, "doRenameOp"));
    // A new local item took the folder's name before its report was read:
    // two items, one name. The renamed folder takes its conflict name on both
    // sides, as it does when the two changes meet in one turn.
    if (auto again = StepAsideOfANewLocalItem(op, "doRenameOp")) return std::unexpected(again);
    steppedAside = true;
  }
  if (auto e = local.RenameFileByPath(ctx, op->MoveFromPath, op->Name)) return std::unexpected(e);
  SYLVANE_TRY(auto fresh, GetSnapshotEntry(op));
  KeepSyncedRevision(*fresh, *entry);
  if (editedHere) KeepLocalEditPending(*fresh, *entry);
  if (!dirOp && fresh->ID != entry->ID)
    if (auto e = TakeNumberFromARemovedFilesRecord(ctx, fresh->ID, op->LocalPath)) return std::unexpected(e);
  if (auto e = local.UpdateEntryByPath(ctx, op->LocalPath, fresh)) return std::unexpected(e);
  // An item parked under a spare name on its way round a cycle of names has
  // no cloud record there: the cloud holds it at its new place already.
  if (auto e = UpdateRemoteEntry(ctx, op); e && !e.Is(snapshot::ErrorEntryNotFound)) return std::unexpected(e);
  if (steppedAside)
    if (auto e = RenameCloudItemAside(ctx, op)) return std::unexpected(e);
  if (editedHere)
    if (auto e = ReportLocalEdit(op)) return std::unexpected(e);
  return SyncOperationPtr();
}

bool DownloadOperationHandler::CloudRecordBackAtTheOldName(const runtime::Context& ctx, const SyncOperationPtr& op) {
  if (op->FileID.empty()) return false;
  auto at = base_->Parts().rmtSnapshot->GetFilePathByID(ctx, op->FileID);
  return at && *at == op->MoveFromPath && *at != op->LocalPath;
}

bool DownloadOperationHandler::NameHeldByAnotherLocalFile(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto st = StatItem(op->LocalPath);
  if (!st || st->IsDir) return false;
  auto held = base_->Parts().localSnapshot->GetFileByPath(ctx, op->LocalPath);
  if (!held) return held.error().Is(snapshot::ErrorEntryNotFound);
  return *held == nullptr || (*held)->RemoteFileID != op->FileID;
}

bool DownloadOperationHandler::NameHeldByTheRecordOfAGoneItem(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                              const std::string& id) {
  auto held = base_->Parts().localSnapshot->GetFileByPath(ctx, op->LocalPath);
  if (!held || *held == nullptr || (*held)->ID == id) return false;
  auto st = StatItem(op->LocalPath);
  return !st && fs::IsNotExistError(st.error());
}

bool DownloadOperationHandler::AnotherFileAtTheOldName(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                       const fs::FileInfo& st, const entity::LocalSnapshotEntry& rec) {
  if (rec.Type != EntryType::File) return false;
  // The record at the name is another item's, new here (its report handled
  // first), while the cloud file was synced: an upload still in flight has
  // no link yet either, but no synced cloud record.
  if (rec.State == EntryState::Uploading) {
    auto moved = base_->Parts().rmtSnapshot->GetFileByPath(ctx, op->LocalPath);
    const bool known = moved && *moved != nullptr;
    // The cloud's report marks a record it moves as under way; the record
    // of this engine's own upload still carries that upload's task.
    const bool settled = known && ((*moved)->State == EntryState::Synced ||
                                   ((*moved)->State == EntryState::Downloading && (*moved)->TaskID.empty()));
    if (rec.RemoteFileID.empty() && settled) return true;
    // Another synced file renamed over the name, its report handled first:
    // the record there follows it, linked to its own cloud file.
    if (!rec.RemoteFileID.empty() && known && rec.RemoteFileID != (*moved)->ID) return true;
  }
  // Linked to another cloud file the cloud records still hold: a new file
  // here that went up already, or a synced file renamed over the name.
  // Carried along, it would stand as this cloud file's copy at the new
  // place. A link to a file the cloud no longer lists is only stale.
  if (!rec.RemoteFileID.empty() && !op->FileID.empty() && rec.RemoteFileID != op->FileID) {
    auto linked = base_->Parts().rmtSnapshot->GetFilePathByID(ctx, rec.RemoteFileID);
    if (linked && !linked->empty()) return true;
  }
  // The file's number is another record's (its report not handled yet). A
  // number no record holds is an edit saved through a new file.
  const std::string inode = std::to_string(st.Inode);
  if (inode == rec.ID) return false;
  auto other = base_->Parts().localSnapshot->GetFilePathByID(ctx, inode);
  if (!other || *other == op->MoveFromPath) return false;
  return StillThatRecordsFile(ctx, *other, st);
}

bool DownloadOperationHandler::StillThatRecordsFile(const runtime::Context& ctx, const std::string& recordPath,
                                                    const fs::FileInfo& st) {
  // A second link: the record's own path still holds the number.
  if (auto there = fs::Lstat(recordPath); there && there->Inode == st.Inode) return true;
  // Renamed over the name, the file keeps its record's size and time. A
  // file saved anew here may get the number of a file removed meanwhile,
  // its record's delete still to come: that number is no longer the
  // record's, and the file here is still the one the op moves.
  auto held = base_->Parts().localSnapshot->GetFileByPath(ctx, recordPath);
  if (!held || *held == nullptr) return true;
  return (*held)->Type == EntryType::File && (*held)->Size == st.Size && !localfs::ModifiedLocally(st, **held);
}

clienterror::Error DownloadOperationHandler::TakeNumberFromARemovedFilesRecord(const runtime::Context& ctx,
                                                                               const std::string& id,
                                                                               const std::string& path) {
  return TakeNumberFromARemovedFilesRecordAt(ctx, *base_->Parts().localSnapshot, base_->Logger(), id, path);
}

std::string DownloadOperationHandler::OwnCopyBeside(const runtime::Context& ctx, const SyncOperationPtr& op) {
  if (op->FileID.empty()) return {};
  const std::string dir = runtime::DirPath(op->MoveFromPath);
  auto kids = base_->Parts().localSnapshot->GetChildrenByParentPath(ctx, dir);
  if (!kids) return {};
  for (const auto& kid : *kids) {
    if (kid == nullptr || kid->Type != EntryType::File || kid->RemoteFileID != op->FileID) continue;
    const std::string path = runtime::JoinPath(dir, kid->Name);
    if (path == op->MoveFromPath) continue;
    if (auto st = fs::Lstat(path); st && !st->IsDir && std::to_string(st->Inode) == kid->ID) return path;
  }
  return {};
}

bool DownloadOperationHandler::NameHeldByANewLocalItem(const runtime::Context& ctx, const std::string& path) {
  auto held = base_->Parts().localSnapshot->GetFileByPath(ctx, path);
  if (held) return *held == nullptr || (*held)->RemoteFileID.empty();
  return held.error().Is(snapshot::ErrorEntryNotFound);
}

clienterror::Error DownloadOperationHandler::StepAsideOfANewLocalItem(const SyncOperationPtr& op,
                                                                      std::string_view where) {
  const std::string aside = fs::AutoRenameCloudFile(op->Name);
  base_->Logger().Infof("StepsAsideOfANewLocalItem", logprovider::LogOperationDetail(op), log::String("NewName", aside),
                        log::String("Where", std::string(where)));
  op->Name = aside;
  op->LocalPath = runtime::JoinPath(runtime::DirPath(op->LocalPath), aside);
  if (auto e = localfs::RenameNoReplace(op->MoveFromPath, op->LocalPath))
    return clienterror::Wrap(oe::ErrRenameLocalFileFailed, e, where);
  return {};
}

clienterror::Error DownloadOperationHandler::RenameCloudItem(const SyncOperationPtr& op) {
  if (!base_->Parts().vesk) return clienterror::New(oe::ErrRenameRemoteFileFailed, "no drive facade");
  return base_->Parts().vesk->Rename(base_->Context(), op->DriveID, op->FileID, op->Name);
}

clienterror::Error DownloadOperationHandler::RenameCloudItemAside(const runtime::Context& ctx,
                                                                  const SyncOperationPtr& op) {
  if (auto e = RenameCloudItem(op)) return clienterror::Wrap(oe::ErrRenameRemoteFileFailed, e, "doRenameOp");
  // The cloud record leaves the name at once: the new local item goes up
  // under it next, and what goes up inside it must not find this one there.
  auto& remote = *base_->Parts().rmtSnapshot;
  auto at = remote.GetFilePathByID(ctx, op->FileID);
  if (!at) return at.error().Is(snapshot::ErrorEntryNotFound) ? clienterror::Error() : at.error();
  if (runtime::BaseName(*at) == op->Name) return {};
  return remote.RenameFileByPath(ctx, *at, op->Name);
}

clienterror::Error DownloadOperationHandler::WaitForLocalFolderChange(const runtime::Context& ctx,
                                                                      const SyncOperationPtr& op) {
  // Each missing folder on the way up would be made again: any one of them
  // still recorded here is a local change not handled yet.
  for (std::string dir = runtime::DirPath(op->LocalPath); dir.size() > root_.size(); dir = runtime::DirPath(dir)) {
    if (auto st = fs::Lstat(dir); st || !fs::IsNotExistError(st.error())) {
      if (!st || !RecordedElsewhere(ctx, dir)) return {};
      base_->Logger().Infof("FolderAwaitsLocalChange", logprovider::LogOperationDetail(op), log::String("Folder", dir));
      return oe::ErrOtherSideChangePending;
    }
    auto got = base_->Parts().localSnapshot->GetFileByPath(ctx, dir);
    if (!got || *got == nullptr) continue;
    base_->Logger().Infof("FolderAwaitsLocalChange", logprovider::LogOperationDetail(op), log::String("Folder", dir));
    return oe::ErrOtherSideChangePending;
  }
  return {};
}

clienterror::Error DownloadOperationHandler::WaitForLocalChangeOfTheFile(const runtime::Context& ctx,
                                                                         const SyncOperationPtr& op) {
  if (op->FileID.empty()) return {};
  auto& local = *base_->Parts().localSnapshot;
  // Its record still at the path: this side removed or moved the file, its
  // report not handled yet. Fetched now, the edit would stand here as a
  // second file beside the moved one, and the report of the move would find
  // the fetched file in the record's place and send the moved one up anew.
  auto rec = local.GetFileByPath(ctx, op->LocalPath);
  std::shared_ptr<entity::LocalSnapshotEntry> synced;
  if (rec && *rec != nullptr && (*rec)->Type == EntryType::File && (*rec)->RemoteFileID == op->FileID) synced = *rec;
  // Or its move handled here and still to go up: the edit follows it there
  // once the cloud has it at its new place.
  if (synced == nullptr) {
    const std::string now = local.PathAfterRecentMoves(op->LocalPath);
    if (now != op->LocalPath && StatItem(now)) {
      auto moved = local.GetFileByPath(ctx, now);
      if (moved && *moved != nullptr && (*moved)->RemoteFileID == op->FileID) synced = *moved;
    }
  }
  if (synced == nullptr) return {};
  base_->Logger().Infof("EditAwaitsLocalChange", logprovider::LogOperationDetail(op));
  PutCloudEditBack(ctx, op, *synced);
  return oe::ErrOtherSideChangePending;
}

void DownloadOperationHandler::PutCloudEditBack(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                const entity::LocalSnapshotEntry& synced) {
  // The edit's report gave the cloud record the edit's revision, to come
  // down. Left so, the local move would go up as the record's, and the
  // cloud's later word on the file (its report of that move) would find the
  // edit taken already. Back at the revision the file here holds, the edit
  // is news again to whichever report comes next, at the file's new place.
  if (synced.RemoteRevisionID.empty() || synced.RemoteRevisionID == op->RevisionID) return;
  auto& remote = *base_->Parts().rmtSnapshot;
  auto at = remote.GetFilePathByID(ctx, op->FileID);
  if (!at) return;
  auto got = remote.GetFileByPath(ctx, *at);
  if (!got || *got == nullptr || (*got)->Type != EntryType::File || (*got)->RevisionID != op->RevisionID) return;
  auto back = std::make_shared<entity::RemoteSnapshotEntry>(**got);
  // The op comes round again with the edit's bytes named, as the report had.
  if (op->Hash.empty()) op->Hash = back->Hash;
  back->RevisionID = synced.RemoteRevisionID;
  back->RemoteModify = synced.RemoteModifyAt;
  back->Hash = synced.Hash;
  back->Size = synced.Size;
  back->State = EntryState::Synced;
  if (auto e = remote.UpdateEntryByPath(ctx, *at, back))
    base_->Logger().Warnf("CloudEditNotPutBack", logprovider::LogOperationDetail(op), log::NamedError("error", e));
}

bool DownloadOperationHandler::FolderAboveLeftHere(const runtime::Context& ctx, const std::string& path) {
  for (std::string dir = runtime::DirPath(path); dir.size() > root_.size(); dir = runtime::DirPath(dir)) {
    if (auto st = fs::Lstat(dir); st || !fs::IsNotExistError(st.error())) return false;
    if (auto got = base_->Parts().localSnapshot->GetFileByPath(ctx, dir); got && *got != nullptr) return true;
  }
  return false;
}

bool DownloadOperationHandler::RecordedElsewhere(const runtime::Context& ctx, const std::string& path) {
  auto st = fs::Lstat(path);
  if (!st) return false;
  auto at = base_->Parts().localSnapshot->GetFilePathByID(ctx, std::to_string(st->Inode));
  return at && *at != path;
}

clienterror::Error DownloadOperationHandler::MakeCloudFoldersAgain(const runtime::Context& ctx,
                                                                   const SyncOperationPtr& op,
                                                                   const std::string& path) {
  auto& local = *base_->Parts().localSnapshot;
  auto& remote = *base_->Parts().rmtSnapshot;
  std::vector<std::string> gone;
  for (std::string dir = runtime::DirPath(path); dir.size() > root_.size(); dir = runtime::DirPath(dir)) {
    auto st = fs::Lstat(dir);
    if (st || !fs::IsNotExistError(st.error())) break;
    gone.push_back(dir);
  }
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
    const std::string& dir = *it;
    auto cloud = remote.GetFileByPath(ctx, dir);
    if (!cloud && !cloud.error().Is(snapshot::ErrorEntryNotFound)) return cloud.error();
    // Only a synced cloud folder: a new one comes down by its own create,
    // and anything else the caller makes bare.
    if (!cloud || *cloud == nullptr || (*cloud)->Type != EntryType::Dir || (*cloud)->State != EntryState::Synced)
      return {};
    auto held = local.GetFileByPath(ctx, dir);
    if (!held && !held.error().Is(snapshot::ErrorEntryNotFound)) return held.error();
    if (held && *held != nullptr) return {};
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
      const int e = errno;
      return clienterror::Wrap(oe::ErrCreateLocalDirFailed, fs::NewPathError("mkdir", dir, e), "makeCloudFoldersAgain");
    }
    auto st = StatItem(dir);
    if (!st) return clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "makeCloudFoldersAgain");
    const fs::FileInfo& info = *st;
    if (!info.IsDir) return {};
    auto entry = std::make_shared<entity::LocalSnapshotEntry>();
    entry->ID = std::to_string(info.Inode);
    entry->Name = runtime::BaseName(dir);
    entry->RemoteFileID = (*cloud)->ID;
    entry->LocalModify = info.ModTime.UnixNano();
    entry->Type = EntryType::Dir;
    entry->Source = entity::EntrySource::FromOperation;
    entry->SeqID = op->SeqID;
    entry->State = EntryState::Synced;
    if (auto added = AddRecordOfAFolderMadeHere(ctx, local, base_->Logger(), dir, entry); !added) return added.error();
    base_->Logger().Infof("CloudFolderMadeAgain", logprovider::LogOperationDetail(op), log::String("Folder", dir),
                          log::String("CloudFileID", (*cloud)->ID));
  }
  return {};
}

clienterror::Error DownloadOperationHandler::PutCloudRecordBack(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                                clienterror::Error wait) {
  auto& remote = *base_->Parts().rmtSnapshot;
  const std::string& from = op->MoveFromPath;
  auto at = remote.GetFileByPath(ctx, op->LocalPath);
  if (!at || *at == nullptr || (*at)->ID != op->FileID || (*at)->State == EntryState::Synced) return wait;
  if (auto held = remote.GetFileByPath(ctx, from); held || !held.error().Is(snapshot::ErrorEntryNotFound)) return wait;
  std::string path = op->LocalPath;
  clienterror::Error err;
  if (runtime::DirPath(path) != runtime::DirPath(from)) {
    err = remote.MoveFileByPath(ctx, path, runtime::DirPath(from));
    if (!err) path = runtime::JoinPath(runtime::DirPath(from), runtime::BaseName(path));
  }
  if (!err && path != from) err = remote.RenameFileByPath(ctx, path, runtime::BaseName(from));
  if (err) {
    base_->Logger().Warnf("CloudRecordNotPutBack", logprovider::LogOperationDetail(op), log::NamedError("error", err));
  } else {
    base_->Logger().Infof("CloudRecordPutBack", logprovider::LogOperationDetail(op));
  }
  return wait;
}

namespace {
// The record says its bytes are still to go up.
bool ToGoUp(const entity::LocalSnapshotEntry& e) {
  return e.State == EntryState::Uploading || e.State == EntryState::WaitToUpload;
}
}  // namespace

bool DownloadOperationHandler::EditedHere(const fs::FileInfo& st, const entity::LocalSnapshotEntry& entry) {
  // The edit's report may be read already: the record holds the edit's
  // time then, and says it is still to go up.
  return localfs::ModifiedLocally(st, entry) || (entry.Type == EntryType::File && ToGoUp(entry));
}

void DownloadOperationHandler::KeepSyncedRevision(entity::LocalSnapshotEntry& fresh,
                                                  const entity::LocalSnapshotEntry& before) {
  // A rename or move changes no content: the bytes here are still those of
  // the revision the record was synced with. An edit of them names that
  // revision when it goes up (also when it goes up again while its first
  // upload is under way), so another device's revision landed meanwhile is
  // kept, not overwritten.
  if (fresh.Type != EntryType::File || before.RemoteFileID != fresh.RemoteFileID) return;
  fresh.RemoteRevisionID = before.RemoteRevisionID;
  fresh.RemoteModifyAt = before.RemoteModifyAt;
}

void DownloadOperationHandler::KeepLocalEditPending(entity::LocalSnapshotEntry& fresh,
                                                    const entity::LocalSnapshotEntry& before) {
  // The record keeps the time and size it was synced with: the file on
  // disk differs from it, and the edit reads as one still to go up. A
  // record that held the edit already keeps it as still to go up.
  fresh.LocalModify = before.LocalModify;
  fresh.Size = before.Size;
  fresh.Hash = before.Hash;
  if (ToGoUp(before)) fresh.State = before.State;
}

clienterror::Error DownloadOperationHandler::ReportLocalEdit(const SyncOperationPtr& op) {
  // The watcher's word on the edit named the old path; this one names the
  // new one, so the edit goes up as a change of the moved cloud file.
  if (!localNotifyQueue_ || !idGenerator_) {
    base_->Logger().Warnf("ReportLocalEdit", log::String("Error", "no local notify queue"));
    return {};
  }
  auto evt = NewLocalCreateEvent(*idGenerator_, op->LocalPath, false);
  if (!evt) return evt.error();
  return localNotifyQueue_->Push(*evt);
}

OpResult DownloadOperationHandler::DoRenameToResolveConflictOp(const runtime::Context& ctx,
                                                               const SyncOperationPtr& op) {
  auto st = StatItem(op->MoveFromPath);
  if (!st) {
    base_->Logger().Warnf("doRenameToResolveConflictOp", log::NamedError("error", st.error()));
    return std::unexpected(st.error());
  }
  auto got = base_->Parts().localSnapshot->GetFileByPath(ctx, op->MoveFromPath);
  if (!got) return std::unexpected(got.error());
  // A local item moved onto the name the cloud's item takes still has a
  // cloud twin of its own, under its old name until that move goes up.
  const std::string& twin = (*got)->RemoteFileID;
  bool ownTwin = false;
  if (!twin.empty() && twin != op->FileID) {
    auto at = base_->Parts().rmtSnapshot->GetFilePathByID(ctx, twin);
    ownTwin = at && *at != op->MoveFromPath;
  }
  // Only a folder on its way to its twin's new place steps aside: any other
  // folder here has no copy of its own to set aside.
  if (st->IsDir && !ownTwin)
    return std::unexpected(clienterror::New(oe::ErrSkipOperation, "ModTimeNotEqual", "SrcMTime", (*got)->LocalModify,
                                            "LocalMTime", (*got)->LocalModify));
  if (HoldsTheCloudRevision(ctx, op->MoveFromPath, op->RevisionID)) {
    // No conflict: the file already holds the cloud's bytes (a download that
    // finished just before a restart, reported again by the start's scan).
    // Setting it aside would leave the cloud file without its local copy.
    base_->Logger().Infof("ConflictHoldsCloudContent", logprovider::LogOperationDetail(op));
    return SyncOperationPtr();
  }
  if (ParentMissing(op->LocalPath))
    if (auto e = WaitForLocalFolderChange(ctx, op)) return std::unexpected(e);
  CancelPendingUpload(op);
  if (ParentMissing(op->LocalPath)) {
    if (int e = localfs::MkdirAll(runtime::DirPath(op->LocalPath)); e != 0)
      return std::unexpected(clienterror::Wrap(oe::ErrCreateLocalDirFailed,
                                               fs::NewPathError("mkdir", runtime::DirPath(op->LocalPath), e),
                                               "doRenameToResolveConflictOp"));
  }
  if (auto e = localfs::RenameNoReplace(op->MoveFromPath, op->LocalPath))
    return std::unexpected(clienterror::Wrap(oe::ErrRenameLocalFileFailed, e, "doRenameToResolveConflictOp"));
  if (ownTwin) {
    // Its entry follows it: the rename then goes up as a rename of that
    // twin, and the twin's edits come down into it, not beside it.
    base_->Logger().Infof("ConflictCopyKeepsItsTwin", logprovider::LogOperationDetail(op),
                          log::String("CloudFileID", twin));
    auto& local = *base_->Parts().localSnapshot;
    if (runtime::DirPath(op->LocalPath) == runtime::DirPath(op->MoveFromPath)) {
      if (auto e = local.RenameFileByPath(ctx, op->MoveFromPath, runtime::BaseName(op->LocalPath)))
        return std::unexpected(e);
    } else if (auto e = CarryLocalRecord(ctx, local, op->MoveFromPath, op->LocalPath, op->FileID)) {
      return std::unexpected(e);
    }
    return SyncOperationPtr();
  }
  // The copy set aside is a file of its own, synced with nothing. Were its
  // entry left at the old path, the watcher's report of this very rename
  // would find it there and send the cloud a rename of the cloud's copy;
  // without it, the report is a new file that goes up under its new name.
  if (auto del = base_->Parts().localSnapshot->DeleteFileByPath(ctx, op->MoveFromPath);
      !del && !del.error().Is(snapshot::ErrorEntryNotFound))
    return std::unexpected(del.error());
  return SyncOperationPtr();
}

OpResult DownloadOperationHandler::DoMoveOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto& local = *base_->Parts().localSnapshot;
  auto st = StatItem(op->MoveFromPath);
  if (!st) {
    if (!fs::IsNotExistError(st.error()))
      return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "doMoveOp"));
    // Gone with the folder it moves in, which this side renamed or moved
    // (its change not handled, or not gone up, yet): the item goes along
    // with that change, records and all. Fetched anew, the folder would be
    // made again at its old place and the item stand here twice. As for a
    // rename, the cloud's change waits, its record back at the old place.
    const std::string now = local.PathAfterRecentMoves(op->MoveFromPath);
    auto rec = local.GetFileByPath(ctx, op->MoveFromPath);
    const bool recorded = rec && *rec != nullptr;
    // The memory of moves is by path: the item a move took from that path
    // may be another one that held it before (renamed away, and this one
    // came to the name since). Linked to another cloud item, it is not this.
    bool movedOnHere = false;
    if (now != op->MoveFromPath && StatItem(now)) {
      auto there = local.GetFileByPath(ctx, now);
      movedOnHere =
          !there || *there == nullptr || (*there)->RemoteFileID.empty() || (*there)->RemoteFileID == op->FileID;
    }
    if ((recorded && FolderAboveLeftHere(ctx, op->MoveFromPath)) || movedOnHere) {
      base_->Logger().Infof("MoveSourceLeftWithItsFolder", logprovider::LogOperationDetail(op),
                            log::String("NowAt", now));
      return std::unexpected(PutCloudRecordBack(ctx, op, oe::ErrOtherSideChangePending));
    }
    // Gone itself, its record still linking it to this cloud item: this side
    // moved or removed it and its report is not read yet. Fetched now, the
    // item would stand here twice once the report of a move lands (its new
    // place going up as a new item). A removal's delete, going up, finds
    // the file moved in the cloud and leaves it; the retry then fetches it.
    if (recorded && (*rec)->RemoteFileID == op->FileID && ((*rec)->Type == EntryType::Dir) == (op->Type == 1)) {
      base_->Logger().Infof("MoveSourceLeftHere", logprovider::LogOperationDetail(op),
                            log::String("RecordID", (*rec)->ID));
      return std::unexpected(PutCloudRecordBack(ctx, op, oe::ErrOtherSideChangePending));
    }
    return FetchInsteadOfMoving(ctx, op);
  }
  auto got = local.GetFileByPath(ctx, op->MoveFromPath);
  if (!got) {
    if (got.error().Is(snapshot::ErrorEntryNotFound)) return FetchInsteadOfMoving(ctx, op);
    return std::unexpected(got.error());
  }
  const auto entry = *got;
  const bool dirOp = op->Type == 1;
  if (st->IsDir != dirOp) return FetchInsteadOfMoving(ctx, op);
  if (!dirOp && AnotherFileAtTheOldName(ctx, op, *st, *entry)) {
    // Carried along, another file here would stand at the new place as the
    // cloud's, its bytes on this device alone. The cloud file comes down
    // there; the file here goes up by its own change.
    base_->Logger().Infof("MoveSourceReplacedHere", logprovider::LogOperationDetail(op),
                          log::String("RecordID", entry->ID), log::String("RecordCloudID", entry->RemoteFileID),
                          log::Int64("Inode", static_cast<std::int64_t>(st->Inode)));
    // The cloud file's own copy may still stand beside it, under the name
    // it had before a cloud rename this side left waiting (the name was
    // held here): that copy is the one to move.
    if (const std::string own = entry->RemoteFileID == op->FileID ? std::string() : OwnCopyBeside(ctx, op);
        !own.empty()) {
      base_->Logger().Infof("MoveTakesTheOwnCopy", logprovider::LogOperationDetail(op), log::String("OwnCopy", own));
      op->MoveFromPath = own;
      return DoMoveOp(ctx, op);
    }
    return TurnIntoCreate(op);
  }
  const bool editedHere = !st->IsDir && EditedHere(*st, *entry);
  if (editedHere)
    base_->Logger().Infof("MoveCarriesLocalEdit", log::Int64("srcMTime", st->ModTime.UnixNano()),
                          log::Int64("LocalMTime", entry->LocalModify));
  // As for a rename: the target's record must leave with its item first.
  if (NameHeldByTheRecordOfAGoneItem(ctx, op, entry->ID)) {
    base_->Logger().Infof("MoveWaitsForTheNamesRecord", logprovider::LogOperationDetail(op));
    return std::unexpected(PutCloudRecordBack(ctx, op, oe::ErrOtherSideChangePending));
  }
  if (ParentMissing(op->LocalPath)) {
    // Made again, a folder this side moved would take the item to its old
    // place (a crossed move would hold the folder's new place inside it).
    if (auto e = WaitForLocalFolderChange(ctx, op)) return std::unexpected(PutCloudRecordBack(ctx, op, e));
    if (auto e = MakeCloudFoldersAgain(ctx, op, op->LocalPath)) return std::unexpected(e);
    if (int e = localfs::MkdirAll(runtime::DirPath(op->LocalPath)); e != 0)
      return std::unexpected(clienterror::Wrap(
          oe::ErrCreateLocalDirFailed, fs::NewPathError("mkdir", runtime::DirPath(op->LocalPath), e), "doMoveOp"));
  }
  bool steppedAside = false;
  if (auto e = localfs::RenameNoReplace(op->MoveFromPath, op->LocalPath)) {
    if (!IsExistError(e)) return std::unexpected(clienterror::Wrap(oe::ErrRenameLocalFileFailed, e, "doMoveOp"));
    base_->Logger().Warnf("doMoveOp", log::NamedError("error", e));
    // A folder moved onto a name a new local item took before its report
    // was read steps aside on both sides, as a rename does; taking the new
    // item for the folder would leave the folder's contents here alone.
    if (!dirOp || !NameHeldByANewLocalItem(ctx, op->LocalPath)) return TurnIntoCreate(op);
    if (auto again = StepAsideOfANewLocalItem(op, "doMoveOp")) return std::unexpected(again);
    steppedAside = true;
  }
  const bool renamed = entry->Name != op->Name;
  if (auto e = CarryLocalRecord(ctx, local, op->MoveFromPath,
                                runtime::JoinPath(runtime::DirPath(op->LocalPath), op->Name), entry->ID))
    return std::unexpected(e);
  SYLVANE_TRY(auto fresh, GetSnapshotEntry(op));
  KeepSyncedRevision(*fresh, *entry);
  if (editedHere) KeepLocalEditPending(*fresh, *entry);
  if (!dirOp && fresh->ID != entry->ID)
    if (auto e = TakeNumberFromARemovedFilesRecord(ctx, fresh->ID, op->LocalPath)) return std::unexpected(e);
  if (auto e = local.UpdateEntryByPath(ctx, op->LocalPath, fresh)) return std::unexpected(e);
  if (steppedAside)
    if (auto e = RenameCloudItemAside(ctx, op)) return std::unexpected(e);
  if (auto e = UpdateRemoteEntry(ctx, op)) {
    // Moved under another name than the cloud's (a conflict name): the cloud
    // item takes it below, and its report places the record.
    if (!renamed || !e.Is(snapshot::ErrorEntryNotFound)) return std::unexpected(e);
    base_->Logger().Infof("MovedAheadOfItsCloudRename", logprovider::LogOperationDetail(op));
  }
  if (editedHere)
    if (auto e = ReportLocalEdit(op)) return std::unexpected(e);
  if (renamed && !steppedAside) {
    base_->Logger().Infof("doMoveOp", log::String("ResolveMoveConflict", op->FileID));
    if (auto e = RenameCloudItem(op)) {
      base_->Logger().Warnf("doMoveOp", log::NamedError("error", e));
      return std::unexpected(clienterror::Wrap(oe::ErrRenameRemoteFileFailed, e, "doMoveOp"));
    }
  }
  return SyncOperationPtr();
}

OpResult DownloadOperationHandler::FetchInsteadOfMoving(const runtime::Context& ctx, const SyncOperationPtr& op) {
  // A record left at a source gone from disk would still link the cloud
  // item: the late report of that source's removal would delete it there.
  if (auto st = StatItem(op->MoveFromPath); !st && fs::IsNotExistError(st.error()))
    if (auto del = base_->Parts().localSnapshot->DeleteFileByPath(ctx, op->MoveFromPath);
        !del && !del.error().Is(snapshot::ErrorEntryNotFound))
      return std::unexpected(del.error());
  TurnIntoCreate(op);
  if (op->Type != 1) return op;
  base_->Logger().Infof("MovedFolderFetched", logprovider::LogOperationDetail(op));
  // The folder's items are recorded synced in the cloud records: made
  // empty here, it would stay so, and nothing would bring them down.
  auto made = DoCreateOp(ctx, op);
  if (!made && !made.error().Is(oe::ErrLocalDirExisted)) return made;
  auto fetched = CreateCloudItemsBelow(
      ctx, *base_->Parts().rmtSnapshot, op,
      [this](const runtime::Context& c, const SyncOperationPtr& item, const entity::RemoteSnapshotEntry&) {
        return DoCreateOp(c, item);
      },
      [&](const SyncOperationPtr& item, const clienterror::Error& e) {
        base_->Logger().Warnf("MovedFolderItemNotFetched", logprovider::LogOperationDetail(item),
                              log::ErrorWithOption(e, {log::WithErrorChain(), log::WithDetail()}));
        base_->HandleFailedOperation(ctx, item, e);
      });
  if (!fetched) return std::unexpected(fetched.error());
  base_->Logger().Infof("MovedFolderItemsFetched", logprovider::LogOperationDetail(op),
                        log::Int64("Items", static_cast<std::int64_t>(*fetched)));
  return made ? *made : SyncOperationPtr();
}

void DownloadOperationHandler::CancelPendingUpload(const SyncOperationPtr& op) {
  auto& tm = base_->Parts().taskManager;
  if (!tm) return;
  // The id the upload side gives a task of this file in this folder.
  UploadTaskRequest t;
  t.LocalPath = op->MoveFromPath;
  t.CloudDriveID = op->DriveID;
  t.CloudParentFileID = op->ParentID;
  t.CloudFileName = runtime::BaseName(op->MoveFromPath);
  if (!tm->CancelTransferTask(base_->Context(), components::TransferAction::Upload, t.TaskID()))
    base_->Logger().Infof("ConflictCancelsPendingUpload", log::String("TaskID", t.TaskID()));
}

clienterror::Result<std::shared_ptr<entity::RemoteSnapshotEntry>> DownloadOperationHandler::CloudRecordOf(
    const runtime::Context& ctx, const SyncOperationPtr& op, std::string_view foundByID) {
  auto& rmt = *base_->Parts().rmtSnapshot;
  auto got = rmt.GetFileByPath(ctx, op->LocalPath);
  if (!got && got.error().Is(snapshot::ErrorEntryNotFound) && op->Type != 1 && !op->FileID.empty()) {
    // A cloud create or edit followed to the place a local rename or move
    // gave its folder runs beside the upload of that move, which may not
    // have moved the cloud record yet. Failing or skipping here would drop
    // the file for good: the record's id finds it.
    if (auto byID = rmt.GetFileByID(ctx, op->FileID); byID && *byID != nullptr) {
      base_->Logger().Infof(foundByID, logprovider::LogOperationDetail(op));
      got = *byID;
    }
  }
  return got;
}

bool DownloadOperationHandler::HoldsTheCloudRevision(const runtime::Context& ctx, const std::string& path,
                                                     const std::string& revision) {
  if (revision.empty()) return false;
  auto got = base_->Parts().rmtSnapshot->GetFileByPath(ctx, path);
  // Only the record of the very revision in conflict tells its bytes: one
  // of an earlier revision (the engine's own upload, say) does not.
  return got && *got != nullptr && (*got)->Type != EntryType::Dir && (*got)->RevisionID == revision &&
         FileHoldsBytes(path, (*got)->Size, (*got)->Hash);
}

OpResult DownloadOperationHandler::DoModifyOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto st = StatItem(op->LocalPath);
  if (!st && !fs::IsNotExistError(st.error()))
    return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "doModifyOp"));
  if (auto e = WaitForLocalFolderChange(ctx, op)) return std::unexpected(e);
  auto gotRemote = CloudRecordOf(ctx, op, "doModifyOpRecordFoundByID");
  if (!gotRemote) return std::unexpected(gotRemote.error());
  const auto& remote = *gotRemote;
  if (op->Type == 1) {
    if (remote->ID == op->FileID) {
      base_->Logger().Warnf("ChangeModifyToCreate", logprovider::LogOperationDetail(op));
      return TurnIntoCreate(op);
    }
    if (auto e = RenameCloudAside(op))
      return std::unexpected(clienterror::Wrap(oe::ErrRenameRemoteFileFailed, e, "doModifyOp"));
    return SyncOperationPtr();
  }
  if (!st)
    if (auto e = WaitForLocalChangeOfTheFile(ctx, op)) return std::unexpected(e);
  if (st && st->IsDir) {
    auto aside = RenameCloudAsideOfAFolder(op);
    if (!aside) return std::unexpected(clienterror::Wrap(oe::ErrRenameRemoteFileFailed, aside.error(), "doModifyOp"));
    if (*aside) return SyncOperationPtr();
    st = StatItem(op->LocalPath);
    if (!st && !fs::IsNotExistError(st.error()))
      return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "doModifyOp"));
  }
  if (st) {
    auto gotLocal = base_->Parts().localSnapshot->GetFileByPath(ctx, op->LocalPath);
    if (gotLocal) {
      const auto& le = *gotLocal;
      if (!le->TaskID.empty() && base_->Parts().taskManager)
        (void)base_->Parts().taskManager->CancelTransferTask(base_->Context(), components::TransferAction::Download,
                                                             le->TaskID);
      // A later local time is an edit to go up and meet this one, unless
      // the file still holds the recorded bytes: a time set alone sends
      // nothing up, and skipping here would lose the cloud's edit.
      if (st->ModTime.UnixNano() > le->LocalModify && !FileHoldsBytes(op->LocalPath, le->Size, le->Hash)) {
        base_->Logger().Infof("doModifyOpSkip", log::Int64("LocalFileModifyTime", st->ModTime.UnixNano()),
                              log::Int64("EntryModifyTime", le->LocalModify));
        return SyncOperationPtr();
      }
      if (le->RemoteFileID == op->FileID && le->RemoteRevisionID == op->RevisionID) {
        base_->Logger().Infof("doModifyOpSkip", log::String("SnapshotID", le->RemoteFileID),
                              log::String("OperationFileID", op->FileID));
        return SyncOperationPtr();
      }
      if (le->RemoteFileID == op->FileID && le->RemoteModifyAt > op->RemoteModify.UnixNano()) {
        base_->Logger().Infof("doModifyOpSkip", log::String("SnapshotID", le->RemoteFileID),
                              log::String("OperationFileID", op->FileID));
        return SyncOperationPtr();
      }
      base_->Logger().Infof(
          "doModifyOpSkip", log::String("SnapshotID", le->RemoteFileID), log::String("OperationFileID", op->FileID),
          log::String("SnapshotRevID", le->RemoteRevisionID), log::String("OperationFileRevID", op->RevisionID));
    }
  }
  if (remote->State == EntryState::Synced && remote->ID != op->FileID) {
    base_->Logger().Warnf("doModifyOp", log::String("SnapshotID", remote->ID), log::String("OperationID", op->FileID));
    if (auto e = RenameCloudAside(op))
      return std::unexpected(clienterror::Wrap(oe::ErrRenameRemoteFileFailed, e, "doModifyOp"));
    return SyncOperationPtr();
  }
  return CreateDownloadTask(ctx, op, *remote, "doModifyOp");
}

clienterror::Error DownloadOperationHandler::DoNoOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto& local = *base_->Parts().localSnapshot;
  auto got = local.GetFileByPath(ctx, op->LocalPath);
  if (!got) {
    base_->Logger().Errorf("DoNoOp", log::NamedError("error", got.error()));
    return got.error();
  }
  auto entry = *got;
  entry->State = EntryState::Synced;
  if (auto remote = base_->Parts().rmtSnapshot->GetFileByPath(ctx, op->LocalPath)) {
    entry->RemoteFileID = (*remote)->ID;
    entry->RemoteRevisionID = (*remote)->RevisionID;
    entry->RemoteModifyAt = (*remote)->RemoteModify;
  }
  const auto seq = entry->SeqID;
  const log::Logger logger = base_->Logger();
  return local.UpdateEntryByPath(ctx, op->LocalPath, entry,
                                 {[seq, logger](const std::shared_ptr<entity::LocalSnapshotEntry>& cur) {
                                   if (cur && cur->SeqID == seq) return true;
                                   logger.Errorf("DoNoOp", log::String("seqId", SeqText(seq)),
                                                 log::String("entryToUpdateSeqId", cur ? SeqText(cur->SeqID) : ""));
                                   return false;
                                 }});
}

clienterror::Error DownloadOperationHandler::UpdateRemoteEntry(const runtime::Context& ctx,
                                                               const SyncOperationPtr& op) {
  auto& remote = *base_->Parts().rmtSnapshot;
  auto got = remote.GetFileByPath(ctx, op->LocalPath);
  if (!got) return got.error();
  auto entry = *got;
  op->FileID = entry->ID;
  entry->State = EntryState::Synced;
  const auto seq = entry->SeqID;
  return remote.UpdateEntryByPath(
      ctx, op->LocalPath, entry,
      {[seq](const std::shared_ptr<entity::RemoteSnapshotEntry>& cur) { return cur && cur->SeqID == seq; }});
}

bool DownloadOperationHandler::SyncedOnlyWithAGoneFile(const runtime::Context& ctx, const entity::LocalSnapshotEntry& e,
                                                       const std::string& incomingID) {
  if (incomingID.empty() || e.RemoteFileID.empty() || e.RemoteFileID == incomingID) return false;
  auto& remote = *base_->Parts().rmtSnapshot;
  // A twin the cloud records still list lives on there.
  auto twin = remote.GetFileByID(ctx, e.RemoteFileID);
  if (twin ? *twin != nullptr : !twin.error().Is(snapshot::ErrorEntryNotFound)) return false;
  auto arriving = remote.GetFileByID(ctx, incomingID);
  if (!arriving || *arriving == nullptr || (*arriving)->RemoteModify <= 0) return false;
  // Gone before this version reached it, which was after the arriving file
  // was written: the arriving file was made without it.
  return e.RemoteModifyAt > (*arriving)->RemoteModify;
}

clienterror::Error DownloadOperationHandler::PrepareDownloadTarget(const runtime::Context& ctx, const std::string& path,
                                                                   const std::string& incoming,
                                                                   const std::string& incomingID) {
  if (auto e = GuardLocalPath(path)) return e;
  auto st = StatItem(path);
  if (!st) return fs::IsNotExistError(st.error()) ? clienterror::Error() : st.error();
  auto got = base_->Parts().localSnapshot->GetFileByPath(ctx, path);
  if (got) {
    const auto& e = **got;
    // A file whose record has it still to go up holds bytes the cloud has
    // not got: whatever arrives takes another name's place, not its own.
    // Unless only its new name is to go up: a rename keeps the hash of the
    // synced bytes in the record, and an edit of its own cloud file finds
    // them still there.
    const bool onlyItsName =
        ToGoUp(e) && !incomingID.empty() && e.RemoteFileID == incomingID && FileHoldsBytes(path, e.Size, e.Hash);
    const bool same = !st->IsDir && !st->PathIsSymlink && e.Type == EntryType::File && (!ToGoUp(e) || onlyItsName) &&
                      e.ID == std::to_string(st->Inode) && e.Size == st->Size && !localfs::ModifiedLocally(*st, e);
    // Synced, but with a cloud file gone since (an upload that reached a
    // file removed meanwhile): this version may live nowhere else.
    if (same && !SyncedOnlyWithAGoneFile(ctx, e, incomingID)) return {};
  } else if (!got.error().Is(snapshot::ErrorEntryNotFound)) {
    return got.error();
  }
  // Already the content that arrives (an earlier run of this download put
  // it there and was stopped before its record was written): replacing it
  // loses nothing.
  if (!incoming.empty() && !st->IsDir && !st->PathIsSymlink) {
    auto in = StatItem(incoming);
    if (in && !in->IsDir && in->Size == st->Size) {
      auto mine = fs::GetSha1(path);
      auto theirs = fs::GetSha1(incoming);
      if (mine && theirs && *mine == *theirs) return {};
    }
  }
  // A free name: a clone of this machine may have sent its copy under ours.
  const std::string aside = FreeAsideName(path);
  base_->Logger().Warnf("KeepLocalFileBeforeDownload", log::String("LocalPath", path), log::String("NewPath", aside));
  // The file set aside holds bytes the cloud file its record names has not
  // got (an edit still to go up, or the file of another cloud record): it
  // goes up from there as a file of its own. Left at the old name, its
  // record would make the watcher's report of this rename a move of that
  // cloud file, whose content the download is about to put here.
  const bool own = got && !st->IsDir && (*got)->Type == EntryType::File && (*got)->ID == std::to_string(st->Inode);
  // Unless it is another cloud file renamed here onto the name, its bytes
  // unchanged, the rename still to go up: the record goes with it, and the
  // rename goes up under the new name. Dropped, the cloud file would come
  // down again at its old name beside a copy of it sent up from here.
  const bool renamedHere = own && !incomingID.empty() && !(*got)->RemoteFileID.empty() &&
                           (*got)->RemoteFileID != incomingID && ToGoUp(**got) &&
                           FileHoldsBytes(path, (*got)->Size, (*got)->Hash);
  const AsideRecord record = renamedHere ? AsideRecord::Follows : own ? AsideRecord::Drops : AsideRecord::Stays;
  if (auto e = SetFileAside(ctx, *base_, path, aside, record))
    return clienterror::Wrap(oe::ErrRenameLocalFileFailed, e, "PrepareDownloadTarget");
  return {};
}

clienterror::Error DownloadOperationHandler::CheckDownloadFolder(const runtime::Context& ctx,
                                                                 const TransferReport& task) {
  if (auto e = GuardLocalPath(task.LocalPath)) return e;
  auto& local = *base_->Parts().localSnapshot;
  auto& remote = *base_->Parts().rmtSnapshot;
  std::string_view why;
  std::string dir = runtime::DirPath(task.LocalPath);
  for (; dir.size() > root_.size(); dir = runtime::DirPath(dir)) {
    if (auto st = fs::Lstat(dir); st || !fs::IsNotExistError(st.error())) return {};
    auto here = local.GetFileByPath(ctx, dir);
    if (!here && !here.error().Is(snapshot::ErrorEntryNotFound)) return here.error();
    if (here && *here != nullptr) {
      why = "recorded here";
      break;
    }
    auto cloud = remote.GetFileByPath(ctx, dir);
    if (!cloud && !cloud.error().Is(snapshot::ErrorEntryNotFound)) return cloud.error();
    if (!cloud || *cloud == nullptr || (*cloud)->Type != EntryType::Dir) {
      why = "not listed";
      break;
    }
  }
  if (why.empty()) return {};
  base_->Logger().Infof("DownloadFolderGone", log::String("TaskID", task.TaskID),
                        log::String("LocalPath", task.LocalPath), log::String("Folder", dir),
                        log::String("Why", std::string(why)));
  const clienterror::Error refused =
      clienterror::New(oe::ErrOtherSideChangePending, "CheckDownloadFolder", "Folder", dir, "Reason", std::string(why));
  // The task's path is stale once the change is in. The cloud change of its
  // file runs again as a retry that names the cloud folder by id: the
  // folder's record then tells where the file goes.
  RetryTaskLater(ctx, task, OperationAction::Create);
  return refused;
}

void DownloadOperationHandler::RetryTaskLater(const runtime::Context& ctx, const TransferReport& task,
                                              OperationAction action) {
  auto& remote = *base_->Parts().rmtSnapshot;
  auto rec = task.CloudFileID.empty() ? nullptr : remote.GetFileByID(ctx, task.CloudFileID).value_or(nullptr);
  if (rec == nullptr || rec->Type != EntryType::File || rec->ParentID.empty()) return;
  auto op = std::make_shared<syncoperation::SyncOperation>();
  op->ID = task.CustomInfo;
  op->Direction = syncoperation::SyncDirection::Download;
  op->Action = action;
  op->LocalPath = task.LocalPath;
  op->Name = rec->Name;
  op->DriveID = task.CloudDriveID;
  op->FileID = task.CloudFileID;
  op->ParentID = rec->ParentID;
  op->RevisionID = task.CloudRevisionID;
  op->Size = task.Size;
  op->Hash = task.CloudSha1;
  op->RemoteModify = task.CloudModifyAt;
  op->SeqID = task.SeqID;
  base_->HandleFailedOperation(ctx, op, oe::ErrOtherSideChangePending);
}

clienterror::Error DownloadOperationHandler::CheckEditOfAFileMovedOn(const runtime::Context& ctx,
                                                                     const TransferReport& task) {
  if (task.CloudFileID.empty()) return {};
  if (auto st = fs::Lstat(task.LocalPath); st || !fs::IsNotExistError(st.error())) return {};
  auto& local = *base_->Parts().localSnapshot;
  const std::string moved = local.PathAfterRecentMoves(task.LocalPath);
  if (moved == task.LocalPath) return {};
  auto rec = local.GetFileByPath(ctx, moved);
  if (!rec || *rec == nullptr || (*rec)->IsDir() || (*rec)->RemoteFileID != task.CloudFileID) return {};
  auto st = fs::Lstat(moved);
  if (!st || st->IsDir || std::to_string(st->Inode) != (*rec)->ID) return {};
  base_->Logger().Infof("DownloadTargetMovedOn", log::String("TaskID", task.TaskID),
                        log::String("LocalPath", task.LocalPath), log::String("MovedTo", moved),
                        log::String("CloudFileID", task.CloudFileID));
  RetryTaskLater(ctx, task, OperationAction::Modify);
  // The bare value: the task's failure tables know it by identity, and end
  // the task for good (the retry above carries the change).
  return datatransfer::model::ErrLocalTargetRefused;
}

clienterror::Error DownloadOperationHandler::CancelTaskForDeleteOperation(const runtime::Context& ctx,
                                                                          const SyncOperationPtr& op) {
  DownloadTaskRequest t;
  t.Size = op->Size;
  t.CloudFileSize = op->Size;
  t.LocalPath = op->LocalPath;
  t.CloudDriveID = op->DriveID;
  t.CloudFileID = op->FileID;
  t.CloudRevisionID = op->RevisionID;
  t.SeqID = op->SeqID;
  if (!base_->Parts().taskManager) return clienterror::New(oe::ErrCancelTransTaskFailed, "no task manager");
  return base_->Parts().taskManager->CancelTransferTask(ctx, components::TransferAction::Download, t.TaskID());
}

}  // namespace sylvane::syncoperationhandler
