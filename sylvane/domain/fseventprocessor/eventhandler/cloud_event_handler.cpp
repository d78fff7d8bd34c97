#include "sylvane/domain/fseventprocessor/eventhandler/cloud_event_handler.h"

#include <string>
#include <vector>

#include "sylvane/common/runtime/path.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/domain/logprovider/logprovider.h"

namespace sylvane::eventhandler {

using entity::EntryState;
using entity::RemoteSnapshotEntry;
using fsevent::EventAction;
using logprovider::LogFsEventDetail;

namespace {

bool CloudHandlerNotFound(const clienterror::Error& err) { return err.Is(snapshot::ErrorEntryNotFound); }

EventPtr CloudHandlerReplace(const EventPtr& evt, EventAction action) {
  auto r = evt->Clone();
  r->Action = action;
  return r;
}

}  // namespace

std::shared_ptr<RemoteSnapshotEntry> GetRemoteEntry(const fsevent::Event& evt,
                                                    const std::shared_ptr<RemoteSnapshotEntry>& /*old*/) {
  auto e = std::make_shared<RemoteSnapshotEntry>();
  e->ID = evt.FileID;
  e->ParentID = evt.ParentFileID;
  e->Name = evt.Name;
  e->DisplayName = evt.Name;
  e->DriveID = evt.DriveID;
  e->RevisionID = evt.RevisionID;
  e->Size = evt.Size;
  e->Type = evt.IsDir() ? entity::EntryType::Dir : entity::EntryType::File;
  e->Hash = evt.Hash;
  e->RemoteModify = entity::TimeToUnixNano(evt.CloudModifyTime);
  e->LocalModify = entity::TimeToUnixNano(evt.LocalModifyTime);
  e->State = EntryState::Downloading;
  e->SeqID = evt.ID;
  return e;
}

CloudEventHandler::CloudEventHandler(RemoteSnapshotPtr snapshot, log::Logger logger)
    : base_(std::move(snapshot), std::move(logger), &GetRemoteEntry) {}

std::shared_ptr<CloudEventHandler> NewCloudEventHandler(RemoteSnapshotPtr snapshot, log::Logger logger) {
  return std::make_shared<CloudEventHandler>(std::move(snapshot), std::move(logger));
}

// A cloud name is joined onto local paths; one that could leave its folder
// is refused here, where cloud records meet paths.
static bool CloudHandlerRefuseName(const log::Logger& logger, const EventPtr& evt) {
  if (runtime::IsSafeName(evt->Name)) return false;
  logger.Warnf("UnsafeCloudName", LogFsEventDetail(evt));
  return true;
}

bool CloudEventHandler::isEvtAlreadyProcessed(const runtime::Context& ctx, const fsevent::Event& evt) const {
  auto got = base_.Snapshot()->GetFileByID(ctx, evt.FileID);
  if (!got || *got == nullptr) return false;
  const auto& entry = *got;
  // The feed's report of a move or rename dated before a record still to
  // come down names a place the record has left since: the record took a
  // later cloud event's place and time (a folder set aside under its
  // conflict name while its move here is in flight, say), and moving it
  // back would undo that. A retried move keeps its own old time: it goes on.
  if ((evt.Action == EventAction::Move || evt.Action == EventAction::Rename) &&
      evt.EventType == fsevent::EventType::NotifyEvent && entry->State == EntryState::Downloading &&
      entity::TimeToUnixNano(evt.CloudModifyTime) < entry->RemoteModify) {
    base_.Logger().Infof("RelocationOlderThanTheRecord", LogFsEventDetail(&evt),
                         log::String("EntryModTime", runtime::FormatDbTime(entry->GetModifyTime())),
                         log::String("EntryName", entry->Name));
    return true;
  }
  if (entry->State != EntryState::Synced) return false;
  // A move or rename that left the item's time as it was (the service need
  // not touch it) still names another place than the record's. Other
  // reports naming an old place at an old time are stale.
  // The engine's own step aside under a spare name (".~…") on its way
  // round a cycle of names is followed at once by the item's move on; the
  // service need not date either, and the step's report, late at the
  // record's own time, would take the item back.
  const auto at = entity::TimeToUnixNano(evt.CloudModifyTime);
  const bool toSpareName = evt.Name.find(".~") != std::string::npos;
  const bool relocates = (evt.Action == EventAction::Move || evt.Action == EventAction::Rename) &&
                         (at > entry->RemoteModify || (at == entry->RemoteModify && !toSpareName));
  // A rename made in a folder the record has left, at the record's own
  // time: the engine's move, answered after the rename (a move need not
  // date the item), took the item on under the name it gave. Applied in the
  // record's folder, the old name would land where nothing was renamed.
  if (evt.Action == EventAction::Rename && at == entry->RemoteModify && !evt.ParentFileID.empty() &&
      !entry->ParentID.empty() && evt.ParentFileID != entry->ParentID) {
    base_.Logger().Infof("RenameInAFolderLeftSince", LogFsEventDetail(&evt),
                         log::String("EntryParentID", entry->ParentID), log::String("EntryName", entry->Name));
    return true;
  }
  if (relocates && !evt.Name.empty() && evt.Name != entry->Name) return false;
  if (relocates && !evt.ParentFileID.empty() && !entry->ParentID.empty() && evt.ParentFileID != entry->ParentID)
    return false;
  if (entity::TimeToUnixNano(evt.CloudModifyTime) > entry->RemoteModify) return false;
  if (ScanShowsUnseenContent(evt, *entry)) return false;
  base_.Logger().Infof("EvtAlreadyProcessed", LogFsEventDetail(&evt),
                       log::String("EntryModTime", runtime::FormatDbTime(entry->GetModifyTime())),
                       log::String("EntryName", entry->Name));
  return true;
}

bool CloudEventHandler::nameTakenSince(const runtime::Context& ctx, const fsevent::Event& evt) const {
  // A scan or a retry shows the state now, not one the feed has passed.
  if (evt.EventType != fsevent::EventType::NotifyEvent) return false;
  if (evt.IsDir()) return false;
  auto held = base_.Snapshot()->GetFileByPath(ctx, evt.Path);
  if (!held || *held == nullptr || (*held)->IsDir() || (*held)->ID == evt.FileID) return false;
  return (*held)->RemoteModify >= entity::TimeToUnixNano(evt.CloudModifyTime);
}

bool CloudEventHandler::retryOfAnItemTheCloudDeleted(const runtime::Context& ctx, const fsevent::Event& evt) const {
  if (evt.EventType != fsevent::EventType::RetryEvent || evt.FileID.empty()) return false;
  if (!deletedInCloud_.Covers(evt.FileID, entity::TimeToUnixNano(evt.CloudModifyTime))) return false;
  // A record of the id again means a later report brought the item back.
  auto known = base_.Snapshot()->GetFileByID(ctx, evt.FileID);
  return known ? *known == nullptr : known.error().Is(snapshot::ErrorEntryNotFound);
}

std::optional<HandleResult> CloudEventHandler::editAtTheRecordedTime(const runtime::Context& ctx, const EventPtr& evt,
                                                                     changedtree::ChangeTree& tree) {
  const auto& snap = base_.Snapshot();
  auto got = snap->GetFileByID(ctx, evt->FileID);
  if (!got || *got == nullptr) return std::nullopt;
  const auto& entry = *got;
  if (entry->State != EntryState::Synced || !EditAtTheRecordedTime(*evt, *entry)) return std::nullopt;
  auto at = snap->GetFilePathByID(ctx, evt->FileID);
  if (!at)
    return CloudHandlerNotFound(at.error()) ? std::nullopt : std::optional<HandleResult>(std::unexpected(at.error()));
  auto r = CloudHandlerReplace(evt, EventAction::Modify);
  r->Path = *at;
  r->MoveFromPath.clear();
  r->Name = entry->Name;
  r->ParentFileID = entry->ParentID;
  base_.Logger().Infof("EditAtTheRecordedTime", LogFsEventDetail(r), log::String("ReportParentID", evt->ParentFileID),
                       log::String("EntryRevisionID", entry->RevisionID));
  return base_.HandleModifyEvent(ctx, r, tree);
}

void CloudEventHandler::PreHandlerEvent(const runtime::Context& ctx, const EventPtr& evt) {
  base_.PreHandlerEvent(ctx, evt);
}

std::optional<HandleResult> CloudEventHandler::moveFromTheRecordedPlace(const runtime::Context& ctx,
                                                                        const EventPtr& evt) {
  auto at = base_.Snapshot()->GetFilePathByID(ctx, evt->FileID);
  if (!at && !CloudHandlerNotFound(at.error())) return std::unexpected(at.error());
  if (!at || *at == evt->Path) return std::nullopt;
  // A scan's listing of the item where its record stood when the scan read
  // the folder's records, handled after the engine moved the record on (its
  // own move, applied while the scan ran): moving it back would undo that.
  if (evt->ListedWhereRecorded) {
    base_.Logger().Infof("ListingOlderThanTheRecordsPlace", LogFsEventDetail(evt), log::String("RecordPath", *at));
    return EventPtr{};
  }
  // The change feed's report of the item's creation, read after the record
  // took a later place (a scan after a pause listed the item where the cloud
  // moved it, and the record took that place and the move's time while the
  // local move is still in flight): the record knows a later state.
  if (evt->EventType == fsevent::EventType::NotifyEvent) {
    auto entry = base_.Snapshot()->GetFileByID(ctx, evt->FileID);
    if (!entry && !CloudHandlerNotFound(entry.error())) return std::unexpected(entry.error());
    // The cloud may keep an item's time through a move: one of this
    // engine's own moves put the record at its place after the creation
    // was reported, so a report of that same time is the older news.
    const auto when = entity::TimeToUnixNano(evt->CloudModifyTime);
    if (entry && *entry != nullptr &&
        (when < (*entry)->RemoteModify ||
         (when == (*entry)->RemoteModify && (*entry)->Source == entity::EntrySource::FromOperation))) {
      base_.Logger().Infof("CreateOlderThanTheRecordsPlace", LogFsEventDetail(evt), log::String("RecordPath", *at),
                           log::String("EntryModTime", runtime::FormatDbTime((*entry)->GetModifyTime())));
      return EventPtr{};
    }
  }
  auto r = CloudHandlerReplace(evt, EventAction::Move);
  r->Path.clear();
  base_.Logger().Infof("ChangeToMove", LogFsEventDetail(r), log::String("RecordPath", *at));
  return r;
}

HandleResult CloudEventHandler::HandleCreateEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                  changedtree::ChangeTree& tree) {
  const auto& logger = base_.Logger();
  const auto& snap = base_.Snapshot();
  if (CloudHandlerRefuseName(logger, evt)) return EventPtr{};
  if (deleted_ && !evt->FileID.empty() && deleted_->Covers(evt->FileID, entity::TimeToUnixNano(evt->CloudModifyTime))) {
    if (auto known = snap->GetFileByID(ctx, evt->FileID); !known || *known == nullptr) {
      logger.Infof("ReportOfAnItemDeletedHere", LogFsEventDetail(evt));
      return EventPtr{};
    }
  }
  // Retried modifies and moves of an unrecorded id arrive here as creates.
  if (retryOfAnItemTheCloudDeleted(ctx, *evt)) {
    logger.Infof("RetryOfAnItemTheCloudDeleted", LogFsEventDetail(evt));
    return EventPtr{};
  }
  if (evt->Path.empty()) {
    auto parent = snap->GetFilePathByID(ctx, evt->ParentFileID);
    if (!parent) {
      if (CloudHandlerNotFound(parent.error())) return EventPtr{};
      logger.Errorf("handleCreateEventFailed", LogFsEventDetail(evt), log::Error(parent.error()));
      return std::unexpected(parent.error());
    }
    evt->Path = runtime::JoinPath(*parent, evt->Name);
  } else if (!evt->ParentFileID.empty()) {
    // A scan names the place where it listed the folder; the engine may
    // have moved the folder's record on since (its own move, gone up while
    // the scan ran). The new item belongs in the folder, wherever its
    // record is: at the old place it would make the folder there again.
    auto parent = snap->GetFilePathByID(ctx, evt->ParentFileID);
    if (!parent && !CloudHandlerNotFound(parent.error())) return std::unexpected(parent.error());
    if (parent && *parent != runtime::DirPath(evt->Path)) {
      logger.Infof("CreateFollowsItsFolder", LogFsEventDetail(evt), log::String("FolderPath", *parent));
      evt->Path = runtime::JoinPath(*parent, evt->Name);
    }
  }
  if (evt->IsDir() && !evt->FileID.empty()) {
    if (auto known = snap->GetFileByID(ctx, evt->FileID); known && *known != nullptr) {
      // A folder the records hold at another place was moved or renamed
      // while no report of that reached the engine: it moves, whole.
      if (auto moved = moveFromTheRecordedPlace(ctx, evt)) return *moved;
      // A folder already known by id: only its cloud time moves on.
      auto entry = *known;
      entry->RemoteModify = entity::TimeToUnixNano(evt->CloudModifyTime);
      const std::string id = entry->ID;
      auto err = snap->UpdateEntryByPath(ctx, evt->Path, entry, {[id](const std::shared_ptr<RemoteSnapshotEntry>& cur) {
                                           return cur != nullptr && cur->ID == id;
                                         }});
      if (err) logger.Errorf("handleCreateEventFailed", LogFsEventDetail(evt), log::Error(err));
      return EventPtr{};
    }
  }
  if (!evt->IsDir() && !evt->FileID.empty()) {
    // A file the records hold at another place: the cloud moved or renamed
    // it while no report of that reached the engine (a restart's scan lists
    // it where it is now). Taken as new, its old local copy would stay.
    if (auto moved = moveFromTheRecordedPlace(ctx, evt)) return *moved;
  }
  return base_.HandleCreateEvent(ctx, evt, tree);
}

HandleResult CloudEventHandler::HandleDeleteEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                  changedtree::ChangeTree& tree) {
  auto path = base_.Snapshot()->GetFilePathByID(ctx, evt->FileID);
  if (!path) {
    if (CloudHandlerNotFound(path.error())) return EventPtr{};
    base_.Logger().Errorf("handleDeleteEventEventFailed", LogFsEventDetail(evt), log::Error(path.error()));
    return std::unexpected(path.error());
  }
  // A scan reports an item gone from the place the snapshot had it. When the
  // same pass has already seen that id elsewhere (renamed or moved while no
  // watcher ran), only its old place is empty: the item lives on.
  if (evt->EventType == fsevent::EventType::FullScanEvent && !evt->Name.empty()) {
    // Seen by the scan itself: its record may still stand at the old place
    // (put back while the move there waits for a change here).
    if (evt->ListedElsewhere) {
      base_.Logger().Infof("ScanDeleteOfAnItemListedElsewhere", LogFsEventDetail(evt));
      return EventPtr{};
    }
    auto entry = base_.Snapshot()->GetFileByID(ctx, evt->FileID);
    // One that stepped aside under its spare name for an item the scan
    // listed at its place, and that the scan lists nowhere, is gone.
    const auto relocated = [&](const RemoteSnapshotEntry& e) {
      if (e.ParentID != evt->ParentFileID) return true;
      return e.Name != evt->Name && e.Name != CycleSpareName(evt->Name, e.ID);
    };
    if (entry && *entry != nullptr && relocated(**entry)) {
      base_.Logger().Infof("ScanDeleteOfRelocatedItem", LogFsEventDetail(evt), log::String("EntryName", (*entry)->Name),
                           log::String("EntryParentID", (*entry)->ParentID));
      return EventPtr{};
    }
  }
  evt->Path = *path;
  evt->Name = runtime::BaseName(*path);
  // The ids whose records go with this one (a folder's take its items'):
  // the report may not say the item is a folder, the record does.
  std::vector<std::string> ids{evt->FileID};
  (void)base_.Snapshot()->WalkPath(ctx, *path, [&](const std::string&, const std::shared_ptr<RemoteSnapshotEntry>& e) {
    if (e != nullptr && !e->ID.empty() && e->ID != evt->FileID) ids.push_back(e->ID);
    return false;
  });
  auto res = base_.HandleDeleteEvent(ctx, evt, tree);
  if (!res) return res;
  const auto at = entity::TimeToUnixNano(evt->CloudModifyTime);
  for (const auto& id : ids) {
    auto left = base_.Snapshot()->GetFileByID(ctx, id);
    if (left ? *left == nullptr : left.error().Is(snapshot::ErrorEntryNotFound)) deletedInCloud_.Remember(id, at);
  }
  return res;
}

HandleResult CloudEventHandler::HandleRenameEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                  changedtree::ChangeTree& tree) {
  const auto& logger = base_.Logger();
  const auto& snap = base_.Snapshot();
  if (CloudHandlerRefuseName(logger, evt)) return EventPtr{};
  if (auto edit = editAtTheRecordedTime(ctx, evt, tree)) return *edit;
  if (isEvtAlreadyProcessed(ctx, *evt)) return EventPtr{};
  auto cur = snap->GetFilePathByID(ctx, evt->FileID);
  if (!cur) {
    if (!CloudHandlerNotFound(cur.error())) return std::unexpected(cur.error());
    auto r = CloudHandlerReplace(evt, EventAction::Create);
    r->MoveFromPath.clear();
    logger.Debugf("ChangeToCreate", LogFsEventDetail(r));
    return r;
  }
  evt->MoveFromPath = *cur;
  evt->Path = runtime::JoinPath(runtime::DirPath(*cur), evt->Name);
  // The record already has the name (the engine's own rename): nothing moves.
  // An upload pending for it records the content when it completes.
  const bool inPlace = evt->Path == evt->MoveFromPath;
  if (inPlace) logger.Infof("RenameToTheRecordedPlace", LogFsEventDetail(evt));
  // Another file's record holds the new name, dated at or after the report
  // (this engine's own upload, answered before the feed read the rename):
  // the cloud's names are unique, so the file left that name before the
  // other took it. Written over, that record would lose its file, and the
  // file's next report would carry the other file's bytes along here. The
  // record stays where it is; the report of where the file went next moves it.
  if (!inPlace && nameTakenSince(ctx, *evt)) {
    logger.Infof("RenameOlderThanTheNamesHolder", LogFsEventDetail(evt));
    return EventPtr{};
  }
  auto res = inPlace ? HandleResult(EventPtr{}) : base_.HandleRenameEvent(ctx, evt, tree);
  if (!res || *res != nullptr) return res;

  SYLVANE_TRY(auto entry, snap->GetFileByID(ctx, evt->FileID));
  if (entry == nullptr) return EventPtr{};
  if (inPlace && entry->State == entity::EntryState::Uploading) return EventPtr{};
  // A folder has no content: another revision on it changes nothing, and a
  // modify would make the change tree take the rename for a delete.
  if (entry->RevisionID == evt->RevisionID || entry->IsDir()) {
    if (entry->ParentID == evt->ParentFileID) return EventPtr{};
    auto r = CloudHandlerReplace(evt, EventAction::Move);
    logger.Infof("ChangeToMove", LogFsEventDetail(r));
    return r;
  }
  auto r = CloudHandlerReplace(evt, EventAction::Modify);
  r->MoveFromPath.clear();
  logger.Infof("ChangeToModify", LogFsEventDetail(r));
  return r;
}

HandleResult CloudEventHandler::HandleMoveEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                changedtree::ChangeTree& tree) {
  const auto& logger = base_.Logger();
  const auto& snap = base_.Snapshot();
  if (CloudHandlerRefuseName(logger, evt)) return EventPtr{};
  if (auto edit = editAtTheRecordedTime(ctx, evt, tree)) return *edit;
  if (isEvtAlreadyProcessed(ctx, *evt)) return EventPtr{};
  // A retried create or edit (it names no place it came from) that the
  // records' place turned into a move.
  const bool retriedChange = evt->EventType == fsevent::EventType::RetryEvent && evt->MoveFromPath.empty();
  auto cur = snap->GetFilePathByID(ctx, evt->FileID);
  if (!cur) {
    if (!CloudHandlerNotFound(cur.error())) return std::unexpected(cur.error());
    auto r = CloudHandlerReplace(evt, EventAction::Create);
    logger.Infof("ChangeToCreate", LogFsEventDetail(r), log::Error(cur.error()));
    return r;
  }
  // A retried move whose item left, since the report, the folder the report
  // moved it from (the folder followed through its own renames): this
  // side's move of it went up meanwhile, which the cloud took after its own,
  // or a later report moved it on. The cloud holds it where the record is;
  // applied now, the move would take the file here where the cloud no
  // longer has it, and the sides would stay apart.
  if (evt->EventType == fsevent::EventType::RetryEvent && !evt->MoveFromPath.empty() && *cur != evt->MoveFromPath &&
      *cur != evt->Path) {
    const std::string from = snap->PathAfterRecentMoves(runtime::DirPath(evt->MoveFromPath));
    auto target = snap->GetFilePathByID(ctx, evt->ParentFileID);
    if (runtime::DirPath(*cur) != from && (!target || runtime::DirPath(*cur) != *target)) {
      logger.Infof("RetriedMoveOvertaken", LogFsEventDetail(evt), log::String("RecordPath", *cur));
      return EventPtr{};
    }
  }
  evt->MoveFromPath = *cur;
  auto parent = snap->GetFilePathByID(ctx, evt->ParentFileID);
  if (!parent) {
    if (CloudHandlerNotFound(parent.error())) {
      // The new parent is outside the synced tree: the file has left it.
      auto r = CloudHandlerReplace(evt, EventAction::Delete);
      r->ParentFileID.clear();
      logger.Infof("ChangeToDelete", LogFsEventDetail(r), log::Error(parent.error()));
      return r;
    }
    logprovider::WithContext(ctx, logger).Errorf("HandleMoveEventFailed", log::Error(parent.error()));
    return std::unexpected(parent.error());
  }
  evt->Path = runtime::JoinPath(*parent, evt->Name);
  // As for a rename: another file's record at the new place, dated at or
  // after the report, took the name after this file left it; the file's
  // next report moves it on from where it is.
  if (evt->Path != evt->MoveFromPath && nameTakenSince(ctx, *evt)) {
    logger.Infof("MoveOlderThanTheNamesHolder", LogFsEventDetail(evt));
    return EventPtr{};
  }
  // A scan lists the item where another record stands: that one left the
  // name (a swap or a rotation of names) and steps aside until its own
  // listing moves it on, or the scan's end finds it gone.
  if (evt->EventType == fsevent::EventType::FullScanEvent && evt->Path != evt->MoveFromPath) {
    auto inTheWay = snap->GetFileByPath(ctx, evt->Path);
    if (!inTheWay && !CloudHandlerNotFound(inTheWay.error())) return std::unexpected(inTheWay.error());
    if (inTheWay && *inTheWay != nullptr && (*inTheWay)->ID != evt->FileID)
      if (auto err = base_.StepAside(ctx, evt, *inTheWay, tree)) return std::unexpected(err);
  }
  // The record is already where the report puts the file (the engine's own
  // move, reported while a change of the file is pending): nothing moves,
  // and only a new revision is left to take below.
  const bool inPlace = evt->Path == evt->MoveFromPath;
  if (inPlace) logger.Infof("MoveToTheRecordedPlace", LogFsEventDetail(evt));
  // Whether the report can carry an edit is judged by the record as it was
  // before the move rewrites it. One going up holds the revision its upload
  // is making, and one dated at or after the report holds a revision at least
  // as new (the engine's own upload, finished after another device's move):
  // the report's other revision is then the older one, and brought down it
  // would land old bytes at the new place beside the edit. A cloud edit made
  // during an upload meets the upload's revision check instead.
  bool noNewerRevision = false;
  if (!evt->IsDir()) {
    auto before = snap->GetFileByID(ctx, evt->FileID);
    if (!before && !CloudHandlerNotFound(before.error())) return std::unexpected(before.error());
    if (before && *before != nullptr)
      noNewerRevision = (*before)->State == EntryState::Uploading ||
                        entity::TimeToUnixNano(evt->CloudModifyTime) <= (*before)->RemoteModify;
  }
  auto res = inPlace ? HandleResult(EventPtr{}) : base_.HandleMoveEvent(ctx, evt, tree);
  if (!res && res.error().Is(snapshot::ErrorEntryExists)) {
    auto r = CloudHandlerReplace(evt, EventAction::Rename);
    r->Name = fs::AutoRenameCloudFile(evt->Name);
    logger.Infof("ChangeToRename", LogFsEventDetail(r), log::Error(res.error()));
    return r;
  }
  if (!res || *res != nullptr || evt->IsDir()) return res;
  // A file moved and changed in one report (an edit seen after a restart
  // whose record still held the old place): the content follows the move.
  auto got = snap->GetFileByID(ctx, evt->FileID);
  if (!got && !CloudHandlerNotFound(got.error())) return std::unexpected(got.error());
  const auto entry = got ? *got : nullptr;
  // A retry of a change whose bytes never came down (its download found its
  // folder renamed here) meets the record where that rename put it: the
  // content is still due there.
  const bool stillDue = inPlace && retriedChange && entry != nullptr && entry->State != EntryState::Synced &&
                        entry->State != EntryState::Uploading;
  if (entry == nullptr ||
      (!stillDue && (noNewerRevision || evt->RevisionID.empty() || entry->RevisionID == evt->RevisionID)))
    return res;
  auto r = CloudHandlerReplace(evt, EventAction::Modify);
  r->MoveFromPath.clear();
  logger.Infof("ChangeToModify", LogFsEventDetail(r));
  return r;
}

HandleResult CloudEventHandler::HandleModifyEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                  changedtree::ChangeTree& tree) {
  const auto& logger = base_.Logger();
  if (CloudHandlerRefuseName(logger, evt)) return EventPtr{};
  // A retried edit names the place its op had. The file may have moved on
  // since (this side's rename or move of it went up meanwhile): the edit
  // follows its record there, and never takes the file back.
  if (evt->EventType == fsevent::EventType::RetryEvent && !evt->IsDir() && !evt->FileID.empty()) {
    auto entry = base_.Snapshot()->GetFileByID(ctx, evt->FileID);
    auto at = base_.Snapshot()->GetFilePathByID(ctx, evt->FileID);
    if (entry && *entry != nullptr && at && *at != evt->Path) {
      logger.Infof("RetriedEditFollowsItsRecord", LogFsEventDetail(evt), log::String("RecordPath", *at));
      evt->Path = *at;
      evt->Name = (*entry)->Name;
      evt->ParentFileID = (*entry)->ParentID;
    }
  }
  if (auto edit = editAtTheRecordedTime(ctx, evt, tree)) return *edit;
  if (isEvtAlreadyProcessed(ctx, *evt)) return EventPtr{};
  if (evt->Path.empty()) {
    auto cur = base_.Snapshot()->GetFilePathByID(ctx, evt->FileID);
    if (!cur) {
      if (!CloudHandlerNotFound(cur.error())) return std::unexpected(cur.error());
      auto r = CloudHandlerReplace(evt, EventAction::Create);
      logger.Infof("ChangeToCreate", LogFsEventDetail(r), log::Error(cur.error()));
      return r;
    }
    evt->Path = *cur;
  }
  // The report names the file's folder now. A record under another folder
  // missed a move (its new place was never stored before a restart): the
  // file moves first, or the change would land at the old place.
  if (!evt->IsDir() && !evt->ParentFileID.empty()) {
    auto got = base_.Snapshot()->GetFileByID(ctx, evt->FileID);
    if (!got && !CloudHandlerNotFound(got.error())) return std::unexpected(got.error());
    const auto entry = got ? *got : nullptr;
    if (entry != nullptr && !entry->ParentID.empty() && entry->ParentID != evt->ParentFileID) {
      auto r = CloudHandlerReplace(evt, EventAction::Move);
      r->Path.clear();
      logger.Infof("ChangeToMove", LogFsEventDetail(r), log::String("EntryParentID", entry->ParentID));
      return r;
    }
  }
  if (runtime::BaseName(evt->Path) == evt->Name) return base_.HandleModifyEvent(ctx, evt, tree);
  auto r = CloudHandlerReplace(evt, EventAction::Rename);
  r->MoveFromPath = evt->Path;
  r->Path = runtime::JoinPath(runtime::DirPath(evt->Path), evt->Name);
  logger.Infof("ChangeToRename", LogFsEventDetail(r));
  return r;
}

}  // namespace sylvane::eventhandler
