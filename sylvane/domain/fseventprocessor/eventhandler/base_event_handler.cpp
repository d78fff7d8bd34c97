#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/fseventprocessor/eventhandler/event_handler.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/domain/logprovider/logprovider.h"

namespace sylvane::eventhandler {

using entity::EntryState;
using fsevent::EventAction;
using fsevent::EventSource;
using logprovider::LogFsEventDetail;

namespace {

constexpr auto kCreateOverDownloadWait = std::chrono::milliseconds(20);
constexpr auto kRenameToCreateWait = std::chrono::milliseconds(10);
constexpr std::string_view kDownloadTmpSuffix = ".download";

// "<name>.d-<task>.download", the working file a download of `name` writes.
bool IsDownloadWorkingFileOf(std::string_view working, std::string_view name) {
  return working.starts_with(name) && working.substr(name.size()).starts_with(".d-") &&
         IsOwnDownloadWorkingName(working);
}

bool BaseHandlerNotFound(const clienterror::Error& err) { return err.Is(snapshot::ErrorEntryNotFound); }
bool BaseHandlerExists(const clienterror::Error& err) { return err.Is(snapshot::ErrorEntryExists); }

template <class Ptr>
bool BaseHandlerOlder(const fsevent::Event& evt, const Ptr& entry) {
  return evt.ID.LessThan(entry->GetSeqID());
}

std::int64_t BaseHandlerNanos(const runtime::Time& t) { return entity::TimeToUnixNano(t); }

// Whether the local item at `path` (its own status, links not followed) is
// the file with inode text `inode`.
bool StillHoldsInode(const std::string& path, const std::string& inode) {
  auto st = fs::Lstat(path);
  return st && !st->IsDir && std::to_string(st->Inode) == inode;
}

// A folder at `path` with that inode number.
bool HoldsFolderInode(const std::string& path, const std::string& inode) {
  auto st = fs::Lstat(path);
  return st && st->IsDir && std::to_string(st->Inode) == inode;
}

// A folder with that inode number beside `path`, in the same folder.
bool FolderOfInodeBeside(const std::string& path, const std::string& inode) {
  const std::string dir = runtime::DirPath(path);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return false;
  while (const dirent* d = ::readdir(listing.get())) {
    const std::string name = d->d_name;
    if (name == "." || name == ".." || std::to_string(d->d_ino) != inode) continue;
    return HoldsFolderInode(runtime::JoinPath(dir, name), inode);
  }
  return false;
}

// An item of that kind with that inode number beside `path`, in the same
// folder, under another name.
bool ItemOfInodeBeside(const std::string& path, const std::string& inode, bool dir) {
  const std::string folder = runtime::DirPath(path);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), &::closedir);
  if (!listing) return false;
  while (const dirent* d = ::readdir(listing.get())) {
    const std::string name = d->d_name;
    if (name == "." || name == ".." || name == runtime::BaseName(path) || std::to_string(d->d_ino) != inode) continue;
    auto st = fs::Lstat(runtime::JoinPath(folder, name));
    return st && st->IsDir == dir && std::to_string(st->Inode) == inode;
  }
  return false;
}

// A local file's report at a name it was renamed or moved to earlier in
// the pass, unchanged since (its number, size and time are the record's and
// the move's): a watcher reads both halves of a rename as the file standing
// at its name, and a name taken in a swap is reported twice. The move holds
// it already; taken as an edit, the move would split into a delete and an
// edit. A record the pass has not touched is judged as usual.
bool RenameReportedAgain(const fsevent::Event& evt, const entity::SnapshotEntry& atPath, const EventPtr& inTree) {
  if (evt.EventSource != EventSource::Local || evt.IsDir() || atPath.IsDir() || evt.FileID.empty()) return false;
  if (atPath.GetID() != evt.FileID || atPath.GetState() == EntryState::Synced) return false;
  if (!inTree || (inTree->Action != EventAction::Rename && inTree->Action != EventAction::Move) ||
      inTree->FileID != evt.FileID || inTree->IsDir())
    return false;
  const std::int64_t at = BaseHandlerNanos(evt.LocalModifyTime);
  return atPath.GetSize() == evt.Size && BaseHandlerNanos(atPath.GetModifyTime()) == at && inTree->Size == evt.Size &&
         BaseHandlerNanos(inTree->LocalModifyTime) == at;
}

// Whether nothing is at `path` any more (a path that holds another item is
// that item's own event to handle).
bool GoneFromPath(const std::string& path) {
  auto st = fs::Lstat(path);
  return !st && fs::IsNotExistError(st.error());
}

// Whether the local folder at `path` was made after the time its supposed
// record holds: a folder keeps its birth time through renames and its
// modification time starts there, so one born later is another folder on
// a freed inode number. No birth time or no recorded time tells nothing.
bool FolderBornAfterRecord(const std::string& path, const entity::SnapshotEntry& record) {
  const std::int64_t recorded = BaseHandlerNanos(record.GetModifyTime());
  if (recorded <= 0) return false;
  auto born = fs::BirthTime(path);
  return born && BaseHandlerNanos(*born) > recorded;
}

// Whether `path` holds an item of the other kind than a recorded one (a file
// replaced by a folder, or the reverse): the recorded item is gone from it.
bool HoldsTheOtherKind(const std::string& path, bool dir) {
  auto st = fs::Lstat(path);
  return st && st->IsDir != dir;
}

// A local item reported under its recorded name and kind in another folder
// than its record's, where the folder holding it on disk has the number of
// the record's folder and the records give that place to another folder:
// the folder moved (its own report is still to come, or it stepped aside in
// a cycle of names), not the item. A scan may list a folder's entry before
// a rename and read its items after.
template <class Snap>
bool StaysInItsMovedFolder(const runtime::Context& ctx, Snap& snap, const fsevent::Event& evt,
                           const std::string& recordPath, const entity::SnapshotEntry& record) {
  if (evt.EventSource != EventSource::Local || evt.IsDir() != record.IsDir()) return false;
  if (runtime::BaseName(recordPath) != runtime::BaseName(evt.Path)) return false;
  const std::string dir = runtime::DirPath(evt.Path), recordDir = runtime::DirPath(recordPath);
  if (dir == recordDir) return false;
  auto folder = snap.GetFileByPath(ctx, recordDir);
  if (!folder || *folder == nullptr || !(*folder)->IsDir() || (*folder)->GetID().empty()) return false;
  auto there = snap.GetFileByPath(ctx, dir);
  if (!there || *there == nullptr || (*there)->GetID() == (*folder)->GetID()) return false;
  return HoldsFolderInode(dir, (*folder)->GetID());
}

std::string BaseHandlerEntryText(const entity::SnapshotEntry* e) {
  if (e == nullptr) return "<nil>";
  return "ID=" + e->GetID() + " ParentID=" + e->GetParentID() + " Name=" + e->GetName() +
         " State=" + std::string(entity::String(e->GetState())) + " SeqID=" + e->GetSeqID().String();
}

EventPtr BaseHandlerReplace(const EventPtr& evt, EventAction action) {
  auto r = evt->Clone();
  r->Action = action;
  return r;
}

}  // namespace

bool IsOwnDownloadWorkingName(std::string_view name) {
  if (!name.ends_with(kDownloadTmpSuffix)) return false;
  name.remove_suffix(kDownloadTmpSuffix.size());
  const auto mark = name.rfind("d-");
  if (mark == std::string_view::npos || (mark > 0 && name[mark - 1] != '.')) return false;
  const std::string_view id = name.substr(mark + 2);
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string RecordedFileBeside(const std::string& path, const entity::SnapshotEntry& record) {
  if (record.IsDir() || record.GetID().empty()) return {};
  const std::string dir = runtime::DirPath(path);
  const std::string self = runtime::BaseName(path);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return {};
  while (const dirent* d = ::readdir(listing.get())) {
    const std::string name = d->d_name;
    if (name == "." || name == ".." || name == self || std::to_string(d->d_ino) != record.GetID()) continue;
    const std::string at = runtime::JoinPath(dir, name);
    auto st = fs::Lstat(at);
    if (!st || st->IsDir || std::to_string(st->Inode) != record.GetID()) return {};
    // Another file on the freed number would not keep both.
    if (st->Size != record.GetSize() || BaseHandlerNanos(st->ModTime) != BaseHandlerNanos(record.GetModifyTime()))
      return {};
    return at;
  }
  return {};
}

bool ScanShowsUnseenContent(const fsevent::Event& evt, const entity::SnapshotEntry& entry) {
  if (evt.EventType != fsevent::EventType::FullScanEvent || evt.IsDir() || entry.IsDir()) return false;
  const std::string& rev = entry.GetRevisionID();
  const std::string& hash = entry.GetHash();
  if (evt.RevisionID.empty() || rev.empty() || evt.RevisionID == rev) return false;
  if (evt.Hash.empty() || hash.empty()) return false;
  return !std::equal(evt.Hash.begin(), evt.Hash.end(), hash.begin(), hash.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

bool ChangedUnderKeptSizeAndTime(const fsevent::Event& evt, const entity::LocalSnapshotEntry& entry) {
  if (evt.EventSource != EventSource::Local || evt.IsDir() || entry.IsDir() || entry.Hash.empty()) return false;
  if (evt.ChangeNanos == 0 || entry.ChangeNanos == 0 || evt.ChangeNanos == entry.ChangeNanos) return false;
  auto sha = fs::GetSha1(evt.Path);
  return sha && !std::equal(sha->begin(), sha->end(), entry.Hash.begin(), entry.Hash.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

bool EditAtTheRecordedTime(const fsevent::Event& evt, const entity::SnapshotEntry& entry) {
  if (evt.EventSource != EventSource::Cloud || evt.IsDir() || entry.IsDir()) return false;
  if (evt.RevisionID.empty() || evt.RevisionID == entry.GetRevisionID()) return false;
  if (evt.Hash.empty() || evt.Hash == entry.GetHash()) return false;
  return BaseHandlerNanos(evt.CloudModifyTime) == BaseHandlerNanos(entry.GetModifyTime());
}

HandleResult HandleByAction(EventHandler& handler, const runtime::Context& ctx, const EventPtr& evt,
                            changedtree::ChangeTree& tree) {
  if (evt == nullptr) return EventPtr{};
  switch (evt->Action) {
    case EventAction::Create:
      return handler.HandleCreateEvent(ctx, evt, tree);
    case EventAction::Delete:
      return handler.HandleDeleteEvent(ctx, evt, tree);
    case EventAction::Rename:
      return handler.HandleRenameEvent(ctx, evt, tree);
    case EventAction::Move:
      return handler.HandleMoveEvent(ctx, evt, tree);
    case EventAction::Modify:
      return handler.HandleModifyEvent(ctx, evt, tree);
    default:
      return EventPtr{};
  }
}

template <class E>
bool BaseEventHandler<E>::isEvtAlreadyProcessed(const fsevent::Event& evt, const EntryPtr& entry) const {
  if (entry == nullptr) return false;
  if (BaseHandlerOlder(evt, entry)) {
    logger_.Debugf("EvtAlreadyProcessed", LogFsEventDetail(&evt));
    return true;
  }
  // The engine's own upload, reported before its completion is recorded:
  // the file the record is uploading, with the bytes it is uploading.
  if (evt.EventSource == EventSource::Cloud && entry->GetState() == EntryState::Uploading && !evt.IsDir() &&
      !entry->IsDir() && !evt.Hash.empty() && evt.Hash == entry->GetHash() && evt.FileID == entry->GetID()) {
    logger_.Infof("OwnUploadReported", LogFsEventDetail(&evt));
    return true;
  }
  if (entry->GetState() != EntryState::Synced) return false;
  if (!evt.FileID.empty() && evt.FileID != entry->GetID()) {
    logger_.Infof("FileIdNotEqual", LogFsEventDetail(&evt), log::String("SnapshotID", entry->GetID()));
    return false;
  }
  if (evt.EventSource == EventSource::Cloud) {
    if (evt.Action == EventAction::Modify && evt.RevisionID != entry->GetRevisionID() &&
        (BaseHandlerNanos(evt.CloudModifyTime) > BaseHandlerNanos(entry->GetModifyTime()) ||
         ScanShowsUnseenContent(evt, *entry) || EditAtTheRecordedTime(evt, *entry))) {
      logger_.Debugf("RmtEvtNotProcessed", LogFsEventDetail(&evt),
                     log::String("EntryTime", runtime::FormatDbTime(entry->GetModifyTime())),
                     log::String("entryRevisionID", entry->GetRevisionID()));
      return false;
    }
    logger_.Debugf("EvtAlreadyProcessed", LogFsEventDetail(&evt));
    return true;
  }
  if (entry->IsDir() && evt.Action == EventAction::Modify && evt.IsDir()) {
    logger_.Infof("EvtAlreadyProcessed", LogFsEventDetail(&evt));
    return true;
  }
  if (entry->GetSize() != evt.Size) return false;
  if (BaseHandlerNanos(evt.LocalModifyTime) != BaseHandlerNanos(entry->GetModifyTime())) return false;
  // The watcher saw the file written: an edit that kept its size and its
  // time (a time set back, a clock too coarse) shows only in its bytes.
  if (evt.EventType == fsevent::EventType::NotifyEvent && evt.Action == EventAction::Modify && !evt.IsDir() &&
      !entry->IsDir() && !entry->GetHash().empty()) {
    if (auto sha = fs::GetSha1(evt.Path); sha && *sha != entry->GetHash()) {
      logger_.Infof("EditKeptSizeAndTime", LogFsEventDetail(&evt));
      return false;
    }
  }
  // A scan has no report of a write; the inode's change time, which no one
  // can set back, tells whether to read the bytes at all.
  if constexpr (std::is_same_v<E, entity::LocalSnapshotEntry>) {
    if (evt.EventType != fsevent::EventType::NotifyEvent && ChangedUnderKeptSizeAndTime(evt, *entry)) {
      logger_.Infof("EditKeptSizeAndTime", LogFsEventDetail(&evt), log::Int64("RecordChangeNanos", entry->ChangeNanos),
                    log::Int64("ChangeNanos", evt.ChangeNanos));
      return false;
    }
  }
  logger_.Debugf("EvtAlreadyProcessed", LogFsEventDetail(&evt));
  return true;
}

template <class E>
bool BaseEventHandler<E>::shouldDoDelete(const fsevent::Event& evt, const EntryPtr& entry) const {
  if (BaseHandlerOlder(evt, entry)) {
    logger_.Infof("SkipDelete", LogFsEventDetail(&evt));
    return false;
  }
  if (evt.EventSource == EventSource::Local) return true;
  // A folder has no content revision: one on its record (the cloud may give
  // its trash record one) says nothing against the delete. Nor can a record
  // without a revision (a folder this engine made, whose answer names none)
  // tell an older delete from a newer one by it.
  if (evt.RevisionID.empty() || evt.IsDir() || entry->IsDir() || entry->GetRevisionID().empty()) {
    if (BaseHandlerNanos(evt.CloudModifyTime) < BaseHandlerNanos(entry->GetModifyTime())) {
      logger_.Infof("SkipDelete", LogFsEventDetail(&evt));
      return false;
    }
    return true;
  }
  if (evt.RevisionID != entry->GetRevisionID()) {
    logger_.Infof("SkipDelete", LogFsEventDetail(&evt), log::String("oldRevId", entry->GetRevisionID()),
                  log::String("State", std::string(entity::String(entry->GetState()))));
    return false;
  }
  return true;
}

template <class E>
clienterror::Error BaseEventHandler<E>::refuseWithoutFileID(const EventPtr& evt) const {
  if (!evt->FileID.empty()) return {};
  logger_.Warnf("EventWithoutFileID", LogFsEventDetail(evt));
  return clienterror::New(ErrEventWithoutFileID, "", "Path", evt->Path);
}

template <class E>
void BaseEventHandler<E>::PreHandlerEvent(const runtime::Context& ctx, const EventPtr& evt) {
  if (evt == nullptr || evt->EventSource != EventSource::Local || evt->Action != EventAction::Delete) return;
  auto got = snapshot_->GetFileByPath(ctx, evt->Path);
  if (!got || *got == nullptr) return;
  evt->FileID = (*got)->GetID();
  evt->ParentFileID = (*got)->GetParentID();
  evt->Size = (*got)->GetSize();
}

template <class E>
HandleResult BaseEventHandler<E>::HandleCreateEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                    changedtree::ChangeTree& tree) {
  if (auto err = refuseWithoutFileID(evt)) return std::unexpected(err);
  auto got = snapshot_->GetFileByPath(ctx, evt->Path);
  if (!got && !BaseHandlerNotFound(got.error())) return std::unexpected(got.error());
  EntryPtr atPath = got ? *got : nullptr;
  if (atPath != nullptr && atPath->GetState() != EntryState::Failed) {
    SYLVANE_TRY(const bool parked, parkForCycle(ctx, evt, atPath, tree));
    if (parked) atPath = nullptr;
  }
  if (atPath != nullptr && atPath->GetState() != EntryState::Failed) {
    if (BaseHandlerOlder(*evt, atPath)) {
      logger_.Infof("SeqIDLessThanFileInTree Skip", LogFsEventDetail(evt));
      return EventPtr{};
    }
    // An item of the other kind at a recorded path (a file replaced by a
    // folder, often on its inode number, or the reverse) is no change of
    // that item: the recorded one is gone and this one is new. In the cloud
    // a name holds one item, so a new id of the other kind there means the
    // recorded item went (its own report may come later, or be folded into
    // this one by a scan).
    const bool local = evt->EventSource == EventSource::Local;
    // A local item of the other kind that moved on beside (a file and a
    // folder traded names) steps aside as in a cycle: its own report, later
    // in the scan, still finds its record to move. Deleted here, it would
    // go up anew under a new cloud id.
    if (local && evt->IsDir() != atPath->IsDir() && !atPath->GetID().empty() &&
        ItemOfInodeBeside(evt->Path, atPath->GetID(), atPath->IsDir())) {
      logger_.Infof("ItemOfOtherKindMovedOnBeside", LogFsEventDetail(evt), log::String("RecordID", atPath->GetID()));
      if (auto err = StepAside(ctx, evt, atPath, tree)) return std::unexpected(err);
      atPath = nullptr;
    }
    if (atPath != nullptr && evt->IsDir() != atPath->IsDir() &&
        (local || (!evt->FileID.empty() && evt->FileID != atPath->GetID()))) {
      logger_.Infof("CreateReplacesItemOfOtherKind", LogFsEventDetail(evt),
                    log::String("OldFile", BaseHandlerEntryText(atPath.get())));
      EventPtr del;
      if (local) {
        del = fsevent::NewLocalNotifyEvent(evt->Path, "", EventAction::Delete, atPath->IsDir());
      } else {
        del = fsevent::NewCloudNotifyEvent(atPath->GetName(), atPath->GetID(), atPath->GetParentID(),
                                           EventAction::Delete, atPath->IsDir());
        del->Path = evt->Path;
        del->CloudModifyTime = evt->CloudModifyTime;
      }
      del->ID = evt->ID;
      del->SyncFromFileID = atPath->GetSyncFromID();
      del->RevisionID = atPath->GetRevisionID();
      if (auto gone = HandleDeleteEvent(ctx, del, tree); !gone) return std::unexpected(gone.error());
      atPath = nullptr;
    }
  }
  if (atPath != nullptr && atPath->GetState() != EntryState::Failed) {
    if (RenameReportedAgain(*evt, *atPath, tree.EventAt(ctx, evt->Path))) {
      logger_.Infof("RenameReportedAgain", LogFsEventDetail(evt));
      return EventPtr{};
    }
    if (atPath->GetState() == EntryState::Downloading) ctx.GetClock().SleepFor(kCreateOverDownloadWait);
    logger_.Infof("CreateChangeToModify", LogFsEventDetail(evt),
                  log::String("OldFile", BaseHandlerEntryText(atPath.get())));
    return BaseHandlerReplace(evt, EventAction::Modify);
  }

  // No live entry at the path: is the file known elsewhere?
  auto known = snapshot_->GetFilePathByID(ctx, evt->FileID);
  if (!known && !BaseHandlerNotFound(known.error())) return std::unexpected(known.error());

  auto recordHere = [&]() -> clienterror::Error {
    const std::string parent = runtime::DirPath(evt->Path);
    auto fresh = buildEntryFunc_(*evt, nullptr);
    const std::string name = fresh->GetName();
    clienterror::Error err = snapshot_->AddFileParentPath(ctx, parent, std::move(fresh));
    if (err && BaseHandlerExists(err)) {
      err = snapshot_->UpdateEntryByPath(ctx, runtime::JoinPath(parent, name), buildEntryFunc_(*evt, nullptr));
    }
    return err;
  };
  auto recordNew = [&]() -> HandleResult {
    if (auto err = recordHere()) return std::unexpected(err);
    tree.AddNodeByEvent(ctx, evt);
    return EventPtr{};
  };
  if (!known) {
    // A local file the pass holds a move of, no longer at the move's name,
    // with no record of its number: it moved on from there after its record
    // was lost (a download landing at that name set the file aside, and its
    // completion wrote the arriving file's record over the moved one). The
    // report is the move's next step. Taken as new, the file would go up a
    // second time beside the move.
    const std::string movedAt =
        evt->EventSource == EventSource::Local && !evt->IsDir() ? tree.MovedFileAt(ctx, evt->FileID) : std::string();
    const EventPtr move = movedAt.empty() ? nullptr : tree.EventAt(ctx, movedAt);
    // Back at its old place, still at the move's name (another link to it
    // made here), or without the moved file's size and time (another file
    // on the freed number): judged as before.
    if (move == nullptr || movedAt == evt->Path || move->MoveFromPath == evt->Path ||
        StillHoldsInode(movedAt, evt->FileID) || move->Size != evt->Size ||
        BaseHandlerNanos(move->LocalModifyTime) != BaseHandlerNanos(evt->LocalModifyTime))
      return recordNew();
    if (auto err = recordHere()) return std::unexpected(err);
    auto r = BaseHandlerReplace(
        evt, runtime::DirPath(movedAt) == runtime::DirPath(evt->Path) ? EventAction::Rename : EventAction::Move);
    r->MoveFromPath = movedAt;
    // The cloud item is the move's: the record at the move's name is
    // another file's now.
    r->SyncFromFileID = move->SyncFromFileID;
    r->RevisionID = move->RevisionID;
    logger_.Infof("CreateFollowsPendingMove", LogFsEventDetail(r), log::String("MovedFrom", move->MoveFromPath));
    tree.AddNodeByEvent(ctx, r);
    return EventPtr{};
  }

  if (*known == evt->Path) {
    tree.AddNodeByEvent(ctx, evt);
    return EventPtr{};
  }

  auto other = snapshot_->GetFileByPath(ctx, *known);
  if (!other && !BaseHandlerNotFound(other.error())) {
    logger_.Warnf("GetFileByPath", LogFsEventDetail(evt), log::Error(other.error()));
    return std::unexpected(other.error());
  }
  if (!other || *other == nullptr) {
    tree.AddNodeByEvent(ctx, evt);
    return EventPtr{};
  }
  // The engine's own download landing at its name from its working file,
  // reported before the download's completion moves the record there. Not
  // once its size changed: the user wrote to it since, and that edit is
  // recorded here (the completion links it to the revision it brought);
  // skipped, it would go unseen under the download's record.
  if (evt->EventSource == EventSource::Local && !evt->IsDir() && (*other)->GetState() == EntryState::Downloading &&
      IsDownloadWorkingFileOf(runtime::BaseName(*known), runtime::BaseName(evt->Path)) &&
      runtime::DirPath(*known) == runtime::DirPath(evt->Path) && (*other)->GetSize() == evt->Size) {
    logger_.Infof("DownloadTmpFileSkip", LogFsEventDetail(evt), log::String("RecordPath", *known));
    return EventPtr{};
  }
  // The recorded path still holds this very file: the new path is another
  // hard link to it, not a move (nor another item: two live paths with one
  // inode number are one file). Moving the record would lose the path that
  // is still there (and the next look at it would move it back). Bytes
  // written through this name are the recorded file's: looked at there.
  if (evt->EventSource == EventSource::Local && !evt->IsDir() && StillHoldsInode(*known, evt->FileID)) {
    logger_.Infof("AnotherLinkOfRecordedFile", LogFsEventDetail(evt), log::String("RecordPath", *known));
    auto r = BaseHandlerReplace(evt, EventAction::Modify);
    r->Path = *known;
    r->Name = runtime::BaseName(*known);
    r->MoveFromPath.clear();
    return r;
  }
  // Moved into the record at the reported place, which is another
  // folder's, the item would go wherever that folder's record goes (deleted
  // with it, say, and its cloud copy with it). It is looked at where its
  // folder's record holds it, and the folder's own move brings it along.
  if (StaysInItsMovedFolder(ctx, *snapshot_, *evt, *known, **other)) {
    logger_.Infof("ItemStaysInItsMovedFolder", LogFsEventDetail(evt), log::String("RecordPath", *known));
    auto r = BaseHandlerReplace(evt, EventAction::Modify);
    r->Path = *known;
    r->MoveFromPath.clear();
    return r;
  }
  // A rename keeps a file's size and modification time, and its kind. A
  // file that has neither of its record's, or an item of the other kind, is
  // another item on a freed inode number (the recorded file was replaced,
  // say by a download cut short by a crash, or deleted before a folder was
  // made), not that item moved: taking it for a move would move the wrong
  // cloud item. Nor does a folder's report always come after the word on
  // how the old one went (a scan has none, and the watcher may report the
  // new folder first): one born after its record's time is a new folder.
  if (evt->EventSource == EventSource::Local &&
      (evt->IsDir() != (*other)->IsDir() ||
       (!evt->IsDir() && ((*other)->GetSize() != evt->Size ||
                          BaseHandlerNanos(evt->LocalModifyTime) != BaseHandlerNanos((*other)->GetModifyTime()))) ||
       (evt->IsDir() && FolderBornAfterRecord(evt->Path, **other)))) {
    logger_.Infof("InodeOfAnotherRecord", LogFsEventDetail(evt), log::String("RecordPath", *known));
    // The recorded item has left its path and its delete is still to come
    // (a scan lists a folder's new items before its gone ones): the number
    // is the new item's now. Left to the old item, the new one would have
    // no record, so a second link to it would go up as a file of its own.
    // An item of the other kind at that path means the same: its own create
    // then finds the path free.
    if (GoneFromPath(*known) || HoldsTheOtherKind(*known, (*other)->IsDir())) {
      auto del = fsevent::NewLocalNotifyEvent(*known, "", EventAction::Delete, (*other)->IsDir());
      del->ID = evt->ID;
      del->SyncFromFileID = (*other)->GetSyncFromID();
      del->RevisionID = (*other)->GetRevisionID();
      if (auto gone = HandleDeleteEvent(ctx, del, tree); !gone) return std::unexpected(gone.error());
      return recordNew();
    }
    // Not gone but taken again: the number is still the new item's, or a
    // second link to it would go up as a file of its own.
    SYLVANE_TRY(const bool rekeyed, rekeyRecordTakenAgain(ctx, *known, *other));
    if (rekeyed) return recordNew();
    tree.AddNodeByEvent(ctx, evt);
    return EventPtr{};
  }
  // A folder that only passed through this name (the engine's own step
  // aside on its way round a cycle of names) and stands at its recorded
  // place again: nothing moved.
  if (evt->EventSource == EventSource::Local && evt->IsDir() && GoneFromPath(evt->Path) &&
      HoldsFolderInode(*known, evt->FileID)) {
    logger_.Infof("FolderBackAtItsRecordedPlace", LogFsEventDetail(evt), log::String("RecordPath", *known));
    return EventPtr{};
  }
  // A local file that moved on beside the reported name before the report
  // was read (a download landing at that name set it aside, or it was
  // renamed again), another item at the name now: the move goes where the
  // file stands. Recorded at the reported name, the record would be the
  // landed file's to take, the cloud file would go up onto a name the cloud
  // holds, and the file's own report from where it stands would then make
  // it anew beside its moved cloud file.
  std::string to = evt->Path;
  if (evt->EventSource == EventSource::Local && !evt->IsDir() && !GoneFromPath(evt->Path) &&
      !StillHoldsInode(evt->Path, evt->FileID)) {
    if (std::string beside = RecordedFileBeside(evt->Path, **other); !beside.empty()) {
      if (beside == *known) {
        logger_.Infof("FileBackAtItsRecordedPlace", LogFsEventDetail(evt), log::String("RecordPath", *known));
        return EventPtr{};
      }
      logger_.Infof("MoveFollowsTheFileBeside", LogFsEventDetail(evt), log::String("NewPath", beside));
      to = std::move(beside);
    }
  }
  if (runtime::DirPath(*known) == runtime::DirPath(to)) {
    auto r = BaseHandlerReplace(evt, EventAction::Rename);
    r->Path = to;
    r->MoveFromPath = *known;
    r->Name = runtime::BaseName(to);
    logger_.Infof("CreateChangeToRename", LogFsEventDetail(r),
                  log::String("OldFile", BaseHandlerEntryText(atPath.get())));
    return r;
  }
  auto r = BaseHandlerReplace(evt, EventAction::Move);
  r->Path = to;
  r->Name = runtime::BaseName(to);
  r->MoveFromPath = *known;
  logger_.Debugf("CreateChangeToMove", LogFsEventDetail(r));
  return r;
}

template <class E>
clienterror::Result<bool> BaseEventHandler<E>::rekeyRecordTakenAgain(const runtime::Context& ctx,
                                                                     const std::string& path, const EntryPtr& record) {
  auto st = fs::Lstat(path);
  if (!st || st->IsDir != record->IsDir()) return false;
  const std::string inode = std::to_string(st->Inode);
  if (inode == record->GetID()) return false;
  // A number another record still holds (one gone from its own path, its
  // delete still to come) is not this record's to take: it sets its number
  // aside under a name no inode number has, until its own report at its
  // path gives it the number there.
  auto holder = snapshot_->GetFilePathByID(ctx, inode);
  if (!holder && !BaseHandlerNotFound(holder.error())) return std::unexpected(holder.error());
  const std::string id = holder ? snapshot::SetAsideLocalID(record->GetID()) : inode;
  logger_.Infof("RecordTakesTheNumberAtItsPath", log::String("Path", path), log::String("OldID", record->GetID()),
                log::String("NewID", id));
  record->SetID(id);
  if (auto err = snapshot_->UpdateEntryByPath(ctx, path, record)) return std::unexpected(err);
  return true;
}

// A local folder at a path the snapshot gives to another folder, while its
// own record stands at a place that is taken again on disk: names went
// round a cycle (a swap through a spare name, a rotation). The folder in
// the way steps aside under a spare name in the snapshot until its own
// event brings it to its new place; the change tree folds the two steps
// into one rename.
template <class E>
clienterror::Result<bool> BaseEventHandler<E>::parkForCycle(const runtime::Context& ctx, const EventPtr& evt,
                                                            const EntryPtr& atPath, changedtree::ChangeTree& tree) {
  if (evt->EventSource != EventSource::Local || !evt->IsDir() || !atPath->IsDir() || evt->FileID.empty() ||
      atPath->GetID() == evt->FileID || BaseHandlerOlder(*evt, atPath))
    return false;
  auto known = snapshot_->GetFilePathByID(ctx, evt->FileID);
  if (!known && !BaseHandlerNotFound(known.error())) return std::unexpected(known.error());
  // The number may still name the record of an item gone from its place
  // (the kernel gave its freed number to this folder): no more than unknown.
  const bool stale =
      known && *known != evt->Path && !IsCycleSpareName(runtime::BaseName(*known), evt->FileID) && !fs::Lstat(*known);
  if (!known || stale) {
    // A new folder where a recorded one stood that now stands beside it
    // under another name: that one moved on down a chain of names, its
    // report perhaps later in a scan. It steps aside as in a cycle, so that
    // its own report still finds its record to move (or the pass's end
    // takes it as gone). Replaced in place, its items' records would go
    // without a delete, and their cloud copies would come back down.
    if (atPath->GetID().empty() || HoldsFolderInode(evt->Path, atPath->GetID()) ||
        !FolderOfInodeBeside(evt->Path, atPath->GetID()))
      return false;
    logger_.Infof("NewFolderAtAPlaceItsFolderLeft", LogFsEventDetail(evt), log::String("RecordID", atPath->GetID()));
    if (auto err = StepAside(ctx, evt, atPath, tree)) return std::unexpected(err);
    return true;
  }
  if (*known == evt->Path) return false;
  // Evidence of a cycle: the arriving folder's recorded place is taken again
  // on disk, or its record already stepped aside under its own spare name
  // (a longer cycle reported after all its renames were made).
  const bool parkedItself = IsCycleSpareName(runtime::BaseName(*known), evt->FileID);
  if (!parkedItself && !fs::Stat(*known)) return false;
  if (auto err = StepAside(ctx, evt, atPath, tree)) return std::unexpected(err);
  return true;
}

// A local file at a path recorded for another file, while that file
// stands beside it under another name with its record's size and time:
// the recorded file was renamed (a swap of names, or a new file made at
// the name it left). Its record steps aside under its spare name, so that
// its own report at the new name finds it and reads as its rename; taken
// as an edit, each cloud id would stay with the name, not with its file.
// Where that report is not in the pass, the pass end makes it.
template <class E>
clienterror::Result<bool> BaseEventHandler<E>::fileMovedOnBeside(const runtime::Context& ctx, const EventPtr& evt,
                                                                 const EntryPtr& atPath,
                                                                 changedtree::ChangeTree& tree) {
  if (evt->EventSource != EventSource::Local || evt->IsDir() || atPath->IsDir() || evt->FileID.empty() ||
      atPath->GetID().empty() || atPath->GetID() == evt->FileID || BaseHandlerOlder(*evt, atPath))
    return false;
  const EntryState state = atPath->GetState();
  if (state != EntryState::Synced && state != EntryState::Uploading) return false;
  // A report read before the path changed again says nothing of it.
  if (!StillHoldsInode(evt->Path, evt->FileID)) return false;
  const std::string beside = RecordedFileBeside(evt->Path, *atPath);
  if (beside.empty()) return false;
  logger_.Infof("RecordedFileMovedOnBeside", LogFsEventDetail(evt), log::String("RecordID", atPath->GetID()),
                log::String("NowAt", beside));
  if (auto err = StepAside(ctx, evt, atPath, tree)) return std::unexpected(err);
  return true;
}

template <class E>
clienterror::Error BaseEventHandler<E>::StepAside(const runtime::Context& ctx, const EventPtr& evt,
                                                  const EntryPtr& atPath, changedtree::ChangeTree& tree) {
  const std::string spare = CycleSpareName(runtime::BaseName(evt->Path), atPath->GetID());
  if (auto err = snapshot_->RenameFileByPath(ctx, evt->Path, spare)) return err;
  const std::string sparePath = runtime::JoinPath(runtime::DirPath(evt->Path), spare);
  EventPtr aside;
  if (evt->EventSource == EventSource::Local) {
    aside = fsevent::NewLocalNotifyEvent(sparePath, "", EventAction::Rename, atPath->IsDir());
    aside->SyncFromFileID = atPath->GetSyncFromID();
  } else {
    aside = fsevent::NewCloudNotifyEvent(spare, atPath->GetID(), atPath->GetParentID(), EventAction::Rename,
                                         atPath->IsDir());
    aside->Path = sparePath;
    aside->CloudModifyTime = evt->CloudModifyTime;
  }
  aside->MoveFromPath = evt->Path;
  aside->ID = evt->ID;
  aside->FileID = atPath->GetID();
  logger_.Infof(atPath->IsDir() ? "FolderStepsAsideInACycle" : "FileStepsAsideInACycle", LogFsEventDetail(aside));
  tree.AddNodeByEvent(ctx, aside);
  return {};
}

template <class E>
HandleResult BaseEventHandler<E>::HandleModifyEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                    changedtree::ChangeTree& tree) {
  if (auto err = refuseWithoutFileID(evt)) return std::unexpected(err);
  auto toCreate = [&] {
    auto r = BaseHandlerReplace(evt, EventAction::Create);
    r->MoveFromPath.clear();
    return r;
  };
  auto got = snapshot_->GetFileByPath(ctx, evt->Path);
  if (!got && !BaseHandlerNotFound(got.error())) return std::unexpected(got.error());
  if (!got || *got == nullptr) {
    logger_.Debugf("ModifyEventToCreateEvent", LogFsEventDetail(evt));
    return toCreate();
  }
  EntryPtr entry = *got;
  if (isEvtAlreadyProcessed(*evt, entry)) {
    recordChangeTime(ctx, *evt, entry);
    return EventPtr{};
  }

  evt->ParentFileID = entry->GetParentID();
  if (entry->GetID() != evt->FileID) {
    SYLVANE_TRY(const bool aside, fileMovedOnBeside(ctx, evt, entry, tree));
    // Handled here as the create it now is: handed back, it would read as
    // the report it came from going round.
    if (aside) return HandleCreateEvent(ctx, toCreate(), tree);
    // A scan lists another cloud file at a recorded file's name. The
    // cloud's names are unique: the recorded file left the name (its own
    // listing moves it on, or the scan's end finds it gone), and steps aside
    // until then; the listed file is new here. Taken as an edit of the
    // recorded one, the listed file was renamed aside in the cloud.
    if (evt->EventSource == EventSource::Cloud && evt->EventType == fsevent::EventType::FullScanEvent &&
        !evt->IsDir() && !entry->IsDir() && !evt->FileID.empty()) {
      if (auto err = StepAside(ctx, evt, entry, tree)) return std::unexpected(err);
      return HandleCreateEvent(ctx, toCreate(), tree);
    }
    if (auto err = handleModifyEvtWhenIdNotMatch(ctx, evt, entry, tree)) return std::unexpected(err);
    return EventPtr{};
  }
  auto err = snapshot_->UpdateEntryByPath(ctx, evt->Path, buildEntryFunc_(*evt, entry));
  if (!err) {
    tree.AddNodeByEvent(ctx, evt);
    return EventPtr{};
  }
  if (BaseHandlerExists(err)) return EventPtr{};
  if (BaseHandlerNotFound(err)) return toCreate();
  return std::unexpected(err);
}

template <class E>
clienterror::Error BaseEventHandler<E>::handleModifyEvtWhenIdNotMatch(const runtime::Context& ctx, const EventPtr& evt,
                                                                      const EntryPtr& old,
                                                                      changedtree::ChangeTree& tree) {
  if (evt->EventSource == EventSource::Cloud) {
    logger_.Infof("CloudFileIDNotMatch", LogFsEventDetail(evt), log::String("OldFileID", old->GetID()));
    tree.AddNodeByEvent(ctx, evt);
    return {};
  }
  logger_.Infof("LocalFileIDNotMatch", LogFsEventDetail(evt), log::String("OldFileID", old->GetID()));
  // The path holds its recorded item, not the reported one: the report is
  // about an item that stood there before (a start's scan handled after the
  // engine's own download replaced the file), and its number may be
  // another file's by now. Taken over, the record would follow that file
  // and its report would read as a move, deleting this path in the cloud.
  if (old->IsDir() ? HoldsFolderInode(evt->Path, old->GetID()) : StillHoldsInode(evt->Path, old->GetID())) {
    logger_.Infof("ReportOfAnItemGoneFromItsPath", LogFsEventDetail(evt), log::String("RecordID", old->GetID()));
    return {};
  }
  // Nor the reported one, whose record stands elsewhere: the reported file
  // left again (a download set it aside and landed its own file, whose
  // record was not written), and its report at its new place moves that
  // record. Taken over here, the record would go with its cloud file, and
  // the bytes now at the path would bind the file to the cloud's.
  if (auto st = fs::Lstat(evt->Path); st && !evt->FileID.empty() && std::to_string(st->Inode) != evt->FileID) {
    if (auto elsewhere = snapshot_->GetFilePathByID(ctx, evt->FileID); elsewhere && *elsewhere != evt->Path) {
      logger_.Infof("ReportOfAnItemGoneFromItsPath", LogFsEventDetail(evt), log::String("RecordID", old->GetID()),
                    log::String("RecordPath", *elsewhere));
      return {};
    }
  }
  // The path became another hard link of a file recorded at a path that
  // still holds it: taking the record over would delete that path's file.
  // Both records stay as they are.
  if (!evt->IsDir()) {
    auto elsewhere = snapshot_->GetFilePathByID(ctx, evt->FileID);
    if (elsewhere && *elsewhere != evt->Path && StillHoldsInode(*elsewhere, evt->FileID)) {
      logger_.Infof("AnotherLinkOfRecordedFile", LogFsEventDetail(evt), log::String("RecordPath", *elsewhere));
      return {};
    }
  }
  if (auto removed = snapshot_->DeleteFileByPath(ctx, evt->Path); !removed) return removed.error();

  const std::string parent = runtime::DirPath(evt->Path);
  auto err = snapshot_->AddFileParentPath(ctx, parent, buildEntryFunc_(*evt, old));
  if (!err) {
    tree.AddNodeByEvent(ctx, evt);
    return {};
  }
  if (!BaseHandlerExists(err)) return err;

  // The new inode is already recorded at another path: that record goes,
  // unless that path still holds an item of its kind on another number. It
  // was written anew as well, and the kernel gave its freed number to this
  // file: its record takes the number at its path and stays. Deleted, its
  // file would go up anew under a new cloud id.
  SYLVANE_TRY(const std::string otherPath, snapshot_->GetFilePathByID(ctx, evt->FileID));
  if (auto holder = snapshot_->GetFileByPath(ctx, otherPath); holder && *holder != nullptr) {
    SYLVANE_TRY(const bool rekeyed, rekeyRecordTakenAgain(ctx, otherPath, *holder));
    if (rekeyed) {
      if (auto again = snapshot_->AddFileParentPath(ctx, parent, buildEntryFunc_(*evt, old))) return again;
      tree.AddNodeByEvent(ctx, evt);
      return {};
    }
    // A folder whose number a file took went with what it held (its own
    // removal report, still to come, finds no record): each item gets its
    // delete here. The folder's delete alone would find the cloud folder
    // still holding them, keep it and make it again here empty.
    if ((*holder)->IsDir()) {
      auto del = fsevent::NewLocalNotifyEvent(otherPath, "", EventAction::Delete, true);
      del->ID = evt->ID;
      del->SyncFromFileID = (*holder)->GetSyncFromID();
      del->RevisionID = (*holder)->GetRevisionID();
      if (auto gone = HandleDeleteEvent(ctx, del, tree); !gone) return gone.error();
      auto still = snapshot_->GetFileByPath(ctx, otherPath);
      if (!still && !BaseHandlerNotFound(still.error())) return still.error();
      if (!still || *still == nullptr) {
        if (auto again = snapshot_->AddFileParentPath(ctx, parent, buildEntryFunc_(*evt, old))) return again;
        tree.AddNodeByEvent(ctx, evt);
        return {};
      }
    }
  }
  auto removed = snapshot_->DeleteFileByPath(ctx, otherPath);
  if (!removed) return clienterror::AddDetail(removed.error(), "OriginFilePath", otherPath);
  // A synced file renamed over the path (its size and time came along):
  // the record at the path is that file's now, linked to its cloud file.
  // Kept on the replaced file's link, a cloud rename of the replaced file
  // would carry these bytes along. A file never synced (an editor's working
  // copy saved over it), or one that only took a freed number, is an edit.
  EntryPtr linkFrom = old;
  if (const EntryPtr& gone = *removed; gone != nullptr) {
    if (!gone->IsDir() && !gone->GetSyncFromID().empty() && gone->GetSize() == evt->Size &&
        gone->GetModifyTime().UnixNano() == evt->LocalModifyTime.UnixNano())
      linkFrom = gone;
    auto del = fsevent::NewLocalNotifyEvent(otherPath, "", EventAction::Delete, gone->IsDir());
    del->ID = evt->ID;
    del->FileID = gone->GetID();
    del->SyncFromFileID = gone->GetSyncFromID();
    del->RevisionID = gone->GetRevisionID();
    del->Size = gone->GetSize();
    del->Hash = gone->GetHash();
    del->LocalModifyTime = gone->GetModifyTime();
    tree.AddNodeByEvent(ctx, del);
  }
  if (auto again = snapshot_->AddFileParentPath(ctx, parent, buildEntryFunc_(*evt, linkFrom))) return again;
  tree.AddNodeByEvent(ctx, evt);
  return {};
}

template <class E>
clienterror::Error BaseEventHandler<E>::markMovedEntry(const runtime::Context& ctx, const EventPtr& evt) {
  SYLVANE_TRY(EntryPtr moved, snapshot_->GetFileByPath(ctx, evt->Path));
  if (moved == nullptr) return clienterror::New(snapshot::ErrorEntryNotFound, "", "Path", evt->Path);
  if (evt->EventSource == EventSource::Local) {
    moved->SetModifyTime(evt->LocalModifyTime);
    moved->SetState(EntryState::Uploading);
  } else {
    moved->SetModifyTime(evt->CloudModifyTime);
    moved->SetState(EntryState::Downloading);
  }
  return snapshot_->UpdateEntryByPath(ctx, evt->Path, std::move(moved));
}

// The name was taken after the report was read: a download landed there
// after setting the moved file aside (or the file moved on), and the record
// at the name is the landed file's. Written over with the moved file's, it
// would lose the landed file, and the move would never go up. Parked, the
// move waits for the report from where the file went, or the pass's end.
template <class E>
clienterror::Result<bool> BaseEventHandler<E>::parkMoveBesideTakenName(const runtime::Context& ctx, const EventPtr& evt,
                                                                       const std::string& srcPath,
                                                                       changedtree::ChangeTree& tree) {
  if (evt->EventSource != EventSource::Local || evt->IsDir() || evt->FileID.empty()) return false;
  auto got = snapshot_->GetFileByPath(ctx, evt->Path);
  if (!got || *got == nullptr) return false;
  const EntryPtr& held = *got;
  if (held->IsDir() || held->GetID().empty() || held->GetID() == evt->FileID) return false;
  if (!StillHoldsInode(evt->Path, held->GetID()) || StillHoldsInode(evt->Path, evt->FileID)) return false;
  const std::string spare = CycleSpareName(evt->Name, evt->FileID);
  const std::string dir = runtime::DirPath(evt->Path);
  std::string at = srcPath;
  if (runtime::BaseName(at) != spare) {
    if (auto err = snapshot_->RenameFileByPath(ctx, at, spare)) return std::unexpected(err);
    at = runtime::JoinPath(runtime::DirPath(at), spare);
  }
  if (runtime::DirPath(at) != dir) {
    if (auto err = snapshot_->MoveFileByPath(ctx, at, dir)) return std::unexpected(err);
    at = runtime::JoinPath(dir, spare);
  }
  auto parked = evt->Clone();
  parked->Path = at;
  parked->Name = spare;
  if (auto err = markMovedEntry(ctx, parked)) return std::unexpected(err);
  logger_.Infof("MoveParkedBesideTakenName", LogFsEventDetail(parked), log::String("HeldBy", held->GetID()));
  tree.AddNodeByEvent(ctx, parked);
  return true;
}

template <class E>
HandleResult BaseEventHandler<E>::HandleRenameEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                    changedtree::ChangeTree& tree) {
  if (auto err = refuseWithoutFileID(evt)) return std::unexpected(err);
  auto target = snapshot_->GetFileByPath(ctx, evt->Path);
  if (!target && !BaseHandlerNotFound(target.error())) return std::unexpected(target.error());
  if (isEvtAlreadyProcessed(*evt, target ? *target : nullptr)) return EventPtr{};

  auto src = snapshot_->GetFileByPath(ctx, evt->MoveFromPath);
  if (!src && !BaseHandlerNotFound(src.error())) return std::unexpected(src.error());
  if (!src || *src == nullptr) {
    ctx.GetClock().SleepFor(kRenameToCreateWait);
    auto r = BaseHandlerReplace(evt, EventAction::Create);
    r->MoveFromPath.clear();
    logger_.Debugf("RenameChangeToCreate", LogFsEventDetail(r));
    return r;
  }
  const EntryPtr& source = *src;
  const std::string srcName = runtime::BaseName(evt->MoveFromPath);
  if (srcName.size() > kDownloadTmpSuffix.size() && srcName.ends_with(kDownloadTmpSuffix) &&
      source->GetID() == evt->FileID && source->GetState() == EntryState::Downloading) {
    logger_.Infof("DownloadTmpFileSkip", LogFsEventDetail(evt));
    return EventPtr{};
  }

  logger_.Debugf("RenameFileByPathBegin", LogFsEventDetail(evt));
  auto err = snapshot_->RenameFileByPath(ctx, evt->MoveFromPath, evt->Name);
  if (err && BaseHandlerExists(err)) {
    SYLVANE_TRY(const bool parked, parkMoveBesideTakenName(ctx, evt, evt->MoveFromPath, tree));
    if (parked) return EventPtr{};
    // The snapshot is keyed by id as well: the source record goes before the
    // target is written from the event, which may carry the source's id.
    if (auto removed = snapshot_->DeleteFileByPath(ctx, evt->MoveFromPath);
        !removed && !BaseHandlerNotFound(removed.error()))
      return std::unexpected(removed.error());
    if (auto werr = snapshot_->UpdateEntryByPath(ctx, evt->Path, buildEntryFunc_(*evt, nullptr)))
      return std::unexpected(werr);
    logger_.Debugf("UpdateEntryByPath", LogFsEventDetail(evt));
    return EventPtr{};
  }
  if (err) return std::unexpected(err);
  if (auto merr = markMovedEntry(ctx, evt)) return std::unexpected(merr);
  tree.AddNodeByEvent(ctx, evt);
  return EventPtr{};
}

template <class E>
HandleResult BaseEventHandler<E>::HandleMoveEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                  changedtree::ChangeTree& tree) {
  if (auto err = refuseWithoutFileID(evt)) return std::unexpected(err);
  auto target = snapshot_->GetFileByPath(ctx, evt->Path);
  if (!target && !BaseHandlerNotFound(target.error())) {
    logger_.Warnf("HandleMoveEvent", LogFsEventDetail(evt), log::Error(target.error()));
    return std::unexpected(target.error());
  }
  if (isEvtAlreadyProcessed(*evt, target ? *target : nullptr)) return EventPtr{};

  auto src = snapshot_->GetFileByPath(ctx, evt->MoveFromPath);
  if (!src && !BaseHandlerNotFound(src.error())) {
    logger_.Errorf("HandleMoveEvent", LogFsEventDetail(evt), log::Error(src.error()));
    return std::unexpected(src.error());
  }
  if (!src || *src == nullptr) {
    auto r = BaseHandlerReplace(evt, EventAction::Create);
    r->MoveFromPath.clear();
    logger_.Debugf("MoveChangeToCreate", LogFsEventDetail(r));
    return r;
  }

  std::string srcPath = evt->MoveFromPath;
  // Renamed in its old folder, then moved. A sibling there may hold the new
  // name (a/e moved to a/f/c beside a/c): then it passes through its spare
  // name and takes the new one in its new folder.
  std::string name = evt->Name;
  if (runtime::BaseName(srcPath) != name && runtime::DirPath(srcPath) != runtime::DirPath(evt->Path)) {
    auto sibling = snapshot_->GetFileByPath(ctx, runtime::JoinPath(runtime::DirPath(srcPath), name));
    if (!sibling && !BaseHandlerNotFound(sibling.error())) return std::unexpected(sibling.error());
    if (sibling && *sibling != nullptr) name = CycleSpareName(name, (*src)->GetID());
  }
  if (runtime::BaseName(srcPath) != name) {
    if (auto err = snapshot_->RenameFileByPath(ctx, srcPath, name)) return std::unexpected(err);
    srcPath = runtime::JoinPath(runtime::DirPath(srcPath), name);
  }
  auto err = snapshot_->MoveFileByPath(ctx, srcPath, runtime::DirPath(evt->Path));
  if (!err && name != evt->Name) {
    srcPath = runtime::JoinPath(runtime::DirPath(evt->Path), name);
    err = snapshot_->RenameFileByPath(ctx, srcPath, evt->Name);
  }
  if (err && BaseHandlerExists(err) && evt->EventSource == EventSource::Local) {
    SYLVANE_TRY(const bool parked, parkMoveBesideTakenName(ctx, evt, srcPath, tree));
    if (parked) return EventPtr{};
    // As for a rename onto a taken name: one record per id, so the source
    // record goes when the target takes the event's id.
    if (auto removed = snapshot_->DeleteFileByPath(ctx, srcPath); !removed && !BaseHandlerNotFound(removed.error()))
      return std::unexpected(removed.error());
    if (auto werr = snapshot_->UpdateEntryByPath(ctx, evt->Path, buildEntryFunc_(*evt, nullptr)))
      return std::unexpected(werr);
    return EventPtr{};
  }
  if (err) return std::unexpected(err);
  if (auto merr = markMovedEntry(ctx, evt)) return std::unexpected(merr);
  tree.AddNodeByEvent(ctx, evt);
  return EventPtr{};
}

template <class E>
HandleResult BaseEventHandler<E>::HandleDeleteEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                    changedtree::ChangeTree& tree) {
  // The cloud names what it deleted by id; the path is where the cloud held
  // it last. Here the file may still stand at another name (a rename of it
  // that could not come down yet), and another file may stand at that path:
  // the delete is the id's, wherever its record is, and never the other
  // file's.
  if (evt->EventSource == EventSource::Cloud && !evt->FileID.empty()) {
    auto at = snapshot_->GetFilePathByID(ctx, evt->FileID);
    if (at && *at != evt->Path) {
      logger_.Infof("CloudDeleteAtItsRecord", LogFsEventDetail(evt), log::String("RecordPath", *at));
      evt->Path = *at;
      evt->Name = runtime::BaseName(*at);
    } else if (!at && BaseHandlerNotFound(at.error())) {
      if (auto there = snapshot_->GetFileByPath(ctx, evt->Path);
          there && *there != nullptr && !(*there)->GetID().empty() && (*there)->GetID() != evt->FileID) {
        logger_.Infof("CloudDeleteOfAnotherFilesPath", LogFsEventDetail(evt),
                      log::String("SnapshotID", (*there)->GetID()));
        return EventPtr{};
      }
    }
  }
  auto got = snapshot_->GetFileByPath(ctx, evt->Path);
  if (!got && !BaseHandlerNotFound(got.error())) {
    logger_.Warnf("GetFileFailed", LogFsEventDetail(evt), log::Error(got.error()));
    return std::unexpected(got.error());
  }
  if (!got || *got == nullptr) return EventPtr{};
  const EntryPtr& entry = *got;
  if (!shouldDoDelete(*evt, entry)) {
    logger_.Warnf("shouldDoDelete Skip", LogFsEventDetail(evt));
    return EventPtr{};
  }
  // The first half of a rename reported after the name was filled again by
  // the very item recorded there (the engine's own steps round a cycle of
  // names, or a rename and its undo): nothing left that name. A removal the
  // watcher saw is a delete, whatever took the number since.
  if (evt->EventSource == EventSource::Local && !evt->Removal &&
      (entry->IsDir() ? HoldsFolderInode(evt->Path, entry->GetID()) : StillHoldsInode(evt->Path, entry->GetID()))) {
    logger_.Infof("DeleteOfANameHeldAgain", LogFsEventDetail(evt), log::String("FileID", entry->GetID()));
    return EventPtr{};
  }

  evt->FileID = entry->GetID();
  evt->ParentFileID = entry->GetParentID();
  evt->Size = entry->GetSize();
  if (entry->IsDir()) {
    evt->Type = fsevent::EventFileType::Dir;
    std::vector<EventPtr> collected;
    const bool local = evt->EventSource == EventSource::Local;
    // Runs under the snapshot's lock: builds events only.
    (void)snapshot_->WalkPath(ctx, evt->Path, [&](const std::string& path, const EntryPtr& e) {
      if (e == nullptr) return false;
      if (BaseHandlerOlder(*evt, e)) return true;
      EventPtr del;
      if (local) {
        del = fsevent::NewLocalNotifyEvent(path, "", EventAction::Delete, e->IsDir());
      } else {
        del = std::make_shared<fsevent::Event>();
        del->Name = e->GetName();
        del->Action = EventAction::Delete;
        del->EventSource = EventSource::Cloud;
        del->EventType = fsevent::EventType::NotifyEvent;
        del->Type = e->IsDir() ? fsevent::EventFileType::Dir : fsevent::EventFileType::File;
        // Deleted with the folder, at its time.
        del->CloudModifyTime = evt->CloudModifyTime;
      }
      del->ID = evt->ID;
      del->Path = path;
      del->FileID = e->GetID();
      del->ParentFileID = e->GetParentID();
      del->RevisionID = e->GetRevisionID();
      del->SyncFromFileID = e->GetSyncFromID();
      del->Size = e->GetSize();
      collected.push_back(std::move(del));
      return false;
    });
    for (auto it = collected.rbegin(); it != collected.rend(); ++it) tree.AddNodeByEvent(ctx, *it);
  } else {
    evt->Type = fsevent::EventFileType::File;
  }

  auto removed = snapshot_->DeleteFileByPath(ctx, evt->Path);
  if (!removed) {
    if (BaseHandlerNotFound(removed.error())) return EventPtr{};
    return std::unexpected(removed.error());
  }
  // A cloud file of another id reported at the path earlier in the pass
  // took the place of the one deleted: its record goes in now that the
  // place is free, so that its create comes down.
  if (evt->EventSource == EventSource::Cloud && !entry->IsDir()) {
    if (auto took = tree.EventAt(ctx, evt->Path); took && took->EventSource == EventSource::Cloud &&
                                                  took->Action == EventAction::Modify && !took->IsDir() &&
                                                  !took->FileID.empty() && took->FileID != evt->FileID) {
      logger_.Infof("DeletedFileReplacedBy", LogFsEventDetail(evt), log::String("FileID", took->FileID));
      if (auto err = snapshot_->AddFileParentPath(ctx, runtime::DirPath(evt->Path), buildEntryFunc_(*took, nullptr));
          err && !BaseHandlerExists(err))
        logger_.Warnf("RecordReplacingFileFailed", LogFsEventDetail(evt), log::Error(err));
    }
  }
  logger_.Infof("DeleteFileInTree", LogFsEventDetail(evt));
  tree.AddNodeByEvent(ctx, evt);
  return EventPtr{};
}

template <class E>
void BaseEventHandler<E>::recordChangeTime(const runtime::Context& ctx, const fsevent::Event& evt,
                                           const EntryPtr& entry) {
  if constexpr (std::is_same_v<E, entity::LocalSnapshotEntry>) {
    if (evt.EventSource != EventSource::Local || evt.IsDir() || entry->IsDir() || evt.ChangeNanos == 0) return;
    if (entry->ChangeNanos == evt.ChangeNanos || entry->State != EntryState::Synced) return;
    // Judged by an older report, or by size and time that are not the
    // record's: the change time seen says nothing about the record's bytes.
    if (BaseHandlerOlder(evt, entry) || entry->ID != evt.FileID || entry->Size != evt.Size ||
        entry->LocalModify != BaseHandlerNanos(evt.LocalModifyTime))
      return;
    auto updated = entry->Clone();
    updated->ChangeNanos = evt.ChangeNanos;
    const auto seq = entry->SeqID;
    const auto size = entry->Size;
    const auto time = entry->LocalModify;
    auto err =
        snapshot_->UpdateEntryByPath(ctx, evt.Path, updated, {[seq, size, time](const EntryPtr& cur) {
                                       return cur->SeqID.Equal(seq) && cur->Size == size && cur->LocalModify == time;
                                     }});
    if (err) logger_.Debugf("RecordChangeTime", LogFsEventDetail(&evt), log::NamedError("error", err));
  } else {
    (void)ctx;
    (void)evt;
    (void)entry;
  }
}

template class BaseEventHandler<entity::LocalSnapshotEntry>;
template class BaseEventHandler<entity::RemoteSnapshotEntry>;

}  // namespace sylvane::eventhandler
