#include "sylvane/domain/syncoperationhandler/upload_operation_handler.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/error_field.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/domain/logprovider/logprovider.h"
#include "sylvane/domain/snapshot/snapshot.h"
#include "sylvane/domain/snapshot/store_gate.h"
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"
#include "sylvane/domain/syncoperationhandler/name_clash.h"
#include "sylvane/domain/syncoperationhandler/upload_task_callback.h"
#include "sylvane/sdk/kettu/json.h"

namespace sylvane::syncoperationhandler {

namespace oe = operationerrors;
namespace veskerror = vesk::veskerror;
using entity::EntryState;
using entity::EntryType;
using entity::RemoteSnapshotEntry;
using syncoperation::OperationAction;

namespace {
SYLVANE_ERROR_CODE(ErrBadCloudTime);

// Names a rename's step aside tries in the cloud before it gives up.
constexpr int kCloudAsideTries = 8;

// A local entry's id is its inode number as text; anything else has none.
std::optional<std::uint64_t> ParseLocalID(const std::string& id) {
  if (id.empty() || id.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (ec != std::errc() || end != id.data() + id.size() || v == 0) return std::nullopt;
  return v;
}

// The time a rename's answer gives the record. The answer's time also
// covers cloud changes made before the rename came. One that names another
// folder shows a move the engine has not seen: taking that time would mark
// the move's own report as seen, and the disk would never follow it.
// Another revision (an edit made before the rename came) does not keep the
// time back: the record keeps its revision, so the rename's own report, at
// the answer's time with the edit's revision, brings the edit down at the
// new name. Left at its old time, the record's new place would read as
// older than every report of the file from before the rename, and the
// edit's report, or that of the file's first upload, would take it back to
// the old name.
std::optional<std::int64_t> RenameAnswersTime(const log::Logger& logger, const CloudFile& r,
                                              const RemoteSnapshotEntry& stored) {
  const bool sameFolder = r.ParentFileID.empty() || r.ParentFileID == stored.ParentID;
  const bool sameRevision = r.RevisionID.empty() || stored.RevisionID.empty() || r.RevisionID == stored.RevisionID;
  if (!sameFolder || !sameRevision)
    logger.Infof("RenameAnswerShowsUnseenChange", log::String("CloudFileID", stored.ID),
                 log::String("AnswerParentID", r.ParentFileID), log::String("EntryParentID", stored.ParentID),
                 log::String("AnswerRevisionID", r.RevisionID), log::String("EntryRevisionID", stored.RevisionID));
  if (!sameFolder) return std::nullopt;
  if (auto t = CloudTimeNanos(r.UpdatedAt)) return *t;
  return std::nullopt;
}
}  // namespace

std::int64_t EntryNanos(const runtime::Time& t) {
  return t.IsZero() ? std::numeric_limits<std::int64_t>::min() : t.UnixNano();
}

clienterror::Result<std::int64_t> CloudTimeNanos(const std::string& text) {
  auto t = runtime::ParseRFC3339(text);
  if (!t) return std::unexpected(clienterror::New(ErrBadCloudTime, "CloudTimeNanos", "Text", text));
  return t->UnixNano();
}

UploadOperationHandler::UploadOperationHandler(HandlerParts parts, UserSettingsPtr settings, OperationFunc handleFn)
    : settings_(std::move(settings)) {
  if (!fs::RecordedHostname()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) fs::RecordHostname(std::string(host));
  }
  auto bind = [this](OpResult (UploadOperationHandler::*fn)(const runtime::Context&, const SyncOperationPtr&)) {
    return [this, fn](const runtime::Context& ctx, const SyncOperationPtr& o) { return (this->*fn)(ctx, o); };
  };
  dispatch_.create = bind(&UploadOperationHandler::DoCreateOp);
  dispatch_.del = bind(&UploadOperationHandler::DoDeleteOp);
  dispatch_.rename = bind(&UploadOperationHandler::DoRenameOp);
  dispatch_.move = bind(&UploadOperationHandler::DoMoveOp);
  dispatch_.modify = bind(&UploadOperationHandler::DoModifyOp);
  OperationFunc dispatch =
      handleFn ? std::move(handleFn) : OperationFunc([this](const SyncOperationPtr& op) { HandleOperation(op); });
  base_ = std::make_unique<BaseOperationHandler>(std::move(parts), std::move(dispatch));
  callback_ = std::make_shared<UploadTaskCallback>(*base_);
  if (base_->Parts().taskManager) base_->Parts().taskManager->RegisterUploadCallback(callback_);
}

UploadOperationHandler::~UploadOperationHandler() { Stop(); }

void UploadOperationHandler::Stop() {
  if (callback_ && base_->Parts().taskManager) base_->Parts().taskManager->UnRegisterUploadCallback(callback_);
  base_->Stop();
}

void UploadOperationHandler::HandleOperation(const SyncOperationPtr& op) { RunOperation(op, dispatch_); }

void UploadOperationHandler::RunOperation(const SyncOperationPtr& first, const Dispatch& d) {
  auto& base = *base_;
  const runtime::Time start = base.Now();
  SyncOperationPtr op = first;
  for (;;) {
    // Not the handler's context: a stop does not cut a cloud call short.
    const runtime::Context ctx =
        logprovider::ContextWithOperation(runtime::Context::Background(base.Context().ClockPtr()), op);
    base.Logger().Infof("UploadOperationHandler", logprovider::LogOperationDetail(op));
    OpResult r = SyncOperationPtr();
    // A turn planned before the root's removal or replacement was seen:
    // what is left of it is that removal, and none of it reaches the cloud.
    if (op->Action != OperationAction::NoOp && base.StopOnRemovedRoot()) {
      base.HandleFailedOperation(ctx, op, clienterror::New(components::ErrLocalRootPathRemoved, "RunOperation"));
      return;
    }
    switch (op->Action) {
      case OperationAction::Create:
        r = d.create(ctx, op);
        break;
      case OperationAction::Delete:
        r = d.del(ctx, op);
        break;
      case OperationAction::Rename:
        r = d.rename(ctx, op);
        break;
      case OperationAction::Move:
        r = d.move(ctx, op);
        break;
      case OperationAction::Modify:
        r = d.modify(ctx, op);
        break;
      case OperationAction::RenameToResolve:
        r = DoRenameToResolveConflictOp(ctx, op);
        break;
      case OperationAction::NoOp:
        (void)DoNoOp(ctx, op);
        return;
      default:
        return;
    }
    if (!r) {
      if (d.backup) {
        base.Logger().Errorf("UploadHandlerFailed", logprovider::LogOperationDetail(op),
                             log::ErrorWithStack(r.error()));
      } else {
        base.Logger().Warnf("UploadHandlerFailed", logprovider::LogOperationDetail(op), log::ErrorWithStack(r.error()));
      }
      base.HandleFailedOperation(ctx, op, r.error());
      return;
    }
    if (!*r) break;
    op = *r;
  }
  if (op->Action == OperationAction::Delete && d.deleteKept && d.deleteKept()) return;
  base.Logger().Infof(d.backup ? "BackupUploadOperationHandleSuccess" : "UploadOperationHandleSuccess",
                      logprovider::LogOperationDetail(op));
  // File content is recorded when its transfer ends.
  const bool fileContent =
      op->Type != 1 && (op->Action == OperationAction::Create || op->Action == OperationAction::Modify);
  if (fileContent) return;
  if (auto e = base.SaveHistoryByOperation(op, start))
    base.Logger().Errorf("SaveHistoryByOperationFailed", logprovider::LogOperationDetail(op),
                         log::NamedError("error", e));
}

SyncOperationPtr UploadOperationHandler::ChangeToCreate(const SyncOperationPtr& op) {
  base_->Logger().Infof("ChangeToCreate", logprovider::LogOperationDetail(op));
  op->Action = OperationAction::Create;
  return op;
}

OpResult UploadOperationHandler::DoCreateOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto st = fs::Lstat(op->LocalPath);
  if (st && op->Type == 1 && !st->IsDir) {
    // Stale: the folder left the name (it stepped aside, its report still
    // to come) and the cloud's file came down to it. Made now, the cloud
    // folder would take the name from that file.
    base_->Logger().Infof("FolderCreateFindsAFile", logprovider::LogOperationDetail(op));
    return std::unexpected(clienterror::Wrap(oe::ErrFileTypeNotEqual, oe::ErrSkipOperation, "doCreateOp"));
  }
  if (!st) {
    if (fs::IsNotExistError(st.error())) return std::unexpected(MissingLocalItem(ctx, op, st.error()));
    return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "doCreateOp"));
  }
  auto& remote = *base_->Parts().rmtSnapshot;
  auto own = fs::CycleSpareOwnName(op->Name);
  if (own) {
    // One still on its way round a cycle of names has its cloud record at
    // the spare name.
    auto parked = remote.GetFileByPath(ctx, op->LocalPath);
    if (!parked && !IsEntryNotFound(parked.error())) return std::unexpected(parked.error());
    if (parked) own.reset();
  }
  if (own) {
    // Parked on its way round a cycle of names whose other half never came
    // (the cloud trashed the item meanwhile, so its edit here goes up
    // anew): it goes up under its own name, or beside it when that is
    // taken, never under the working name.
    const std::string dir = runtime::DirPath(op->LocalPath);
    std::string path = runtime::JoinPath(dir, *own);
    auto held = remote.GetFileByPath(ctx, path);
    if (!held && !IsEntryNotFound(held.error())) return std::unexpected(held.error());
    if (held || fs::Lstat(path)) path = FreeAsideName(path);
    base_->Logger().Infof("ParkedItemTakesARealName", logprovider::LogOperationDetail(op),
                          log::String("NewName", runtime::BaseName(path)));
    op->Name = runtime::BaseName(path);
  }
  if (runtime::BaseName(op->LocalPath) != op->Name) {
    // The name may come from the cloud: it must stay a name in this folder.
    if (!runtime::IsSafeName(op->Name) || op->Name.size() > NAME_MAX)
      return std::unexpected(clienterror::New(oe::ErrSkipOperation, "UnsafeName", "Name", op->Name));
    base_->Logger().Infof("doCreateOp", log::String("OpName", op->Name), log::String("LocalPath", op->LocalPath));
    const std::string to = runtime::JoinPath(runtime::DirPath(op->LocalPath), op->Name);
    if (auto e = localfs::RenameNoReplace(op->LocalPath, to))
      return std::unexpected(clienterror::Wrap(oe::ErrRenameLocalFileFailed, e, "doCreateOp", "LocalPath",
                                               op->LocalPath, "NewName", op->Name));
    op->LocalPath = to;
  }
  auto existing = remote.GetFileByPath(ctx, op->LocalPath);
  if (!existing && !IsEntryNotFound(existing.error())) return std::unexpected(existing.error());
  if (existing && (*existing)->Type == EntryType::File && op->Type == 1) {
    if (auto e = FolderReplacesSyncedFile(ctx, op, **existing)) return std::unexpected(e);
    return CreateNewCloudFile(ctx, op, *st);
  }
  if (existing && (*existing)->Type == EntryType::Dir && op->Type != 1) {
    SYLVANE_TRY(const bool went, FileReplacesSyncedFolder(ctx, op, **existing));
    if (went) return CreateNewCloudFile(ctx, op, *st);
  }
  if (existing && (*existing)->Type == EntryType::File && op->Type != 1) {
    const auto& cloud = **existing;
    // The cloud file this local one was synced with, the one it replaced
    // at this path, or this engine's own upload in flight: a new revision
    // of it.
    // This engine's own download of that file stands at the name and its
    // record is still to come: the local file is the download, or an edit
    // made on it since. Its completion links the record to the revision it
    // brought; taken for another device's file now, the edit would step
    // aside. Asked before the link is read: the mark goes after the link.
    if (DownloadLandingAt(op->LocalPath, cloud.ID)) {
      base_->Logger().Infof("CreateWaitsForTheLandedDownload", logprovider::LogOperationDetail(op),
                            log::String("CloudFileID", cloud.ID));
      return std::unexpected(oe::ErrOtherSideChangePending);
    }
    const bool ownUpload = cloud.State == EntryState::Uploading && !cloud.TaskID.empty();
    const bool replaced = cloud.State == EntryState::Synced && !cloud.ID.empty() && op->SyncFromFileID == cloud.ID &&
                          op->RevisionID == cloud.RevisionID;
    if (ownUpload || replaced || localReplacesCloud_ || LinkedTo(ctx, op->LocalPath, cloud.ID)) {
      op->FileID = cloud.ID;
      op->Action = OperationAction::Modify;
      return op;
    }
    // Another file holds the name (another device's, or one renamed onto
    // it): a new revision would take its content out of both trees. The
    // record may lag behind the cloud (a rename of this turn moved the file
    // on): only a file still there is in the way.
    auto now = base_->Parts().vesk->GetFile(ctx, cloud.DriveID, cloud.ID, "");
    if (!now && !now.error().Is(veskerror::ErrFileNotFound))
      return std::unexpected(
          clienterror::Wrap(oe::ErrGetRemoteFileFailed, now.error(), "doCreateOp", "FileID", cloud.ID));
    const bool stillThere =
        now && now->Name == op->Name &&
        (now->ParentFileID.empty() || cloud.ParentID.empty() || now->ParentFileID == cloud.ParentID);
    if (!stillThere) {
      base_->Logger().Infof("CloudRecordMovedOn", log::String("CloudFileID", cloud.ID),
                            log::String("Path", op->LocalPath));
      if (now)
        if (auto e = FollowCloudRename(ctx, op->LocalPath, cloud, *now)) return std::unexpected(e);
      return CreateNewCloudFile(ctx, op, *st);
    }
    SYLVANE_TRY(const NameClash clash,
                SettleNameClash(ctx, *base_, op->LocalPath, ParseLocalID(op->FileID).value_or(0),
                                CloudFileAtName{cloud.DriveID, cloud.ID, cloud.RevisionID, cloud.Hash, cloud.Size,
                                                cloud.Crc64, true, cloud.SeqID, cloud.IsDir()}));
    if (clash == NameClash::SameBytes) {
      if (auto e = UpdateLocalEntryWithCloudFileInfo(ctx, op->LocalPath, cloud)) return std::unexpected(e);
    }
    return SyncOperationPtr();
  }
  return CreateNewCloudFile(ctx, op, *st);
}

clienterror::Error UploadOperationHandler::MissingLocalItem(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                            const clienterror::Error& notFound) {
  // The folder it is in moved or stepped aside after the turn was planned:
  // its record stands elsewhere now, or will once the move's report is in
  // (the folder is recorded but gone). The op goes round again, to the
  // record's place then.
  auto& local = *base_->Parts().localSnapshot;
  auto at = local.GetFilePathByID(ctx, op->FileID);
  const std::string dir = runtime::DirPath(op->LocalPath);
  auto folder = local.GetFileByPath(ctx, dir);
  const bool movedOn = at && *at != op->LocalPath && fs::Lstat(*at);
  auto dirSt = fs::Lstat(dir);
  const bool folderGone = folder && *folder != nullptr && !dirSt && fs::IsNotExistError(dirSt.error()) &&
                          dir != runtime::CleanPath(base_->Parts().rootPath);
  if (!op->FileID.empty() && (movedOn || folderGone)) {
    base_->Logger().Infof(op->Action == OperationAction::Modify ? "ModifyOfAnItemMovedOn" : "CreateOfAnItemMovedOn",
                          logprovider::LogOperationDetail(op), log::String("RecordPath", at ? *at : std::string()));
    return oe::ErrLocalItemMovedMeanwhile;
  }
  return notFound;
}

clienterror::Error UploadOperationHandler::FollowCloudRename(const runtime::Context& ctx, const std::string& path,
                                                             const RemoteSnapshotEntry& rec, const CloudFile& now) {
  // The rename is followed inside the record's folder, onto a name no
  // record holds. A file moved elsewhere since (another device's move after
  // this engine's own rename aside) is followed too: left at the name, the
  // new file's record would replace it, and the feed's report of the move
  // would find no record and bring a second copy down beside the first.
  if (now.Name == rec.Name || !runtime::IsSafeName(now.Name)) return {};
  auto& remote = *base_->Parts().rmtSnapshot;
  auto held = remote.GetFileByPath(ctx, runtime::JoinPath(runtime::DirPath(path), now.Name));
  if (held || !IsEntryNotFound(held.error())) return held ? clienterror::Error() : held.error();
  base_->Logger().Infof("CloudRecordFollowsRename", log::String("CloudFileID", rec.ID), log::String("Path", path),
                        log::String("NewName", now.Name));
  return remote.RenameFileByPath(ctx, path, now.Name);
}

OpResult UploadOperationHandler::CreateNewCloudFile(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                    const fs::FileInfo& st) {
  auto& remote = *base_->Parts().rmtSnapshot;
  const std::string parentPath = runtime::DirPath(op->LocalPath);
  RemoteEntryPtr parent;
  if (auto got = remote.GetFileByPath(ctx, parentPath)) {
    parent = *got;
    if (auto e = WaitForTheFoldersOwnCreate(ctx, op, parentPath)) return std::unexpected(e);
  } else if (IsEntryNotFound(got.error())) {
    SYLVANE_TRY(parent, CreateAncestorDir(ctx, op, parentPath));
  } else {
    return std::unexpected(got.error());
  }

  if (op->Type == 1) {
    SYLVANE_TRY(auto resp, CreateVeskDir(ctx, parent->DriveID, parent->ID, parentPath, op));
    // A cloud file holds the name, or a cloud folder this engine knows under
    // another name, moved or renamed onto it with its report not in yet (it
    // is not the new folder's twin): the local folder steps aside.
    const auto takenBy = [&](const CreatedDir& r) {
      bool taken = r.Exist && r.Type == "file";
      if (r.Exist && !taken) {
        auto known = remote.GetFilePathByID(ctx, r.FileID);
        taken = known && *known != op->LocalPath;
        if (taken)
          base_->Logger().Infof("NameTakenByAMovedCloudFolder", logprovider::LogOperationDetail(op),
                                log::String("CloudFileID", r.FileID), log::String("RecordPath", *known));
      }
      return taken;
    };
    bool taken = takenBy(resp);
    std::optional<snapshot::StoreGate::Hold> hold;
    if (taken) {
      // The download side may have renamed that cloud file aside meanwhile
      // for this very folder: asked again with its step asides kept out,
      // the name is free then and the folder keeps it.
      hold.emplace(snapshot::EnterStoreGate(base_->Parts().asideGate));
      SYLVANE_TRY(resp, CreateVeskDir(ctx, parent->DriveID, parent->ID, parentPath, op));
      taken = takenBy(resp);
    }
    op->DriveID = resp.DriveID;
    op->RemoteParentFileID = resp.ParentFileID;
    op->RemoteFileID = resp.FileID;
    if (taken) {
      const std::string newName = fs::AutoRenameLocalFile(op->Name);
      const std::string to = runtime::JoinPath(parentPath, newName);
      if (auto e = localfs::RenameNoReplace(op->LocalPath, to))
        return std::unexpected(clienterror::Wrap(oe::ErrRenameLocalFileFailed, e, "doCreateOp", "LocalPath",
                                                 op->LocalPath, "NewName", newName));
      return SyncOperationPtr();
    }
    SYLVANE_TRY(auto entry, GetRemoteEntryForCreateDir(op, *parent, resp));
    if (auto e = remote.AddFileParentPath(ctx, parentPath, entry); e && !e.Is(snapshot::ErrorEntryExists))
      return std::unexpected(e);
    if (auto e = TakeNameFromARenamedFile(ctx, op, entry)) return std::unexpected(e);
    if (auto e = UpdateLocalEntryWithCloudFileInfo(ctx, op->LocalPath, *entry)) return std::unexpected(e);
    return SyncOperationPtr();
  }
  if (st.Size != op->Size)
    return std::unexpected(clienterror::New(oe::ErrLocalFileSizeNotEqual, "SizeNotEqual", "CurrentSize",
                                            std::to_string(st.Size), "OpSize", std::to_string(op->Size)));
  if (auto e = CreateUploadTask(ctx, op, GetUploadTaskByParentFile(op, *parent))) return std::unexpected(e);
  return SyncOperationPtr();
}

clienterror::Error UploadOperationHandler::WaitForTheFoldersOwnCreate(const runtime::Context& ctx,
                                                                      const SyncOperationPtr& op,
                                                                      const std::string& folder) {
  if (folder == runtime::CleanPath(base_->Parts().rootPath)) return {};
  auto got = base_->Parts().localSnapshot->GetFileByPath(ctx, folder);
  if (got && *got != nullptr) return {};
  if (!got && !IsEntryNotFound(got.error())) return got.error();
  base_->Logger().Infof("FolderAwaitsItsOwnCreate", logprovider::LogOperationDetail(op), log::String("Folder", folder));
  return oe::ErrOtherSideChangePending;
}

clienterror::Error UploadOperationHandler::FolderReplacesSyncedFile(const runtime::Context& ctx,
                                                                    const SyncOperationPtr& op,
                                                                    const RemoteSnapshotEntry& rec) {
  if (localReplacesCloud_ || rec.State != EntryState::Synced) return {};
  auto head = base_->Parts().vesk->GetFile(ctx, rec.DriveID, rec.ID, "");
  if (!head) {
    if (head.error().Is(veskerror::ErrFileNotFound)) return {};
    return clienterror::Wrap(oe::ErrGetRemoteFileFailed, head.error(), "doCreateOp", "FileID", rec.ID);
  }
  // Renamed out of the way, or edited since the sync: it stays.
  const bool inTheWay = head->Name == op->Name &&
                        (head->ParentFileID.empty() || rec.ParentID.empty() || head->ParentFileID == rec.ParentID);
  const bool edited = !head->RevisionID.empty() && head->RevisionID != rec.RevisionID && head->Hash != rec.Hash;
  if (!inTheWay || edited) return {};
  base_->Logger().Infof("FolderReplacesSyncedFile", logprovider::LogOperationDetail(op),
                        log::String("CloudFileID", rec.ID));
  TrashOptions opts;
  opts.RevisionID = rec.RevisionID;
  if (auto e = base_->Parts().vesk->Trash(ctx, rec.DriveID, rec.ID, opts); e && !e.Is(veskerror::ErrFileNotFound))
    return clienterror::Wrap(oe::ErrTrashRemoteFileFailed, e, "doCreateOp", "FileID", rec.ID);
  if (const auto& deleted = base_->Parts().deletedCloudIDs) deleted->Remember(rec.ID, rec.RemoteModify);
  if (auto del = base_->Parts().rmtSnapshot->DeleteFileByPath(ctx, op->LocalPath); !del) return del.error();
  return {};
}

clienterror::Result<bool> UploadOperationHandler::FileReplacesSyncedFolder(const runtime::Context& ctx,
                                                                           const SyncOperationPtr& op,
                                                                           const RemoteSnapshotEntry& rec) {
  if (rec.State != EntryState::Synced || rec.ID.empty()) return false;
  auto head = base_->Parts().vesk->GetFile(ctx, rec.DriveID, rec.ID, "");
  if (!head) {
    if (head.error().Is(veskerror::ErrFileNotFound)) return false;
    return std::unexpected(clienterror::Wrap(oe::ErrGetRemoteFileFailed, head.error(), "doCreateOp", "FileID", rec.ID));
  }
  // Renamed or moved out of the way in the cloud: it stays where it went.
  const bool inTheWay = head->Type != "file" && head->Name == op->Name &&
                        (head->ParentFileID.empty() || rec.ParentID.empty() || head->ParentFileID == rec.ParentID);
  if (!inTheWay) return false;
  if (base_->StopOnRemovedRoot())
    return std::unexpected(clienterror::New(components::ErrLocalRootPathRemoved, "doCreateOp", "CloudFileID", rec.ID));
  TrashOptions opts;
  opts.CheckFolderEmpty = true;
  if (auto e = base_->Parts().vesk->Trash(ctx, rec.DriveID, rec.ID, opts)) {
    if (e.Is(veskerror::ErrFileNotFound)) return false;
    if (e.Is(veskerror::ErrNotEmpty)) {
      base_->Logger().Infof("SyncedFolderKeptForItsItems", logprovider::LogOperationDetail(op),
                            log::String("CloudFileID", rec.ID));
      return false;
    }
    return std::unexpected(clienterror::Wrap(oe::ErrTrashRemoteFileFailed, e, "doCreateOp", "FileID", rec.ID));
  }
  base_->Logger().Infof("FileReplacesSyncedFolder", logprovider::LogOperationDetail(op),
                        log::String("CloudFileID", rec.ID));
  if (const auto& deleted = base_->Parts().deletedCloudIDs) deleted->Remember(rec.ID, rec.RemoteModify);
  if (auto del = base_->Parts().rmtSnapshot->DeleteFileByPath(ctx, op->LocalPath); !del)
    return std::unexpected(del.error());
  return true;
}

clienterror::Error UploadOperationHandler::TakeNameFromARenamedFile(const runtime::Context& ctx,
                                                                    const SyncOperationPtr& op,
                                                                    const RemoteEntryPtr& made) {
  auto& remote = *base_->Parts().rmtSnapshot;
  auto held = remote.GetFileByPath(ctx, op->LocalPath);
  if (!held) return IsEntryNotFound(held.error()) ? clienterror::Error{} : held.error();
  if ((*held)->ID == made->ID || (*held)->Type == EntryType::Dir) return {};
  base_->Logger().Infof("FolderTakesTheNameOfARenamedFile", log::String("opID", op->ID),
                        log::String("evtID", op->EventID), log::String("CloudFileID", (*held)->ID),
                        log::String("DirFileId", made->ID));
  if (auto del = remote.DeleteFileByPath(ctx, op->LocalPath); !del) return del.error();
  return remote.AddFileParentPath(ctx, runtime::DirPath(op->LocalPath), made);
}

clienterror::Result<UploadOperationHandler::RemoteEntryPtr> UploadOperationHandler::CreateAncestorDir(
    const runtime::Context& ctx, const SyncOperationPtr& op, const std::string& path) {
  auto& remote = *base_->Parts().rmtSnapshot;
  std::vector<std::string> missing{path};
  RemoteEntryPtr found;
  for (std::string p = runtime::DirPath(path);; p = runtime::DirPath(p)) {
    auto got = remote.GetFileByPath(ctx, p);
    if (got) {
      found = *got;
      break;
    }
    if (!IsEntryNotFound(got.error())) return std::unexpected(got.error());
    // Above the root: nothing to create under.
    if (runtime::DirPath(p) == p) return std::unexpected(got.error());
    missing.push_back(p);
  }
  const std::string driveID = found->DriveID;
  std::string parentID = found->ID;
  RemoteEntryPtr last = found;
  const CreateDirOptions opts = GetCreateDirOptions();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string name = runtime::BaseName(*it);
    auto resp = base_->Parts().vesk->CreateDir(ctx, driveID, parentID, name, opts);
    if (!resp)
      return std::unexpected(clienterror::Wrap(oe::ErrCreateRemoteDirFailed, resp.error(), "createAncestorDir",
                                               "ParentFileID", parentID, "Name", name));
    SYLVANE_TRY(auto entry, GetRemoteEntryForCreateDir(op, *last, *resp));
    if (auto e = remote.AddFileParentPath(ctx, runtime::DirPath(*it), entry)) return std::unexpected(e);
    if (auto e = UpdateLocalEntryWithCloudFileInfo(ctx, *it, *entry))
      base_->Logger().Warnf("updateRemoteFileInfoToLocalErr", log::String("opID", op->ID),
                            log::String("evtID", op->EventID), log::NamedError("error", e), log::String("Path", *it),
                            log::String("RmtFileID", entry->ID));
    base_->Logger().Infof("createAncestorDir", log::String("opID", op->ID), log::String("evtID", op->EventID),
                          log::String("Path", *it), log::String("CloudFileID", entry->ID));
    parentID = entry->ID;
    last = entry;
  }
  return last;
}

clienterror::Result<CreatedDir> UploadOperationHandler::CreateVeskDir(const runtime::Context& ctx,
                                                                      const std::string& driveID,
                                                                      const std::string& parentID,
                                                                      const std::string& parentPath,
                                                                      const SyncOperationPtr& op) {
  auto resp = base_->Parts().vesk->CreateDir(ctx, driveID, parentID, op->Name, GetCreateDirOptions());
  if (resp) return resp;
  if (resp.error().Text() == "NotFound") return CreateVeskDirAndRebuildAncestor(ctx, parentPath, op->Name, op);
  return std::unexpected(clienterror::Wrap(oe::ErrCreateRemoteDirFailed, resp.error(), "createVeskDir", "ParentFileID",
                                           parentID, "Name", op->Name));
}

clienterror::Result<CreatedDir> UploadOperationHandler::CreateVeskDirAndRebuildAncestor(const runtime::Context& ctx,
                                                                                        const std::string& parentPath,
                                                                                        const std::string& name,
                                                                                        const SyncOperationPtr& op) {
  auto& remote = *base_->Parts().rmtSnapshot;
  struct Level {
    std::string path;
    RemoteEntryPtr entry;
  };
  std::vector<Level> levels;
  std::string stopped = parentPath;
  for (std::string p = parentPath;; p = runtime::DirPath(p)) {
    auto got = remote.GetFileByPath(ctx, p);
    if (!got) {
      if (!IsEntryNotFound(got.error())) return std::unexpected(got.error());
      stopped = p;
      break;
    }
    // Copies: the levels are rewritten below.
    levels.push_back({p, std::make_shared<RemoteSnapshotEntry>(**got)});
    if (runtime::DirPath(p) == p) break;
  }
  if (levels.size() < 2)
    return std::unexpected(
        clienterror::New(oe::ErrRootNotExist, "createVeskDirAndRebuildAncestor", "ParentPath", stopped));
  std::vector<std::string> ids, drives, shares;
  for (const auto& l : levels) {
    ids.push_back(l.entry->ID);
    drives.push_back(l.entry->DriveID);
    shares.emplace_back();
  }
  auto batch = base_->Parts().vesk->BatchGetFileNotFound(ctx, ids, drives, shares, ids);
  if (!batch) {
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
    return std::unexpected(clienterror::Wrap(oe::ErrGetRemoteFileFailed, batch.error(),
                                             "createVeskDirAndRebuildAncestor", "FileIDs", joined));
  }
  const std::size_t top = levels.size() - 1;
  std::size_t startLevel = top - 1;
  for (std::size_t i = top; i-- > 0;) {
    auto it = batch->find(levels[i].entry->ID);
    if (it != batch->end() && it->second) {
      startLevel = i;
      break;
    }
  }
  const CreateDirOptions opts = GetCreateDirOptions();
  for (std::size_t i = startLevel + 1; i-- > 0;) {
    auto& l = levels[i];
    // The parent of this level is the level above, possibly just recreated.
    const std::string parentID = levels[i + 1].entry->ID;
    const std::string oldID = l.entry->ID;
    auto resp = base_->Parts().vesk->CreateDir(ctx, l.entry->DriveID, parentID, l.entry->Name, opts);
    if (!resp)
      return std::unexpected(clienterror::Wrap(oe::ErrCreateRemoteDirFailed, resp.error(),
                                               "createVeskDirAndRebuildAncestor", "ParentFileID", oldID, "Name",
                                               l.entry->Name));
    l.entry->ID = resp->FileID;
    l.entry->ParentID = parentID;
    if (!resp->RevisionID.empty()) l.entry->RevisionID = resp->RevisionID;
    l.entry->Source = entity::EntrySource::FromOperation;
    base_->Logger().Infof("RebuildVeskDir", log::String("opID", op ? op->ID : ""),
                          log::String("evtID", op ? op->EventID : ""), log::String("DirFileId", resp->FileID),
                          log::String("Name", l.entry->Name));
    (void)remote.DeleteFileByPath(ctx, l.path);
    if (auto e = remote.AddFileParentPath(ctx, runtime::DirPath(l.path), l.entry)) return std::unexpected(e);
    if (auto e = UpdateLocalEntryWithCloudFileInfo(ctx, l.path, *l.entry))
      base_->Logger().Warnf("updateRemoteFileInfoToLocalErr", log::String("opID", op ? op->ID : ""),
                            log::String("evtID", op ? op->EventID : ""), log::NamedError("error", e),
                            log::String("Path", l.path), log::String("RmtFileID", l.entry->ID));
  }
  auto resp = base_->Parts().vesk->CreateDir(ctx, levels[0].entry->DriveID, levels[0].entry->ID, name, opts);
  if (!resp)
    return std::unexpected(clienterror::Wrap(oe::ErrCreateRemoteDirFailed, resp.error(),
                                             "createVeskDirAndRebuildAncestor", "ParentFileID", levels[0].entry->ID,
                                             "Name", name));
  return resp;
}

clienterror::Result<UploadOperationHandler::RemoteEntryPtr> UploadOperationHandler::GetRemoteEntryForCreateDir(
    const SyncOperationPtr& op, const RemoteSnapshotEntry& parent, const CreatedDir& resp) {
  // An answer without an id cannot be recorded; the operation fails and is
  // retried instead of stopping the mapping.
  if (resp.FileID.empty())
    return std::unexpected(clienterror::New(oe::ErrCreateRemoteDirFailed, "file id is nil", "Name", op->Name));
  auto e = std::make_shared<RemoteSnapshotEntry>();
  e->ID = resp.FileID;
  e->Name = resp.FileName.empty() ? op->Name : resp.FileName;
  e->DisplayName = e->Name;
  e->RevisionID = resp.RevisionID;
  e->DriveID = parent.DriveID;
  e->Type = EntryType::Dir;
  e->LocalModify = EntryNanos(op->LocalModify);
  e->Source = entity::EntrySource::FromOperation;
  e->State = EntryState::Synced;
  const runtime::Context ctx = logprovider::ContextWithOperation(base_->Context(), op);
  if (auto f = base_->Parts().vesk->GetFile(ctx, e->DriveID, e->ID, e->RevisionID)) {
    if (auto t = CloudTimeNanos(f->UpdatedAt)) e->RemoteModify = *t;
    e->SeqID = op->SeqID;
  }
  return e;
}

CreateDirOptions UploadOperationHandler::GetCreateDirOptions() {
  CreateDirOptions o;
  if (!settings_) return o;
  const CloudUser u = base_->Parts().vesk->GetUserInfo();
  o.UserMeta = settings_->GetUserMeta(u.DomainID, u.UserID);
  o.HasUserMeta = !o.UserMeta.empty();
  const std::string tags = settings_->GetUserTags(u.DomainID, u.UserID);
  if (tags.empty()) return o;
  auto parsed = sdk::kettu::ParseJson(tags);
  const auto* arr = parsed ? parsed->AsArray() : nullptr;
  bool ok = arr != nullptr;
  std::vector<std::pair<std::string, std::string>> list;
  if (ok) {
    for (const auto& item : *arr) {
      if (!item.IsObject()) {
        ok = false;
        break;
      }
      const auto* k = item.Find("key");
      const auto* v = item.Find("value");
      const std::string* ks = k ? k->AsString() : nullptr;
      const std::string* vs = v ? v->AsString() : nullptr;
      list.emplace_back(ks ? *ks : "", vs ? *vs : "");
    }
  }
  if (!ok) {
    base_->Logger().Errorf("UnmarshalUserTagsErr", log::String("UserTagsStr", tags),
                           log::String("error", "user tags are not a list of key and value"));
    return o;
  }
  o.HasUserTags = true;
  o.UserTags = std::move(list);
  return o;
}

UploadTaskRequest UploadOperationHandler::NewUploadTask(const SyncOperationPtr& op, const std::string& driveID) {
  UploadTaskRequest t;
  t.LocalPath = op->LocalPath;
  t.CloudDriveID = driveID;
  t.LocalModifyAt = op->LocalModify;
  t.Size = op->Size;
  t.CloudFileName = op->Name;
  t.SeqID = op->SeqID;
  if (auto ino = ParseLocalID(op->FileID)) t.Ino = *ino;
  t.CheckNameMode = "overwrite";
  if (settings_) {
    const CloudUser u = base_->Parts().vesk->GetUserInfo();
    t.UserMeta = settings_->GetUserMeta(u.DomainID, u.UserID);
    t.UserTags = settings_->GetUserTags(u.DomainID, u.UserID);
  }
  return t;
}

UploadTaskRequest UploadOperationHandler::GetUploadTaskByParentFile(const SyncOperationPtr& op,
                                                                    const RemoteSnapshotEntry& parent) {
  UploadTaskRequest t = NewUploadTask(op, parent.DriveID);
  t.CloudParentFileID = parent.ID;
  // A new file never replaces one that took its name meanwhile: the
  // upload is refused, and its callback keeps both.
  if (!localReplacesCloud_) t.CheckNameMode = "refuse";
  return t;
}

UploadTaskRequest UploadOperationHandler::GetUploadTaskByFile(const SyncOperationPtr& op,
                                                              const RemoteSnapshotEntry& file) {
  UploadTaskRequest t = NewUploadTask(op, file.DriveID);
  t.CloudParentFileID = file.ParentID;
  t.CloudFileID = file.ID;
  return t;
}

clienterror::Error UploadOperationHandler::CreateUploadTask(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                            const UploadTaskRequest& task) {
  const std::string id = task.TaskID();
  base_->Logger().Infof("CreateUploadTask", log::String("opID", op->ID), log::String("evtID", op->EventID),
                        log::String("task_id", id));
  auto& tm = base_->Parts().taskManager;
  if (!tm) return clienterror::New(oe::ErrCreateTransTaskFailed, "createUploadTask", "TaskID", id);
  auto e = tm->CreateUploadTransferTask(ctx, task);
  if (!e) return {};
  if (!e.Is(ErrorTaskAlreadyExisted))
    return clienterror::Wrap(oe::ErrCreateTransTaskFailed, e, "createUploadTask", "TaskID", id);
  // The same path, parent and name: the newer content replaces the old task,
  // in one write. The old task may have made its cloud file already (its
  // create's answer not in yet, or an engine killed before the file's id was
  // kept): that file at the name is this one's own, and the new content goes
  // over it. With no task between the two, a start after a kill would
  // create the file anew and find the name taken by it.
  UploadTaskRequest replacing = task;
  if (replacing.CheckNameMode == "refuse") replacing.CheckNameMode = "overwrite";
  if (auto again = tm->ReplaceUploadTransferTask(ctx, replacing)) {
    base_->Logger().Errorf("createUploadTask", log::NamedError("error", again), log::String("TaskID", id));
    return clienterror::Wrap(oe::ErrCreateTransTaskFailed, again, "createUploadTask", "TaskID", id);
  }
  return {};
}

OpResult UploadOperationHandler::DoDeleteOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto& remote = *base_->Parts().rmtSnapshot;
  auto got = remote.GetFileByPath(ctx, op->LocalPath);
  if (!got) {
    if (IsEntryNotFound(got.error())) return SyncOperationPtr();
    return std::unexpected(got.error());
  }
  auto entry = *got;
  // A folder that stepped aside here in a chain of renames, its step gone
  // up under its working name before its own delete was known (a turn cut
  // while the reports still came): the delete comes at the folder's own
  // name, which the folder that took it holds by now. It is the parked
  // cloud folder's; trashed by the name, the other folder would go (or be
  // kept for its items, and the parked one stay in the cloud).
  if (!op->SyncFromFileID.empty() && entry->ID != op->SyncFromFileID && !op->FileID.empty()) {
    auto at = remote.GetFilePathByID(ctx, op->SyncFromFileID);
    if (at && runtime::DirPath(*at) == runtime::DirPath(op->LocalPath) &&
        runtime::BaseName(*at).ends_with(fs::CycleSpareName("", op->FileID))) {
      auto parked = remote.GetFileByPath(ctx, *at);
      if (!parked && !IsEntryNotFound(parked.error())) return std::unexpected(parked.error());
      if (parked && *parked != nullptr) {
        base_->Logger().Infof("DeleteOfAFolderParkedInTheCloud", logprovider::LogOperationDetail(op),
                              log::String("CloudPath", *at), log::String("CloudFileID", op->SyncFromFileID));
        op->LocalPath = *at;
        op->Name = runtime::BaseName(*at);
        entry = *parked;
      }
    }
  }
  // The record at the path is another cloud item's than the one the local
  // item was synced with: one the cloud made there since (its bytes never
  // came here), or one that took the name in a chain of renames. The delete
  // is of the synced item only; trashed by the name, the other would go
  // from the cloud, and its delete would come down here too.
  if (!op->SyncFromFileID.empty() && entry->ID != op->SyncFromFileID) {
    base_->Logger().Infof("DeleteLeavesAnotherCloudItemAtItsPath", logprovider::LogOperationDetail(op),
                          log::String("CloudFileID", entry->ID));
    return SyncOperationPtr();
  }
  if (auto renamed = RenameOfTheDeletedFile(ctx, op, *entry)) return *renamed;
  SYLVANE_TRY(const bool waits, RenamedOverAFileTheCloudMovedOn(ctx, op, *entry));
  if (waits) return std::unexpected(oe::ErrOtherSideChangePending);
  if (!entry->TaskID.empty() && entry->Type != EntryType::Dir && base_->Parts().taskManager) {
    if (auto e = base_->Parts().taskManager->CancelTransferTask(base_->Context(), components::TransferAction::Upload,
                                                                entry->TaskID)) {
      base_->Logger().Errorf("doDeleteOp", log::NamedError("error", e), log::String("TaskID", entry->TaskID));
      return std::unexpected(clienterror::Wrap(oe::ErrCancelTransTaskFailed, e, "doDeleteOp", "TaskID", entry->TaskID));
    }
  }
  if ((op->Type == 1) != (entry->Type == EntryType::Dir))
    return std::unexpected(clienterror::Wrap(oe::ErrFileTypeNotEqual, oe::ErrSkipOperation, "doDeleteOp"));
  // Only the revision this file was synced with goes to the recycle bin: a
  // cloud edit made since (its report not in yet) wins over the delete and
  // comes down with that report.
  SYLVANE_TRY(const auto head, CloudHeadOf(ctx, *entry));
  if (head && MovedSince(*head, *entry)) {
    // Renamed or moved in the cloud since the sync (its report not in yet):
    // the cloud user still keeps the file, under its new name; it comes
    // down with that report.
    base_->Logger().Infof("DeleteKeepsCloudMove", logprovider::LogOperationDetail(op),
                          log::String("CloudFileID", entry->ID), log::String("RecordName", entry->Name),
                          log::String("HeadName", head->Name), log::String("HeadParentID", head->ParentFileID));
    return SyncOperationPtr();
  }
  const auto edited = head && EditedSince(*head, *entry) ? head : std::nullopt;
  if (edited) {
    base_->Logger().Infof("DeleteKeepsCloudEdit", logprovider::LogOperationDetail(op),
                          log::String("CloudFileID", entry->ID), log::String("SyncedRevisionID", entry->RevisionID),
                          log::String("HeadRevisionID", edited->RevisionID));
    return SyncOperationPtr();
  }
  // Looked at again right before the trash (the look above took a cloud
  // call): an rm -rf of the root may have been under way.
  if (base_->StopOnRemovedRoot())
    return std::unexpected(
        clienterror::New(components::ErrLocalRootPathRemoved, "doDeleteOp", "CloudFileID", entry->ID));
  TrashOptions opts;
  opts.CheckFolderEmpty = true;
  // A delete reported before its local record knew the cloud revision names
  // none; the synced one still guards the trash, or an edit landing after
  // the look above would go with it.
  opts.RevisionID = op->RevisionID.empty() ? entry->RevisionID : op->RevisionID;
  auto trashed = base_->Parts().vesk->Trash(ctx, entry->DriveID, entry->ID, opts);
  if (trashed.Is(veskerror::ErrPreconditionFailed)) {
    // A newer revision landed after the look above. Another device's bytes
    // win over the delete and come down with their report; the same bytes
    // under a newer revision still go.
    auto head = base_->Parts().vesk->GetFile(ctx, entry->DriveID, entry->ID, "");
    if (head && (head->Hash != entry->Hash || head->RevisionID.empty())) {
      base_->Logger().Infof("DeleteKeepsCloudEdit", logprovider::LogOperationDetail(op),
                            log::String("CloudFileID", entry->ID), log::String("SyncedRevisionID", entry->RevisionID),
                            log::String("HeadRevisionID", head->RevisionID));
      return SyncOperationPtr();
    }
    if (head) {
      opts.RevisionID = head->RevisionID;
      trashed = base_->Parts().vesk->Trash(ctx, entry->DriveID, entry->ID, opts);
    }
  }
  if (trashed.Is(veskerror::ErrNotEmpty) && entry->Type == EntryType::Dir && !dispatch_.backup) {
    SYLVANE_TRY(const bool back, BringBackAFolderTheCloudKept(ctx, op, *entry));
    if (back) {
      base_->Logger().Infof("DeleteKeepsCloudFolder", logprovider::LogOperationDetail(op),
                            log::String("CloudFileID", entry->ID));
      if (auto e = BringDownWhatAKeptFolderHolds(ctx, op)) return std::unexpected(e);
      return SyncOperationPtr();
    }
  }
  if (trashed)
    return std::unexpected(clienterror::Wrap(oe::ErrTrashRemoteFileFailed, trashed, "doDeleteOp", "FileID", entry->ID));
  base_->Logger().Infof("FileTrashed", log::String("CloudFileID", entry->ID));
  if (const auto& deleted = base_->Parts().deletedCloudIDs) deleted->Remember(entry->ID, entry->RemoteModify);
  if (auto del = remote.DeleteFileByPath(ctx, op->LocalPath); !del) return std::unexpected(del.error());
  op->DriveID = entry->DriveID;
  op->RemoteFileID = entry->ID;
  op->RemoteParentFileID = entry->ParentID;
  return SyncOperationPtr();
}

clienterror::Error UploadOperationHandler::TrashWhatTheMoveReplaces(const runtime::Context& ctx,
                                                                    const SyncOperationPtr& op,
                                                                    const std::string& movingID) {
  auto& remote = *base_->Parts().rmtSnapshot;
  auto got = remote.GetFileByPath(ctx, op->LocalPath);
  if (!got) return IsEntryNotFound(got.error()) ? clienterror::Error{} : got.error();
  if ((*got)->ID == movingID) return {};
  // Gathered first: the walk holds the snapshot's lock, and the deletes
  // write to it.
  struct Item {
    std::string path, id;
    bool dir;
  };
  std::vector<Item> items;
  if (auto e = remote.WalkPath(ctx, op->LocalPath, [&](const std::string& path, const auto& entry) {
        if (entry) items.push_back({path, entry->ID, entry->IsDir()});
        return false;
      }))
    return e;
  // An item there may have moved away here, its own move still to go up (a
  // chain of renames through the name, its steps sent out of order): it is
  // not what was deleted, and trashed it would go from both sides. This
  // move waits for that one.
  for (const auto& item : items) {
    const std::string now = base_->Parts().localSnapshot->PathAfterRecentMoves(item.path);
    if (now == item.path || !LinkedTo(ctx, now, item.id)) continue;
    base_->Logger().Infof("MoveWaitsForTheItemLeavingItsName", logprovider::LogOperationDetail(op),
                          log::String("CloudFileID", item.id), log::String("CloudPath", item.path),
                          log::String("LocalPath", now));
    return clienterror::New(oe::ErrOtherSideChangePending, "TrashWhatTheMoveReplaces", "CloudFileID", item.id);
  }
  base_->Logger().Infof("MoveReplacesADeletedItem", logprovider::LogOperationDetail(op),
                        log::String("CloudFileID", (*got)->ID),
                        log::Int64("Items", static_cast<std::int64_t>(items.size())));
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    auto del = std::make_shared<syncoperation::SyncOperation>(*op);
    del->Action = OperationAction::Delete;
    del->LocalPath = it->path;
    del->Name = runtime::BaseName(it->path);
    del->Type = it->dir ? 1 : 0;
    // The item at the name, not the one moving onto it.
    del->SyncFromFileID = it->id;
    del->MoveFromPath.clear();
    del->RevisionID.clear();
    del->ReplacesDeleted = false;
    if (auto r = DoDeleteOp(ctx, del); !r) return r.error();
  }
  return {};
}

clienterror::Result<bool> UploadOperationHandler::BringBackAFolderTheCloudKept(const runtime::Context& ctx,
                                                                               const SyncOperationPtr& op,
                                                                               const RemoteSnapshotEntry& rec) {
  auto& local = *base_->Parts().localSnapshot;
  auto& remote = *base_->Parts().rmtSnapshot;
  const std::string& root = base_->Parts().rootPath;
  // The folder and those above it that are gone here, deepest first; the
  // mapping's folder itself is never made.
  std::vector<std::string> gone;
  for (std::string dir = op->LocalPath;; dir = runtime::DirPath(dir)) {
    auto st = fs::Lstat(dir);
    if (!st && !fs::IsNotExistError(st.error()))
      return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "doDeleteOp"));
    if (st) {
      if (!st->IsDir || st->PathIsSymlink) return false;
      // Made here already (the refusal of a folder inside it brought it
      // back), or made bare by a download into it; one that is another
      // folder's, moved here and not handled yet, stays that folder.
      if (gone.empty()) {
        auto held = local.GetFileByPath(ctx, dir);
        if (!held && !held.error().Is(snapshot::ErrorEntryNotFound)) return std::unexpected(held.error());
        if (held && *held != nullptr) return (*held)->Type == EntryType::Dir && (*held)->RemoteFileID == rec.ID;
        if (auto at = local.GetFilePathByID(ctx, std::to_string(st->Inode)); at && *at != dir) return false;
      }
      break;
    }
    if (dir.size() <= root.size()) return false;
    gone.push_back(dir);
  }
  std::vector<std::string> make(gone.rbegin(), gone.rend());
  if (gone.empty()) make.push_back(op->LocalPath);
  for (const auto& path : make) {
    auto cloud = remote.GetFileByPath(ctx, path);
    if (!cloud && !cloud.error().Is(snapshot::ErrorEntryNotFound)) return std::unexpected(cloud.error());
    if (!cloud || *cloud == nullptr || (*cloud)->Type != EntryType::Dir || (*cloud)->State != EntryState::Synced)
      return false;
    auto held = local.GetFileByPath(ctx, path);
    if (!held && !held.error().Is(snapshot::ErrorEntryNotFound)) return std::unexpected(held.error());
    if (held && *held != nullptr) return false;
    CloudFileAtName folder;
    folder.DriveID = (*cloud)->DriveID;
    folder.FileID = (*cloud)->ID;
    folder.SeqID = (*cloud)->SeqID;
    folder.Folder = true;
    if (auto e = DownloadToTheName(ctx, *base_, path, folder)) return std::unexpected(e);
  }
  return true;
}

clienterror::Error UploadOperationHandler::BringDownWhatAKeptFolderHolds(const runtime::Context& ctx,
                                                                         const SyncOperationPtr& op) {
  auto& local = *base_->Parts().localSnapshot;
  // Folders whose items are not this walk's to bring (parents come first).
  std::vector<std::string> leave;
  auto left = [&](const std::string& path) {
    return std::any_of(leave.begin(), leave.end(),
                       [&](const std::string& dir) { return path.starts_with(dir) && path[dir.size()] == '/'; });
  };
  auto create = [&](const runtime::Context& c, const SyncOperationPtr& item,
                    const entity::RemoteSnapshotEntry& rec) -> OpResult {
    const std::string& path = item->LocalPath;
    if (left(path)) return SyncOperationPtr();
    auto held = local.GetFileByPath(c, path);
    if (!held && !held.error().Is(snapshot::ErrorEntryNotFound)) return std::unexpected(held.error());
    bool bring = rec.State == EntryState::Synced && !rec.ID.empty() && !(held && *held != nullptr);
    if (bring) {
      auto st = fs::Lstat(path);
      if (!st && !fs::IsNotExistError(st.error()))
        return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "doDeleteOp"));
      // A folder made bare by a download into it is the cloud's; anything
      // else standing there (a file, another folder moved here) is not.
      if (st) {
        auto at = local.GetFilePathByID(c, std::to_string(st->Inode));
        bring = rec.IsDir() && st->IsDir && !st->PathIsSymlink && !(at && *at != path);
      }
    }
    if (!bring) {
      if (rec.IsDir()) leave.push_back(path);
      return SyncOperationPtr();
    }
    CloudFileAtName cloud;
    cloud.DriveID = rec.DriveID;
    cloud.FileID = rec.ID;
    cloud.RevisionID = rec.RevisionID;
    cloud.Hash = rec.Hash;
    cloud.Size = rec.Size;
    cloud.Crc64 = rec.Crc64;
    cloud.Recorded = true;
    cloud.SeqID = rec.SeqID;
    cloud.Folder = rec.IsDir();
    if (auto e = DownloadToTheName(c, *base_, path, cloud)) return std::unexpected(e);
    return SyncOperationPtr();
  };
  auto failed = [&](const SyncOperationPtr& item, const clienterror::Error& e) {
    if (item->Type == 1) leave.push_back(item->LocalPath);
    base_->Logger().Warnf("KeptFolderItemNotFetched", logprovider::LogOperationDetail(item),
                          log::ErrorWithOption(e, {log::WithErrorChain(), log::WithDetail()}));
  };
  SYLVANE_TRY(const auto items, CreateCloudItemsBelow(ctx, *base_->Parts().rmtSnapshot, op, create, failed));
  base_->Logger().Infof("KeptFolderItemsFetched", logprovider::LogOperationDetail(op),
                        log::Int64("Items", static_cast<std::int64_t>(items)));
  return {};
}

OpResult UploadOperationHandler::DoRenameOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto& remote = *base_->Parts().rmtSnapshot;
  auto got = remote.GetFileByPath(ctx, op->MoveFromPath);
  if (!got) {
    if (IsEntryNotFound(got.error())) return ChangeToCreate(op);
    return std::unexpected(got.error());
  }
  const auto entry = *got;
  if ((entry->Type == EntryType::Dir) != (op->Type == 1)) return ChangeToCreate(op);
  FollowTheFileSetAside(ctx, op, entry->ID);
  // Only the cloud item the local one was synced with follows its rename:
  // a local file that stood at the old name without ever being synced (a
  // conflict copy set aside) goes up as a file of its own.
  // A file renamed while its upload is in flight has no cloud id yet; the
  // upload's record follows it, and the completion finds it by id.
  // A rename that parks the item under a spare name (a swap or a rotation
  // of names) has no local record there: the item is known by its own id.
  const bool linked = LinkedTo(ctx, op->LocalPath, entry->ID) || LinkedByID(ctx, op->FileID, entry->ID);
  const bool followsUpload = !linked && UploadInFlightOf(op->LocalPath, *entry);
  if (!linked && !followsUpload) {
    base_->Logger().Infof("RenameSourceNotSynced", log::String("CloudFileID", entry->ID));
    return ChangeToCreate(op);
  }
  if (followsUpload)
    base_->Logger().Infof("RenameFollowsUploadInFlight", log::String("CloudFileID", entry->ID),
                          log::String("TaskID", entry->TaskID));
  if (op->ReplacesDeleted)
    if (auto e = TrashWhatTheMoveReplaces(ctx, op, entry->ID)) return std::unexpected(e);
  auto r = base_->Parts().vesk->RenameFile(ctx, entry->DriveID, entry->ID, op->Name);
  if (!r && r.error().Is(veskerror::ErrAlreadyExists)) {
    SYLVANE_TRY(auto aside, RenameAsideOfTakenName(ctx, op, *entry));
    if (aside) r = std::move(*aside);
  }
  if (!r) {
    if (r.error().Is(veskerror::ErrFileNotFound)) {
      if (op->Type == 1) SendTheFoldersItemsAgain(ctx, op);
      return ChangeToCreate(op);
    }
    return std::unexpected(
        clienterror::Wrap(oe::ErrRenameRemoteFileFailed, r.error(), "doRenameOp", "FileID", entry->ID));
  }
  op->DriveID = r->DriveID;
  op->RemoteParentFileID = r->ParentFileID;
  op->RemoteFileID = r->FileID;
  if (auto e = remote.RenameFileByPath(ctx, op->MoveFromPath, r->Name)) return std::unexpected(e);
  SYLVANE_TRY(auto stored, remote.GetFileByID(ctx, entry->ID));
  auto updated = std::make_shared<RemoteSnapshotEntry>(*stored);
  updated->Source = entity::EntrySource::FromOperation;
  if (auto t = RenameAnswersTime(base_->Logger(), *r, *stored)) updated->RemoteModify = *t;
  if (followsUpload) {
    // The completion may have recorded the upload since the read above;
    // its record is newer than this copy. The local record turns synced
    // when the completion links it.
    const std::string task = stored->TaskID;
    auto e = remote.UpdateEntryByPath(ctx, op->LocalPath, updated, {[task](const RemoteEntryPtr& cur) {
                                        return cur->State == EntryState::Uploading && cur->TaskID == task;
                                      }});
    if (e) base_->Logger().Infof("RenameMetTheUploadsCompletion", log::NamedError("error", e));
    return SyncOperationPtr();
  }
  if (auto e = remote.UpdateEntryByPath(ctx, op->LocalPath, updated)) return std::unexpected(e);
  if (auto e = UpdateLocalEntry(ctx, op); e && !IsEntryNotFound(e)) return std::unexpected(e);
  return SyncOperationPtr();
}

OpResult UploadOperationHandler::DoRenameToResolveConflictOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto got = base_->Parts().rmtSnapshot->GetFileByPath(ctx, op->MoveFromPath);
  if (!got) {
    if (!IsEntryNotFound(got.error())) return std::unexpected(got.error());
    base_->Logger().Infof("doRenameToResolveConflictOp", logprovider::LogOperationDetail(op));
    op->Action = OperationAction::Create;
    return op;
  }
  const auto entry = *got;
  // A folder steps aside only when the conflict is about a folder (one moved
  // onto a name taken meanwhile); a file's conflict never renames a folder.
  if (entry->Type == EntryType::Dir && op->Type != 1)
    return std::unexpected(clienterror::New(oe::ErrSkipOperation, "doRenameToResolveConflictOp"));
  // Kept apart from the folder create's own step aside: a local item that
  // is still at the name when looked at keeps it until the rename is done.
  std::optional<snapshot::StoreGate::Hold> hold;
  if (entry->Type == EntryType::File) {
    hold.emplace(snapshot::EnterStoreGate(base_->Parts().asideGate));
    SYLVANE_TRY(const bool stale, ConflictItemLeftTheName(ctx, op, *entry));
    if (stale)
      return std::unexpected(
          clienterror::New(oe::ErrSkipOperation, "ConflictItemLeftTheName", "Path", op->MoveFromPath));
  }
  auto r = base_->Parts().vesk->RenameFile(ctx, entry->DriveID, entry->ID, op->Name);
  if (!r) {
    if (r.error().Is(veskerror::ErrFileNotFound)) {
      // The cloud file set aside went meanwhile (another device deleted it),
      // its report still to come. Its local copy lands at the conflict name:
      // the record goes there too, so that report finds the copy. Made anew
      // from there, the copy would bring the deleted file back.
      if (entry->Type == EntryType::File) {
        auto& remote = *base_->Parts().rmtSnapshot;
        auto e = remote.RenameFileByPath(ctx, op->MoveFromPath, op->Name);
        if (!e) {
          base_->Logger().Infof("ConflictAsideOfAGoneCloudFile", logprovider::LogOperationDetail(op),
                                log::String("CloudFileID", entry->ID));
          return SyncOperationPtr();
        }
        if (!e.Is(snapshot::ErrorEntryExists)) return std::unexpected(e);
      }
      base_->Logger().Infof("doRenameToResolveConflictOp", logprovider::LogOperationDetail(op));
      op->Action = OperationAction::Create;
      return op;
    }
    return std::unexpected(clienterror::Wrap(oe::ErrRenameRemoteFileFailed, r.error(), "doRenameToResolveConflictOp",
                                             "FileID", entry->ID));
  }
  op->DriveID = r->DriveID;
  op->RemoteParentFileID = r->ParentFileID;
  op->RemoteFileID = r->FileID;
  // A folder's record moves with it at once: the local folder that takes
  // the name next is made in the cloud, and what goes up inside it must find
  // that folder at the name, not the one set aside.
  if (entry->Type == EntryType::Dir) {
    auto& remote = *base_->Parts().rmtSnapshot;
    if (auto e = remote.RenameFileByPath(ctx, op->MoveFromPath, r->Name)) return std::unexpected(e);
    // Dated by the answer too: the feed's report of the cloud's own rename
    // onto the name, read after this at its older time, would take the
    // folder back onto the name the local folder now holds.
    SYLVANE_TRY(auto stored, remote.GetFileByID(ctx, entry->ID));
    if (auto t = RenameAnswersTime(base_->Logger(), *r, *stored); t && *t > stored->RemoteModify) {
      auto updated = std::make_shared<RemoteSnapshotEntry>(*stored);
      updated->RemoteModify = *t;
      if (auto e =
              remote.UpdateEntryByPath(ctx, runtime::JoinPath(runtime::DirPath(op->MoveFromPath), r->Name), updated))
        return std::unexpected(e);
    }
  }
  return SyncOperationPtr();
}

clienterror::Result<bool> UploadOperationHandler::ConflictItemLeftTheName(const runtime::Context& ctx,
                                                                          const SyncOperationPtr& op,
                                                                          const RemoteSnapshotEntry& cloud) {
  auto st = fs::Lstat(op->MoveFromPath);
  if (!st && !fs::IsNotExistError(st.error()))
    return std::unexpected(clienterror::Wrap(oe::ErrStatLocalFileFailed, st.error(), "doRenameToResolveConflictOp"));
  // The plan's local item is known by its inode, unless the conflict came
  // from the cloud's own event (a file made where a local folder stays).
  const auto ino = op->FileID != cloud.ID ? ParseLocalID(op->FileID) : std::nullopt;
  if (st && (!ino || st->Inode == *ino)) return false;
  base_->Logger().Infof("ConflictItemLeftTheName", logprovider::LogOperationDetail(op),
                        log::String("CloudFileID", cloud.ID), log::String("OtherItemThere", st ? "yes" : "no"));
  // Another item there now meets the file through its own change. With
  // none, nothing else brings the file down: its report went into this
  // conflict.
  if (st) return true;
  if (auto e = DownloadToTheName(ctx, *base_, op->MoveFromPath,
                                 CloudFileAtName{cloud.DriveID, cloud.ID, cloud.RevisionID, cloud.Hash, cloud.Size,
                                                 cloud.Crc64, true, cloud.SeqID, cloud.IsDir()}))
    return std::unexpected(e);
  return true;
}

OpResult UploadOperationHandler::DoMoveOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto& remote = *base_->Parts().rmtSnapshot;
  // Where the cloud record of the source stands.
  std::string from = op->MoveFromPath;
  auto got = remote.GetFileByPath(ctx, from);
  if (!got && IsEntryNotFound(got.error()) && !op->SyncFromFileID.empty()) {
    // The cloud renamed or moved a folder above the source meanwhile, and
    // its report moved the record on: the id the item was synced with finds
    // it. Made anew, the item would stand in the cloud twice.
    if (auto at = remote.GetFilePathByID(ctx, op->SyncFromFileID); at && *at != from) {
      base_->Logger().Infof("MoveSourceFoundByID", logprovider::LogOperationDetail(op), log::String("RecordPath", *at));
      from = *at;
      got = remote.GetFileByPath(ctx, from);
    }
  }
  if (got && *got != nullptr) {
    // The record at the old path may be another cloud file's: one the
    // cloud made there after the item left, come down before the item's
    // move went up. Moved by that path, the other file would take the
    // item's new name while the item stayed at its old place in the cloud.
    std::string linked = op->SyncFromFileID;
    if (linked.empty() && !op->FileID.empty())
      if (auto mine = base_->Parts().localSnapshot->GetFileByID(ctx, op->FileID); mine && *mine != nullptr)
        linked = (*mine)->RemoteFileID;
    if (!linked.empty() && (*got)->ID != linked) {
      if (auto at = remote.GetFilePathByID(ctx, linked); at && *at != from) {
        base_->Logger().Infof("MoveSourceFoundByID", logprovider::LogOperationDetail(op),
                              log::String("RecordPath", *at), log::String("OtherAtPath", (*got)->ID));
        from = *at;
        got = remote.GetFileByPath(ctx, from);
      }
    }
  }
  if (!got) {
    if (IsEntryNotFound(got.error())) return ChangeToCreate(op);
    base_->Logger().Errorf("doMoveOp", log::NamedError("error", got.error()));
    return std::unexpected(got.error());
  }
  auto entry = std::make_shared<RemoteSnapshotEntry>(**got);
  if ((entry->Type == EntryType::Dir) != (op->Type == 1)) return ChangeToCreate(op);
  const std::string targetParentPath = runtime::DirPath(op->LocalPath);
  auto parent = remote.GetFileByPath(ctx, targetParentPath);
  if (!parent) {
    if (IsEntryNotFound(parent.error())) return ChangeToCreate(op);
    base_->Logger().Errorf("doMoveOp", log::NamedError("error", parent.error()));
    return std::unexpected(parent.error());
  }
  const std::string targetParentID = (*parent)->ID;
  // The cloud renamed the item itself meanwhile (its report moved the
  // record on), and the move here kept the old name: the move takes the
  // cloud's new name along, and the item here follows it below. Sent under
  // the old name, the move would undo the other device's rename.
  std::string name = op->Name;
  if (from != op->MoveFromPath && op->Name == runtime::BaseName(op->MoveFromPath) && entry->Name != op->Name) {
    base_->Logger().Infof("MoveKeepsTheCloudsNewName", logprovider::LogOperationDetail(op),
                          log::String("CloudName", entry->Name));
    name = entry->Name;
  }
  if (op->ReplacesDeleted)
    if (auto e = TrashWhatTheMoveReplaces(ctx, op, entry->ID)) return std::unexpected(e);
  if (auto e = base_->Parts().vesk->Move(ctx, entry->DriveID, entry->ID, targetParentID, name)) {
    if (e.Is(veskerror::ErrFileNotFound) || e.Is(veskerror::ErrParentFileNotFound)) {
      base_->Logger().Infof("ChangeToCreate", log::NamedError("error", e), log::String("RmtFileID", entry->ID),
                            log::String("RmtTgtParentFileID", targetParentID));
      // The file may still be in the cloud at its old place, which the
      // local side left (the service answers a move into a deleted folder
      // as not found, too): the create sends its bytes over again, and the
      // old copy goes to the recycle bin (unless the cloud edited it since),
      // or it would stay there alone with nothing left to tell the sides
      // differ. A copy already gone only makes that trash fail.
      // A folder moved into a folder the cloud trashed: made anew there, it
      // would go with that folder's delete while the cloud's copy stayed
      // at the old place. The trash stands; the local move is taken back.
      if (op->Type == 1) {
        auto gone = base_->Parts().vesk->BatchGetFileNotFound(
            ctx, {entry->ID, targetParentID}, {entry->DriveID, entry->DriveID}, {"", ""}, {entry->ID, targetParentID});
        if (!gone) base_->Logger().Warnf("doMoveOp", log::NamedError("TargetGone", gone.error()));
        if (gone && !(*gone)[entry->ID] && (*gone)[targetParentID]) {
          SYLVANE_TRY(const bool back, TakeLocalMoveBack(ctx, op));
          if (back) return SyncOperationPtr();
        }
        if (gone && (*gone)[entry->ID]) SendTheFoldersItemsAgain(ctx, op);
      }
      if (op->Type != 1) {
        auto left = std::make_shared<syncoperation::SyncOperation>(*op);
        left->Action = OperationAction::Delete;
        left->LocalPath = from;
        left->MoveFromPath.clear();
        if (auto gone = DoDeleteOp(ctx, left); !gone)
          base_->Logger().Warnf("MoveSourceLeftInTheCloud", log::NamedError("error", gone.error()),
                                log::String("RmtFileID", entry->ID));
        UnlinkFromCloudFile(ctx, op->LocalPath, entry->ID);
      }
      op->Action = OperationAction::Create;
      return op;
    }
    // Crossed moves: the cloud put the target folder below this one
    // meanwhile (its report not yet here) and refuses the move. The cloud's
    // move stands: the local one is taken back, and the cloud's comes down.
    if (op->Type == 1) {
      auto below = CloudHoldsBelow(ctx, entry->DriveID, entry->ID, targetParentID);
      if (!below) base_->Logger().Warnf("doMoveOp", log::NamedError("CloudHoldsBelow", below.error()));
      if (below && *below) {
        SYLVANE_TRY(const bool back, TakeLocalMoveBack(ctx, op));
        if (back) return SyncOperationPtr();
      }
    }
    base_->Logger().Errorf("doMoveOp", log::NamedError("error", e));
    return std::unexpected(e);
  }
  const std::string oldDir = runtime::DirPath(from);
  if (entry->Name != op->Name) {
    if (auto e = remote.RenameFileByPath(ctx, from, op->Name)) {
      base_->Logger().Errorf("RenameFileByPathErr", log::String("opID", op->ID), log::String("evtID", op->EventID),
                             log::NamedError("error", e), log::String("SrcFileName", entry->Name));
      return std::unexpected(e);
    }
  }
  auto f = base_->Parts().vesk->GetFile(ctx, entry->DriveID, entry->ID, entry->RevisionID);
  if (!f) {
    base_->Logger().Errorf("doMoveOp", log::NamedError("error", f.error()));
    return std::unexpected(clienterror::Wrap(oe::ErrGetRemoteFileFailed, f.error(), "doMoveOp", "FileID", entry->ID));
  }
  op->DriveID = f->DriveID;
  op->RemoteParentFileID = f->ParentFileID;
  op->RemoteFileID = f->FileID;
  const std::string atOldDir = runtime::JoinPath(oldDir, op->Name);
  // The cloud may have given the item another name in its new folder.
  entry->Name = f->Name.empty() ? op->Name : f->Name;
  entry->Source = entity::EntrySource::FromOperation;
  if (auto t = CloudTimeNanos(f->UpdatedAt)) entry->RemoteModify = *t;
  if (entry->Name != op->Name) {
    // A name held here by another cloud file's copy or record cannot be
    // taken: left at its own name the item would stand where the cloud
    // holds another file, and its record on top of the other's. It steps
    // aside under its conflict name on both sides instead.
    SYLVANE_TRY(const bool held, CloudsNameHeldHere(ctx, runtime::JoinPath(targetParentPath, entry->Name), entry->ID));
    if (held) {
      SYLVANE_TRY(auto aside, RenameAsideOfTakenName(ctx, op, *entry));
      if (aside) {
        entry->Name = aside->Name.empty() ? op->Name : aside->Name;
        const bool sameFolder = aside->ParentFileID.empty() || aside->ParentFileID == targetParentID;
        if (auto t = CloudTimeNanos(aside->UpdatedAt); sameFolder && t && *t > entry->RemoteModify)
          entry->RemoteModify = *t;
      }
    }
  }
  entry->DisplayName = entry->Name;
  entry->ParentID.clear();
  if (auto e = remote.UpdateEntryByPath(ctx, atOldDir, entry)) return std::unexpected(e);
  const std::string underOld = runtime::JoinPath(oldDir, entry->Name);
  if (auto e = remote.MoveFileByPath(ctx, underOld, targetParentPath)) return std::unexpected(e);
  if (entry->Name != op->Name) FollowTheCloudsName(ctx, op, entry->Name);
  // A parked item has no local record at its spare name.
  if (auto e = UpdateLocalEntry(ctx, op); e && !IsEntryNotFound(e)) return std::unexpected(e);
  return SyncOperationPtr();
}

clienterror::Result<bool> UploadOperationHandler::CloudHoldsBelow(const runtime::Context& ctx,
                                                                  const std::string& driveID, const std::string& id,
                                                                  std::string target) {
  std::string top;
  if (auto root = base_->Parts().rmtSnapshot->GetFileByPath(ctx, base_->Parts().rootPath); root && *root != nullptr)
    top = (*root)->ID;
  SYLVANE_TRY(auto end, WalkCloudFoldersUp(ctx, *base_->Parts().vesk, driveID, std::move(target), top,
                                           [&id](const std::string& folder) { return folder == id; }));
  return end == CloudWalkEnd::Stopped;
}

clienterror::Result<std::optional<CloudFile>> UploadOperationHandler::RenameAsideOfTakenName(
    const runtime::Context& ctx, const SyncOperationPtr& op, const entity::RemoteSnapshotEntry& entry) {
  auto st = fs::Lstat(op->LocalPath);
  if (!st || st->IsDir != (op->Type == 1)) return std::nullopt;
  if (auto ino = ParseLocalID(op->FileID); ino && st->Inode != *ino) return std::nullopt;
  std::string aside = FreeAsideName(op->LocalPath);
  std::string name = runtime::BaseName(aside);
  auto& vesk = *base_->Parts().vesk;
  auto r = vesk.RenameFile(ctx, entry.DriveID, entry.ID, name);
  // A clone of this machine may have set its own copy aside under that name
  // in the cloud: the name counts on there as it does here. Refused, the
  // file would stay at the taken name until that file's download set it
  // aside, and its rename would be lost.
  for (int n = 1; n < kCloudAsideTries && !r && r.error().Is(veskerror::ErrAlreadyExists); ++n) {
    aside = FreeAsideName(aside);
    name = runtime::BaseName(aside);
    r = vesk.RenameFile(ctx, entry.DriveID, entry.ID, name);
  }
  if (!r) {
    base_->Logger().Warnf("RenameAsideRefused", log::NamedError("error", r.error()),
                          log::String("CloudFileID", entry.ID), log::String("Name", name));
    return std::nullopt;
  }
  if (auto e = localfs::RenameNoReplace(op->LocalPath, aside)) {
    // The local item left its name meanwhile: the cloud item goes back to
    // where it stood, and the local change that moved it comes as its own.
    if (auto back = vesk.RenameFile(ctx, entry.DriveID, entry.ID, entry.Name); !back)
      base_->Logger().Warnf("RenameAsideNotTakenBack", log::NamedError("error", back.error()),
                            log::String("CloudFileID", entry.ID));
    return std::unexpected(clienterror::Wrap(oe::ErrRenameLocalFileFailed, e, "renameAsideOfTakenName"));
  }
  if (auto e = base_->Parts().localSnapshot->RenameFileByPath(ctx, op->LocalPath, name); e && !IsEntryNotFound(e))
    return std::unexpected(e);
  base_->Logger().Warnf("RenameStepsAsideOfTakenName", log::String("LocalPath", op->LocalPath),
                        log::String("NewPath", aside), log::String("CloudFileID", entry.ID));
  op->LocalPath = aside;
  op->Name = name;
  return *r;
}

clienterror::Result<bool> UploadOperationHandler::CloudsNameHeldHere(const runtime::Context& ctx,
                                                                     const std::string& path, const std::string& id) {
  // Cloud names are unique: another file's record there is one whose
  // report of leaving the name has not come yet.
  auto rec = base_->Parts().rmtSnapshot->GetFileByPath(ctx, path);
  if (!rec && !IsEntryNotFound(rec.error())) return std::unexpected(rec.error());
  if (rec && *rec != nullptr && (*rec)->ID != id) return true;
  auto held = base_->Parts().localSnapshot->GetFileByPath(ctx, path);
  if (!held && !IsEntryNotFound(held.error())) return std::unexpected(held.error());
  return held && *held != nullptr && !(*held)->RemoteFileID.empty() && (*held)->RemoteFileID != id;
}

void UploadOperationHandler::FollowTheFileSetAside(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                   const std::string& cloudID) {
  if (op->Type == 1 || op->FileID.empty() || LinkedTo(ctx, op->LocalPath, cloudID)) return;
  auto at = base_->Parts().localSnapshot->GetFilePathByID(ctx, op->FileID);
  if (!at || *at == op->LocalPath || runtime::DirPath(*at) != runtime::DirPath(op->LocalPath) ||
      !LinkedTo(ctx, *at, cloudID))
    return;
  // Only a name the set-aside gives: any other is a later rename of the
  // file, which goes up as its own step.
  const std::string name = runtime::BaseName(*at);
  if (!IsAsideNameOf(name, runtime::BaseName(op->LocalPath))) return;
  auto st = fs::Lstat(*at);
  if (!st || st->IsDir) return;
  if (auto ino = ParseLocalID(op->FileID); ino && st->Inode != *ino) return;
  base_->Logger().Infof("RenameFollowsTheFileSetAside", logprovider::LogOperationDetail(op), log::String("NowAt", *at),
                        log::String("CloudFileID", cloudID));
  op->LocalPath = *at;
  op->Name = name;
}

void UploadOperationHandler::FollowTheCloudsName(const runtime::Context& ctx, const SyncOperationPtr& op,
                                                 const std::string& name) {
  // Left under the old name, the local item would stand at a name another
  // cloud item holds: that item could not come down, and nothing would
  // tell the two names apart again.
  auto st = fs::Lstat(op->LocalPath);
  if (!st || st->IsDir != (op->Type == 1)) return;
  if (auto ino = ParseLocalID(op->FileID); ino && st->Inode != *ino) return;
  const std::string to = runtime::JoinPath(runtime::DirPath(op->LocalPath), name);
  auto e = localfs::RenameNoReplace(op->LocalPath, to);
  // An item made here under that name, its upload still to come, would
  // meet the cloud's item there anyway: it takes its conflict name now.
  if (e && NewItemStepsAside(ctx, to)) e = localfs::RenameNoReplace(op->LocalPath, to);
  if (e) {
    base_->Logger().Warnf("CloudsNameNotTaken", log::NamedError("error", e), log::String("LocalPath", op->LocalPath),
                          log::String("Name", name));
    return;
  }
  if (auto e = base_->Parts().localSnapshot->RenameFileByPath(ctx, op->LocalPath, name); e && !IsEntryNotFound(e))
    base_->Logger().Warnf("CloudsNameNotRecorded", log::NamedError("error", e), log::String("LocalPath", to));
  base_->Logger().Infof("MoveTakesTheCloudsName", log::String("LocalPath", op->LocalPath), log::String("NewPath", to));
  op->LocalPath = to;
  op->Name = name;
}

bool UploadOperationHandler::NewItemStepsAside(const runtime::Context& ctx, const std::string& path) {
  auto& local = *base_->Parts().localSnapshot;
  auto held = local.GetFileByPath(ctx, path);
  if (!held && !IsEntryNotFound(held.error())) return false;
  const bool recorded = held && *held != nullptr;
  if (recorded && !(*held)->RemoteFileID.empty()) return false;
  if (auto st = fs::Lstat(path); !st) return false;
  const std::string aside = FreeAsideName(path);
  if (auto e = localfs::RenameNoReplace(path, aside)) {
    base_->Logger().Warnf("NewItemNotSteppedAside", log::NamedError("error", e), log::String("LocalPath", path));
    return false;
  }
  if (recorded)
    if (auto e = local.RenameFileByPath(ctx, path, runtime::BaseName(aside)); e && !IsEntryNotFound(e))
      base_->Logger().Warnf("NewItemAsideNotRecorded", log::NamedError("error", e), log::String("LocalPath", aside));
  base_->Logger().Infof("NewItemStepsAsideForTheCloudsName", log::String("LocalPath", path),
                        log::String("NewPath", aside));
  return true;
}

void UploadOperationHandler::UnlinkFromCloudFile(const runtime::Context& ctx, const std::string& path,
                                                 const std::string& cloudID) {
  // The file goes up as a new one: until its create is in, its record is
  // synced with nothing. Left linked to the cloud file (a download of that
  // file's edit may have landed here meanwhile and called it synced), a
  // failed create would leave it to go with the delete of a folder it was
  // never in, in the cloud.
  auto& local = *base_->Parts().localSnapshot;
  auto got = local.GetFileByPath(ctx, path);
  if (!got || *got == nullptr || (*got)->RemoteFileID != cloudID) return;
  auto entry = (*got)->Clone();
  entry->State = EntryState::WaitToUpload;
  entry->RemoteFileID.clear();
  entry->RemoteRevisionID.clear();
  if (auto e = local.UpdateEntryByPath(ctx, path, entry))
    base_->Logger().Warnf("MovedFileNotUnlinked", log::NamedError("error", e), log::String("LocalPath", path));
}

void UploadOperationHandler::SendTheFoldersItemsAgain(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto& local = *base_->Parts().localSnapshot;
  std::vector<std::pair<std::string, std::shared_ptr<entity::LocalSnapshotEntry>>> items;
  auto walked = local.WalkPath(ctx, op->LocalPath, [&](const std::string& path, const auto& entry) {
    if (path != op->LocalPath && entry != nullptr) items.emplace_back(path, entry->Clone());
    return false;
  });
  if (walked) {
    base_->Logger().Warnf("FolderItemsNotSentAgain", log::NamedError("error", walked),
                          log::String("LocalPath", op->LocalPath));
    return;
  }
  for (auto& [path, entry] : items) {
    entry->State = EntryState::WaitToUpload;
    entry->RemoteFileID.clear();
    entry->RemoteRevisionID.clear();
    if (auto e = local.UpdateEntryByPath(ctx, path, entry)) {
      base_->Logger().Warnf("FolderItemNotSentAgain", log::NamedError("error", e), log::String("LocalPath", path));
      continue;
    }
    auto evt = LocalCreateRetryEvent(path, *entry, base_->Now());
    if (!base_->Parts().retryQueue) continue;
    if (auto e = base_->Parts().retryQueue->Push(evt))
      base_->Logger().Warnf("FolderItemNotSentAgain", log::NamedError("error", e), log::String("LocalPath", path));
  }
  base_->Logger().Infof("FolderItemsSentAgain", logprovider::LogOperationDetail(op),
                        log::Int64("Items", static_cast<std::int64_t>(items.size())));
}

clienterror::Result<bool> UploadOperationHandler::TakeLocalMoveBack(const runtime::Context& ctx,
                                                                    const SyncOperationPtr& op) {
  const std::string& back = op->MoveFromPath;
  if (auto st = fs::Lstat(back); st || !fs::IsNotExistError(st.error())) return false;
  auto parent = fs::Lstat(runtime::DirPath(back));
  if (!parent || !parent->IsDir) return false;
  if (auto e = localfs::RenameNoReplace(op->LocalPath, back)) {
    base_->Logger().Warnf("CrossedMoveNotTakenBack", log::NamedError("error", e),
                          log::String("LocalPath", op->LocalPath));
    return false;
  }
  auto& local = *base_->Parts().localSnapshot;
  const std::string name = runtime::BaseName(back);
  if (runtime::BaseName(op->LocalPath) != name) {
    if (auto e = local.RenameFileByPath(ctx, op->LocalPath, name); e && !IsEntryNotFound(e)) return std::unexpected(e);
  }
  const std::string renamed = runtime::JoinPath(runtime::DirPath(op->LocalPath), name);
  if (auto e = local.MoveFileByPath(ctx, renamed, runtime::DirPath(back)); e && !IsEntryNotFound(e))
    return std::unexpected(e);
  base_->Logger().Infof("CrossedMoveTakenBack", logprovider::LogOperationDetail(op));
  return true;
}

OpResult UploadOperationHandler::DoModifyOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto got = base_->Parts().rmtSnapshot->GetFileByPath(ctx, op->LocalPath);
  if (!got) {
    if (!IsEntryNotFound(got.error())) return std::unexpected(got.error());
    if (auto renamed = RenameOfItsTwin(ctx, op)) return *renamed;
    if (auto renamed = RenameOverAFreedName(ctx, op)) return *renamed;
    return ChangeToCreate(op);
  }
  if ((*got)->Type == EntryType::Dir) {
    op->Action = OperationAction::Create;
    return op;
  }
  if (op->Type == 1) return ChangeToCreate(op);  // a folder on the number of the file it replaced
  // An edit whose folder moved after the turn was planned: sent from here,
  // its task would find no file and the edit would never go up.
  if (auto st = fs::Lstat(op->LocalPath); !st && fs::IsNotExistError(st.error()))
    return std::unexpected(MissingLocalItem(ctx, op, st.error()));
  if (HoldsCloudContent(op->LocalPath, **got)) {
    // Nothing to send: the engine's own download can come back as a local
    // change when the watcher's report is handled before the download's
    // completion is recorded. Sending the same bytes again would only
    // bring back a file the cloud has deleted meanwhile.
    base_->Logger().Infof("ModifyHoldsCloudContent", logprovider::LogOperationDetail(op));
    const RemoteSnapshotEntry cloud = **got;
    if (auto e = DoNoOp(ctx, op)) return std::unexpected(e);
    if (auto e = UpdateLocalEntryWithCloudFileInfo(ctx, op->LocalPath, cloud)) return std::unexpected(e);
    return SyncOperationPtr();
  }
  // An edit of the file a download has just put here: the revision it goes
  // on is the one that came down, which only the download's record names.
  if (DownloadLandingAt(op->LocalPath, (*got)->ID)) {
    base_->Logger().Infof("ModifyWaitsForTheLandedDownload", logprovider::LogOperationDetail(op),
                          log::String("CloudFileID", (*got)->ID));
    return std::unexpected(oe::ErrOtherSideChangePending);
  }
  std::string sameBytesHead;
  SYLVANE_TRY(const bool kept, KeepCloudEditMadeSinceSync(ctx, op, **got, &sameBytesHead));
  if (kept) return SyncOperationPtr();
  // The service refuses the new revision once the file holds another one
  // than this: an edit landing between the check above and the upload's
  // end is kept then too (the upload callback settles the refusal).
  UploadTaskRequest task = GetUploadTaskByFile(op, **got);
  task.LastRevisionID = sameBytesHead.empty() ? RevisionReplaced(ctx, op->LocalPath, **got) : sameBytesHead;
  const auto& rec = **got;
  if (task.LastRevisionID.empty() && !localReplacesCloud_ &&
      (rec.State == EntryState::WaitToDownload || rec.State == EntryState::Downloading)) {
    // A cloud edit on its way down, and nothing names the revision these
    // bytes were made on (a record made from a scan after a folder moved):
    // sent without one, the new revision would replace the cloud's edit.
    // The edit comes down with its report; this one goes up beside it.
    base_->Logger().Infof("CloudEditOnItsWayKeepsBoth", logprovider::LogOperationDetail(op),
                          log::String("CloudFileID", rec.ID), log::String("CloudRevisionID", rec.RevisionID));
    SYLVANE_TRY(const NameClash clash, SettleNameClash(ctx, *base_, op->LocalPath, ParseLocalID(op->FileID).value_or(0),
                                                       CloudFileAtName{rec.DriveID, rec.ID, rec.RevisionID, rec.Hash,
                                                                       rec.Size, "", false, rec.SeqID}));
    (void)clash;
    return SyncOperationPtr();
  }
  if (auto e = CreateUploadTask(ctx, op, task)) return std::unexpected(e);
  return SyncOperationPtr();
}

std::optional<SyncOperationPtr> UploadOperationHandler::RenameOfItsTwin(const runtime::Context& ctx,
                                                                        const SyncOperationPtr& op) {
  // Only a conflict copy of this host's stepped aside so: under any other
  // name the twin's other place is the cloud's own rename, still to come
  // down here.
  const std::string name = runtime::BaseName(op->LocalPath);
  if (op->Type == 1 || fs::NextLocalConflictName(name) == fs::AutoRenameLocalFile(name)) return std::nullopt;
  auto& local = *base_->Parts().localSnapshot;
  auto& remote = *base_->Parts().rmtSnapshot;
  auto mine = local.GetFileByPath(ctx, op->LocalPath);
  if (!mine || *mine == nullptr || (*mine)->RemoteFileID.empty()) return std::nullopt;
  const std::string twin = (*mine)->RemoteFileID;
  auto rec = remote.GetFileByID(ctx, twin);
  if (!rec || *rec == nullptr || (*rec)->Type == EntryType::Dir) return std::nullopt;
  auto at = remote.GetFilePathByID(ctx, twin);
  if (!at || *at == op->LocalPath || runtime::DirPath(*at) != runtime::DirPath(op->LocalPath)) return std::nullopt;
  // The twin's own copy still stands at its place here: this is another file.
  if (auto there = local.GetFileByPath(ctx, *at); there && *there != nullptr) return std::nullopt;
  if (fs::Lstat(*at)) return std::nullopt;
  // Other bytes are an edit as well: the file goes up as a file of its own.
  if (!HoldsCloudContent(op->LocalPath, **rec)) return std::nullopt;
  base_->Logger().Infof("EditIsARenameOfItsTwin", logprovider::LogOperationDetail(op), log::String("CloudFileID", twin),
                        log::String("TwinPath", *at));
  op->Action = OperationAction::Rename;
  op->MoveFromPath = *at;
  op->Name = name;
  return op;
}

std::optional<SyncOperationPtr> UploadOperationHandler::RenameOverAFreedName(const runtime::Context& ctx,
                                                                             const SyncOperationPtr& op) {
  // A file renamed here over a name the cloud freed meanwhile reads as an
  // edit at the new name and a delete at the old one, and a turn hands its
  // deletes over last. Sent up as a new file, the edit lost the file's
  // cloud id and the delete then trashed it. The edit is the rename; the
  // delete then finds nothing at the old name.
  if (op->Type == 1) return std::nullopt;
  auto& local = *base_->Parts().localSnapshot;
  auto& remote = *base_->Parts().rmtSnapshot;
  auto mine = local.GetFileByPath(ctx, op->LocalPath);
  if (!mine || *mine == nullptr || (*mine)->RemoteFileID.empty()) return std::nullopt;
  const std::string id = (*mine)->RemoteFileID;
  auto st = fs::Lstat(op->LocalPath);
  if (!st || st->IsDir || std::to_string(st->Inode) != (*mine)->ID) return std::nullopt;
  // A cloud record under way is the cloud's own rename still to come down
  // here: sent back, it would undo that rename.
  auto rec = remote.GetFileByID(ctx, id);
  if (!rec || *rec == nullptr || (*rec)->Type == EntryType::Dir || (*rec)->State != EntryState::Synced ||
      !(*rec)->TaskID.empty())
    return std::nullopt;
  auto at = remote.GetFilePathByID(ctx, id);
  // In its own folder only, as for the delete.
  if (!at || *at == op->LocalPath || runtime::DirPath(*at) != runtime::DirPath(op->LocalPath)) return std::nullopt;
  // Gone from its old name on both the disk and the local record.
  if (auto there = local.GetFileByPath(ctx, *at); there && *there != nullptr) return std::nullopt;
  if (auto old = fs::Lstat(*at); old || !fs::IsNotExistError(old.error())) return std::nullopt;
  // Edited since as well: a rename alone would leave the edit here only.
  if (!HoldsCloudContent(op->LocalPath, **rec)) return std::nullopt;
  base_->Logger().Infof("EditIsARenameOverAFreedName", logprovider::LogOperationDetail(op),
                        log::String("CloudFileID", id), log::String("OldPath", *at));
  op->Action = OperationAction::Rename;
  op->MoveFromPath = *at;
  op->Name = runtime::BaseName(op->LocalPath);
  return op;
}

std::optional<SyncOperationPtr> UploadOperationHandler::RenameOfTheDeletedFile(
    const runtime::Context& ctx, const SyncOperationPtr& op, const entity::RemoteSnapshotEntry& cloud) {
  if (op->Type == 1 || cloud.Type == EntryType::Dir || !cloud.TaskID.empty() || op->FileID.empty()) return std::nullopt;
  if (!op->SyncFromFileID.empty() && op->SyncFromFileID != cloud.ID) return std::nullopt;
  auto& local = *base_->Parts().localSnapshot;
  auto at = local.GetFilePathByID(ctx, op->FileID);
  // In its own folder only: a move's target folder may be going meanwhile.
  if (!at || *at == op->LocalPath || runtime::DirPath(*at) != runtime::DirPath(op->LocalPath)) return std::nullopt;
  auto rec = local.GetFileByPath(ctx, *at);
  if (!rec || *rec == nullptr || (*rec)->RemoteFileID != cloud.ID) return std::nullopt;
  // Gone from its old name, and standing at the new one on its number.
  if (fs::Lstat(op->LocalPath)) return std::nullopt;
  auto st = fs::Lstat(*at);
  if (!st || st->IsDir || std::to_string(st->Inode) != op->FileID) return std::nullopt;
  // The cloud's item at that name would be replaced: that is the local
  // rename over a synced file, which goes up as the edit it reads as.
  if (auto held = base_->Parts().rmtSnapshot->GetFileByPath(ctx, *at); held || !IsEntryNotFound(held.error()))
    return std::nullopt;
  // Edited as well: the edit there goes up as a new file of its own, and
  // the old cloud file, sent there too, would meet that upload at the name.
  if (!HoldsCloudContent(*at, cloud)) return std::nullopt;
  base_->Logger().Infof("DeleteIsARenameOverAFreedName", logprovider::LogOperationDetail(op),
                        log::String("CloudFileID", cloud.ID), log::String("NewPath", *at));
  op->Action = OperationAction::Rename;
  op->MoveFromPath = op->LocalPath;
  op->LocalPath = *at;
  op->Name = runtime::BaseName(*at);
  return op;
}

clienterror::Result<bool> UploadOperationHandler::RenamedOverAFileTheCloudMovedOn(
    const runtime::Context& ctx, const SyncOperationPtr& op, const entity::RemoteSnapshotEntry& cloud) {
  // This file renamed here over a synced one the cloud renamed away
  // meanwhile, its report not in yet: trashed now, the file would lose its
  // cloud id to a new upload at the name. Once the report is in, the name
  // is free and the delete goes up as the rename.
  if (op->Type == 1 || cloud.Type == EntryType::Dir || !cloud.TaskID.empty() || op->FileID.empty()) return false;
  if (!op->SyncFromFileID.empty() && op->SyncFromFileID != cloud.ID) return false;
  auto at = base_->Parts().localSnapshot->GetFilePathByID(ctx, op->FileID);
  if (!at || *at == op->LocalPath || runtime::DirPath(*at) != runtime::DirPath(op->LocalPath)) return false;
  if (fs::Lstat(op->LocalPath)) return false;
  auto st = fs::Lstat(*at);
  if (!st || st->IsDir || std::to_string(st->Inode) != op->FileID) return false;
  auto held = base_->Parts().rmtSnapshot->GetFileByPath(ctx, *at);
  if (!held || *held == nullptr || (*held)->ID == cloud.ID || (*held)->Type == EntryType::Dir) return false;
  SYLVANE_TRY(const auto head, CloudHeadOf(ctx, **held));
  if (!head || !MovedSince(*head, **held)) return false;
  base_->Logger().Infof("DeleteWaitsForTheCloudMoveAtItsName", logprovider::LogOperationDetail(op),
                        log::String("CloudFileID", cloud.ID), log::String("NewPath", *at),
                        log::String("MovedFileID", (*held)->ID), log::String("HeadName", head->Name));
  return true;
}

std::string UploadOperationHandler::RevisionReplaced(const runtime::Context& ctx, const std::string& path,
                                                     const RemoteSnapshotEntry& rec) {
  if (localReplacesCloud_ || rec.Type == EntryType::Dir) return {};
  if (rec.State == EntryState::Synced) return rec.RevisionID;
  // A record under way names the revision of this engine's upload in
  // flight or of a cloud edit not down yet, neither what the local bytes
  // were made on.
  auto local = base_->Parts().localSnapshot->GetFileByPath(ctx, path);
  if (!local || *local == nullptr || (*local)->RemoteFileID != rec.ID) return {};
  return (*local)->RemoteRevisionID;
}

clienterror::Result<std::optional<CloudFile>> UploadOperationHandler::CloudHeadOf(const runtime::Context& ctx,
                                                                                  const RemoteSnapshotEntry& rec) {
  if (localReplacesCloud_ || rec.State != EntryState::Synced || rec.RevisionID.empty() || rec.Type == EntryType::Dir)
    return std::nullopt;
  auto head = base_->Parts().vesk->GetFile(ctx, rec.DriveID, rec.ID, "");
  if (!head) {
    // A file gone from the cloud is the delete's to settle.
    if (head.error().Is(veskerror::ErrFileNotFound)) return std::nullopt;
    return std::unexpected(
        clienterror::Wrap(oe::ErrGetRemoteFileFailed, head.error(), "cloudEditSinceSync", "FileID", rec.ID));
  }
  return *head;
}

bool UploadOperationHandler::EditedSince(const CloudFile& head, const RemoteSnapshotEntry& rec) {
  return !head.RevisionID.empty() && head.RevisionID != rec.RevisionID && head.Hash != rec.Hash;
}

bool UploadOperationHandler::MovedSince(const CloudFile& head, const RemoteSnapshotEntry& rec) {
  // A field the answer leaves out says nothing.
  return (!head.Name.empty() && head.Name != rec.Name) ||
         (!head.ParentFileID.empty() && !rec.ParentID.empty() && head.ParentFileID != rec.ParentID);
}

void UploadOperationHandler::NoteSameBytesHead(const CloudFile& head, const RemoteSnapshotEntry& rec,
                                               std::string* sameBytesHead) {
  const bool newer = !head.RevisionID.empty() && head.RevisionID != rec.RevisionID;
  if (newer && !rec.Hash.empty() && head.Hash == rec.Hash && sameBytesHead) *sameBytesHead = head.RevisionID;
}

clienterror::Result<bool> UploadOperationHandler::KeepCloudEditMadeSinceSync(const runtime::Context& ctx,
                                                                             const SyncOperationPtr& op,
                                                                             const RemoteSnapshotEntry& rec,
                                                                             std::string* sameBytesHead) {
  SYLVANE_TRY(const auto got, CloudHeadOf(ctx, rec));
  if (!got) return false;
  const CloudFile* head = &*got;
  if (MovedSince(*head, rec)) {
    // The cloud renamed or moved the file after its record: a revision sent
    // by the record's name would make a new file there and leave the moved
    // one without the edit. The move comes down first (the edit goes with
    // it); this one goes round again.
    base_->Logger().Infof("CloudMovedSinceSync", logprovider::LogOperationDetail(op),
                          log::String("CloudFileID", rec.ID), log::String("RecordName", rec.Name),
                          log::String("HeadName", head->Name), log::String("HeadParentID", head->ParentFileID));
    return std::unexpected(oe::ErrOtherSideChangePending);
  }
  NoteSameBytesHead(*head, rec, sameBytesHead);
  // Only the revision this file was last synced with may be replaced.
  if (!EditedSince(*head, rec)) return false;
  base_->Logger().Infof("CloudEditedSinceSync", logprovider::LogOperationDetail(op), log::String("CloudFileID", rec.ID),
                        log::String("SyncedRevisionID", rec.RevisionID),
                        log::String("HeadRevisionID", head->RevisionID));
  // The cloud's edit comes down with its own report; the local one goes
  // up beside it.
  SYLVANE_TRY(const NameClash clash, SettleNameClash(ctx, *base_, op->LocalPath, ParseLocalID(op->FileID).value_or(0),
                                                     CloudFileAtName{rec.DriveID, rec.ID, head->RevisionID, head->Hash,
                                                                     head->Size, "", false, rec.SeqID}));
  (void)clash;
  return true;
}

bool UploadOperationHandler::HoldsCloudContent(const std::string& path, const RemoteSnapshotEntry& cloud) {
  return cloud.State == EntryState::Synced && FileHoldsBytes(path, cloud.Size, cloud.Hash);
}

clienterror::Error UploadOperationHandler::DoNoOp(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto& remote = *base_->Parts().rmtSnapshot;
  auto got = remote.GetFileByPath(ctx, op->LocalPath);
  if (!got) return got.error();
  auto entry = std::make_shared<RemoteSnapshotEntry>(**got);
  const auto seq = entry->SeqID;
  entry->State = EntryState::Synced;
  auto e = remote.UpdateEntryByPath(ctx, op->LocalPath, entry,
                                    {[seq](const RemoteEntryPtr& cur) { return cur->SeqID.Equal(seq); }});
  if (e) {
    base_->Logger().Errorf("DoNoOp", log::String("seqId", op->SeqID.String()),
                           log::String("entryToUpdateSeqId", seq.String()), log::NamedError("error", e));
  }
  return e;
}

bool UploadOperationHandler::UploadInFlightOf(const std::string& path, const RemoteSnapshotEntry& cloud) {
  return cloud.State == EntryState::Uploading && !cloud.TaskID.empty() && !cloud.ID.empty() &&
         cloud.Type != EntryType::Dir && FileHoldsBytes(path, cloud.Size, cloud.Hash);
}

bool UploadOperationHandler::LinkedByID(const runtime::Context& ctx, const std::string& localID,
                                        const std::string& cloudID) {
  if (localID.empty() || cloudID.empty()) return false;
  // A record whose number a new file took meanwhile (the item gone, its
  // delete or park still to go up) keeps it set aside.
  for (const std::string& id : {localID, snapshot::SetAsideLocalID(localID)}) {
    auto got = base_->Parts().localSnapshot->GetFileByID(ctx, id);
    if (got && *got != nullptr && (*got)->RemoteFileID == cloudID) return true;
  }
  return false;
}

bool UploadOperationHandler::DownloadLandingAt(const std::string& path, const std::string& cloudID) const {
  const auto& landing = base_->Parts().landing;
  return landing != nullptr && !cloudID.empty() && landing->At(path, cloudID);
}

bool UploadOperationHandler::LinkedTo(const runtime::Context& ctx, const std::string& path,
                                      const std::string& cloudID) {
  auto got = base_->Parts().localSnapshot->GetFileByPath(ctx, path);
  return got && *got != nullptr && !cloudID.empty() && (*got)->RemoteFileID == cloudID;
}

clienterror::Error UploadOperationHandler::UpdateLocalEntry(const runtime::Context& ctx, const SyncOperationPtr& op) {
  auto& local = *base_->Parts().localSnapshot;
  auto got = local.GetFileByPath(ctx, op->LocalPath);
  if (!got) return got.error();
  auto entry = (*got)->Clone();
  const auto seq = entry->SeqID;
  entry->State = EntryState::Synced;
  return local.UpdateEntryByPath(
      ctx, op->LocalPath, entry,
      {[seq](const std::shared_ptr<entity::LocalSnapshotEntry>& cur) { return cur->SeqID.Equal(seq); }});
}

clienterror::Error UploadOperationHandler::UpdateLocalEntryWithCloudFileInfo(const runtime::Context& ctx,
                                                                             const std::string& path,
                                                                             const RemoteSnapshotEntry& rmt) {
  auto& local = *base_->Parts().localSnapshot;
  auto got = local.GetFileByPath(ctx, path);
  if (!got) return got.error();
  auto entry = (*got)->Clone();
  const auto seq = entry->SeqID;
  entry->State = EntryState::Synced;
  entry->RemoteFileID = rmt.ID;
  entry->RemoteRevisionID = rmt.RevisionID;
  entry->RemoteModifyAt = rmt.RemoteModify;
  return local.UpdateEntryByPath(ctx, path, entry, {[seq](const std::shared_ptr<entity::LocalSnapshotEntry>& cur) {
                                   return cur->SeqID.Equal(seq);
                                 }});
}

}  // namespace sylvane::syncoperationhandler
