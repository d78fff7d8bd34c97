#include "sylvane/domain/fseventprocessor/eventhandler/local_event_handler.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/logprovider/logprovider.h"

namespace sylvane::eventhandler {

using entity::EntryState;
using entity::LocalSnapshotEntry;
using fsevent::EventAction;
using fsevent::EventSource;
using fsevent::EventType;
using logprovider::LogFsEventDetail;

std::string_view String(HandlerKind kind) {
  switch (kind) {
    case HandlerKind::FullScanFile:
      return "fullScanFileEventHandler";
    case HandlerKind::FullScanDir:
      return "fullScanDirEventHandler";
    case HandlerKind::NotifyDir:
      return "notifyDirEventHandler";
    case HandlerKind::NotifyFile:
      return "notifyFileEventHandler";
    case HandlerKind::LocalRetry:
      return "localRetryEventHandler";
    case HandlerKind::CloudRetry:
      return "cloudRetryEventHandler";
  }
  return "";
}

std::shared_ptr<LocalSnapshotEntry> GetLocalEntry(const fsevent::Event& evt,
                                                  const std::shared_ptr<LocalSnapshotEntry>& old) {
  auto e = std::make_shared<LocalSnapshotEntry>();
  e->ID = evt.FileID;
  e->ParentID = evt.ParentFileID;
  e->Name = evt.Name;
  e->LocalModify = entity::TimeToUnixNano(evt.LocalModifyTime);
  e->ChangeNanos = evt.ChangeNanos;
  e->Type = evt.IsDir() ? entity::EntryType::Dir : entity::EntryType::File;
  e->Size = evt.Size;
  e->Hash = evt.Hash;
  e->State = EntryState::Uploading;
  e->SeqID = evt.ID;
  if (old != nullptr) {
    e->RemoteFileID = old->RemoteFileID;
    e->RemoteRevisionID = old->RemoteRevisionID;
    e->RemoteModifyAt = old->RemoteModifyAt;
  }
  return e;
}

// Named, not anonymous: EventHandlerFactory::Kinds holds these.
namespace localkinds {

// Folders where a watcher's report found its item gone already and nothing
// had recorded the item: made in a folder that moved on at once (the
// report names the old place), or a working file renamed since. The
// folder's move carries no record for such an item, so a move of one of
// these folders scans it at its new place. Bounded: the oldest go first.
class LostReports {
 public:
  void Note(const LocalBaseEventHandler& base, const runtime::Context& ctx, const fsevent::Event& evt) {
    if (evt.EventType != EventType::NotifyEvent || evt.Removal) return;
    // The landing of the engine's own download: its completion records the
    // target, nothing is lost.
    if (IsOwnDownloadWorkingName(runtime::BaseName(evt.Path))) return;
    auto got = base.Snapshot()->GetFileByPath(ctx, evt.Path);
    if (got && *got != nullptr) return;
    const std::string dir = runtime::DirPath(evt.Path);
    if (std::find(dirs_.begin(), dirs_.end(), dir) != dirs_.end()) return;
    if (dirs_.size() == kMax) dirs_.pop_front();
    dirs_.push_back(dir);
  }
  // The noted folders at or below `from`, by their place below `to`; they
  // are forgotten.
  std::vector<std::string> TakeMoved(const std::string& from, const std::string& to) {
    std::vector<std::string> out;
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (*it == from || it->starts_with(from + "/")) {
        out.push_back(to + it->substr(from.size()));
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

 private:
  static constexpr std::size_t kMax = 256;
  std::deque<std::string> dirs_;
};

// The folder a watcher's or a scan's report came from, at the place it went
// since: the engine moved it, and its record, before the report was read (a
// cloud rename or move coming down, a new folder set aside of a cloud name).
// The item went along with it; at the reported path it would be recorded
// where nothing is, or found gone, and never go up (or, removed, its record
// at the new place would stay). Empty while the folder
// is where the report says, or when its new place is not known.
std::string FolderMovedOnSinceReport(const LocalBaseEventHandler& base, const runtime::Context& ctx,
                                     const fsevent::Event& evt) {
  if (evt.EventType != EventType::NotifyEvent && evt.EventType != EventType::FullScanEvent) return {};
  const std::string dir = runtime::DirPath(evt.Path);
  auto& snap = *base.Snapshot();
  if (auto here = snap.GetFileByPath(ctx, dir); here && *here != nullptr) return {};
  if (auto st = fs::Lstat(dir); st || !fs::IsNotExistError(st.error())) return {};
  const std::string to = snap.PathAfterRecentMoves(dir);
  if (to == dir) return {};
  auto there = snap.GetFileByPath(ctx, to);
  if (!there || *there == nullptr || !(*there)->IsDir()) return {};
  return to;
}

// A scan of `dir`, as a folder's report is followed up; its events do the rest.
HandleResult ScanThenDone(const LocalBaseEventHandler& base, const DirScanFunc& scan, const runtime::Context& ctx,
                          const std::string& dir) {
  base.Logger().Debugf("BeginToScan", log::String("Path", dir));
  if (clienterror::Error err = scan ? scan(ctx, dir) : clienterror::Error{}) {
    base.Logger().Errorf("ScanFailed", log::Error(err));
    return std::unexpected(err);
  }
  return EventPtr{};
}

// A report from a folder that moved on: an item found at the folder's new
// place with the reported number is reported there (handled on as usual);
// otherwise the folder is scanned at its new place, which also tells of the
// records there whose items are gone.
std::optional<HandleResult> ScanWhereTheFolderWent(const LocalBaseEventHandler& base, const DirScanFunc& scan,
                                                   const runtime::Context& ctx, const EventPtr& evt) {
  const std::string to = FolderMovedOnSinceReport(base, ctx, *evt);
  if (to.empty()) return std::nullopt;
  if (evt->Action != EventAction::Delete && !evt->FileID.empty()) {
    const std::string there = runtime::JoinPath(to, runtime::BaseName(evt->Path));
    if (auto st = fs::Lstat(there); st && std::to_string(st->Inode) == evt->FileID) {
      base.Logger().Infof("ReportFollowsItsFolder", LogFsEventDetail(evt), log::String("NewPath", there));
      evt->Path = there;
      return std::nullopt;
    }
  }
  base.Logger().Infof("ScanFolderMovedOnSinceReport", LogFsEventDetail(evt), log::String("FolderPath", to));
  return ScanThenDone(base, scan, ctx, to);
}

// Full-scan kinds and the notify file kind: the shared rules unchanged but
// for a report from a folder that moved on.
class LocalBaseKind final : public LocalHandlerKind {
 public:
  LocalBaseKind(HandlerKind kind, LocalBaseEventHandler& base, LostReports* lost = nullptr, DirScanFunc scan = {})
      : kind_(kind), base_(base), lost_(lost), scan_(std::move(scan)) {}
  HandlerKind Kind() const override { return kind_; }
  void PreHandlerEvent(const runtime::Context& ctx, const EventPtr& evt) override { base_.PreHandlerEvent(ctx, evt); }
  HandleResult HandleCreateEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& t) override {
    if (auto scanned = ScanWhereTheFolderWent(base_, scan_, ctx, evt)) return *scanned;
    return base_.HandleCreateEvent(ctx, evt, t);
  }
  HandleResult HandleDeleteEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& t) override {
    if (auto scanned = ScanWhereTheFolderWent(base_, scan_, ctx, evt)) return *scanned;
    if (lost_ != nullptr) lost_->Note(base_, ctx, *evt);
    return base_.HandleDeleteEvent(ctx, evt, t);
  }
  HandleResult HandleRenameEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& t) override {
    return base_.HandleRenameEvent(ctx, evt, t);
  }
  HandleResult HandleMoveEvent(const runtime::Context& ctx, const EventPtr& evt, changedtree::ChangeTree& t) override {
    return base_.HandleMoveEvent(ctx, evt, t);
  }
  HandleResult HandleModifyEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& t) override {
    return base_.HandleModifyEvent(ctx, evt, t);
  }

 private:
  HandlerKind kind_;
  LocalBaseEventHandler& base_;
  LostReports* lost_;
  DirScanFunc scan_;
};

// Folder notify events: the watcher's view of a folder's contents is not
// trusted, the folder is scanned again and the scan's events do the rest.
class NotifyDirKind final : public LocalHandlerKind {
 public:
  NotifyDirKind(LocalBaseEventHandler& base, DirScanFunc scan, LostReports& lost)
      : base_(base), scan_(std::move(scan)), lost_(lost) {}
  HandlerKind Kind() const override { return HandlerKind::NotifyDir; }
  void PreHandlerEvent(const runtime::Context& ctx, const EventPtr& evt) override { base_.PreHandlerEvent(ctx, evt); }
  HandleResult HandleCreateEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& t) override {
    if (auto scanned = ScanWhereTheFolderWent(base_, scan_, ctx, evt)) return *scanned;
    auto res = base_.HandleCreateEvent(ctx, evt, t);
    if (!res) return res;
    if (*res != nullptr) {
      if ((*res)->Action == EventAction::Modify) return EventPtr{};
      // A known folder at a new place: the move itself, handled next. Left
      // to a scan, the old place's delete (which the watcher reports right
      // after) would take the whole folder away first, and every item in
      // it would come back as new.
      if ((*res)->Action == EventAction::Rename || (*res)->Action == EventAction::Move) return res;
      return scanThenDone(ctx, (*res)->Path);
    }
    return scanThenDone(ctx, evt->Path);
  }
  HandleResult HandleDeleteEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& t) override {
    if (auto scanned = ScanWhereTheFolderWent(base_, scan_, ctx, evt)) return *scanned;
    lost_.Note(base_, ctx, *evt);
    return base_.HandleDeleteEvent(ctx, evt, t);
  }
  // A folder's rename or move is one change of the folder: its items keep
  // their records below it, and its watches moved along with it, so there
  // is nothing to scan, but for folders below it where a report was lost.
  // One that comes back as new (its record is gone) is scanned as a new
  // folder is.
  HandleResult HandleRenameEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& t) override {
    const std::string from = evt->MoveFromPath, to = evt->Path;
    auto res = base_.HandleRenameEvent(ctx, evt, t);
    return res ? scanLost(ctx, from, to, std::move(res)) : res;
  }
  HandleResult HandleMoveEvent(const runtime::Context& ctx, const EventPtr& evt, changedtree::ChangeTree& t) override {
    const std::string from = evt->MoveFromPath, to = evt->Path;
    auto res = base_.HandleMoveEvent(ctx, evt, t);
    return res ? scanLost(ctx, from, to, std::move(res)) : res;
  }
  HandleResult HandleModifyEvent(const runtime::Context&, const EventPtr&, changedtree::ChangeTree&) override {
    return EventPtr{};
  }

 private:
  HandleResult scanThenDone(const runtime::Context& ctx, const std::string& path) {
    return ScanThenDone(base_, scan_, ctx, path);
  }
  HandleResult scanLost(const runtime::Context& ctx, const std::string& from, const std::string& to, HandleResult res) {
    if (from.empty() || from == to) return res;
    for (const auto& dir : lost_.TakeMoved(from, to)) {
      base_.Logger().Infof("ScanFolderOfALostReport", log::String("Path", dir), log::String("MovedFrom", from));
      if (auto scanned = scanThenDone(ctx, dir); !scanned) return scanned;
    }
    return res;
  }

  LocalBaseEventHandler& base_;
  DirScanFunc scan_;
  LostReports& lost_;
};

// Retry events: compared with the snapshot entry of their file id by
// sequence id; a newer one goes round again as a notify event.
class RetryKind : public LocalHandlerKind {
 public:
  explicit RetryKind(LocalBaseEventHandler& base) : base_(base) {}
  void PreHandlerEvent(const runtime::Context&, const EventPtr&) override {}
  HandleResult HandleCreateEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& t) override {
    return handleEvent(ctx, evt, t);
  }
  HandleResult HandleDeleteEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& t) override {
    return handleEvent(ctx, evt, t);
  }
  HandleResult HandleRenameEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& t) override {
    return handleEvent(ctx, evt, t);
  }
  HandleResult HandleMoveEvent(const runtime::Context& ctx, const EventPtr& evt, changedtree::ChangeTree& t) override {
    return handleEvent(ctx, evt, t);
  }
  HandleResult HandleModifyEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& t) override {
    return handleEvent(ctx, evt, t);
  }

 protected:
  HandleResult handleEvent(const runtime::Context& ctx, const EventPtr& evt, changedtree::ChangeTree& tree) {
    base_.Logger().Infof("HandleRetry", LogFsEventDetail(evt));
    auto got = base_.Snapshot()->GetFileByID(ctx, evt->FileID);
    if (!got && !got.error().Is(snapshot::ErrorEntryNotFound)) return std::unexpected(got.error());
    if (!got || *got == nullptr) {
      if (evt->Action == EventAction::Delete) tree.AddNodeByEvent(ctx, evt);
      return EventPtr{};
    }
    const auto& entry = *got;
    if (entry->SeqID.LargerThan(evt->ID)) return EventPtr{};
    if (entry->SeqID.Equal(evt->ID)) {
      if (entry->State != EntryState::Synced) {
        // The item moved since its operation failed (its folder stepped
        // aside for a cloud file of its name, say): the retry goes to
        // where it is now, not to where it was.
        if (evt->Action == EventAction::Create || evt->Action == EventAction::Modify) {
          auto at = base_.Snapshot()->GetFilePathByID(ctx, evt->FileID);
          if (at && *at != evt->Path) {
            base_.Logger().Infof("RetryFollowsTheItem", LogFsEventDetail(evt), log::String("RecordPath", *at));
            evt->Path = *at;
            evt->Name = runtime::BaseName(*at);
          }
        }
        tree.AddNodeByEvent(ctx, evt);
      }
      return EventPtr{};
    }
    evt->EventType = EventType::NotifyEvent;
    return evt;
  }

  LocalBaseEventHandler& base_;
};

class CloudRetryKind final : public RetryKind {
 public:
  using RetryKind::RetryKind;
  HandlerKind Kind() const override { return HandlerKind::CloudRetry; }
};

class LocalRetryKind final : public RetryKind {
 public:
  LocalRetryKind(LocalBaseEventHandler& base, StatAndGenSeqIDFunc stat, InodeStringFunc inode)
      : RetryKind(base), stat_(std::move(stat)), inode_(std::move(inode)) {}
  HandlerKind Kind() const override { return HandlerKind::LocalRetry; }

  HandleResult HandleCreateEvent(const runtime::Context& ctx, const EventPtr& evt,
                                 changedtree::ChangeTree& t) override {
    if (!evt->FileID.empty()) return handleEvent(ctx, evt, t);
    // The watcher could not stat the new path: look again, with a fresh id.
    SYLVANE_TRY(StatWithSeqID st, stat_(evt->Path));
    SYLVANE_TRY(std::string inode, inode_(evt->Path));
    evt->FileID = std::move(inode);
    evt->ID = st.SeqID;
    evt->Name = st.Info.Name;
    evt->Size = st.Info.Size;
    evt->Type = st.Info.IsDir ? fsevent::EventFileType::Dir : fsevent::EventFileType::File;
    evt->LocalModifyTime = runtime::Time::Now(ctx.GetClock());
    evt->EventType = EventType::NotifyEvent;
    return evt;
  }

 private:
  StatAndGenSeqIDFunc stat_;
  InodeStringFunc inode_;
};

}  // namespace localkinds

struct EventHandlerFactory::Kinds {
  Kinds(LocalBaseEventHandler b, DirScanFunc scan, StatAndGenSeqIDFunc stat, InodeStringFunc inode)
      : base(std::move(b)),
        fsDir(HandlerKind::FullScanDir, base, nullptr, scan),
        fsFile(HandlerKind::FullScanFile, base, nullptr, scan),
        notifyDir(base, scan, lost),
        notifyFile(HandlerKind::NotifyFile, base, &lost, std::move(scan)),
        localRetry(base, std::move(stat), std::move(inode)),
        cloudRetry(base) {}

  LocalBaseEventHandler base;
  localkinds::LostReports lost;
  localkinds::LocalBaseKind fsDir;
  localkinds::LocalBaseKind fsFile;
  localkinds::NotifyDirKind notifyDir;
  localkinds::LocalBaseKind notifyFile;
  localkinds::LocalRetryKind localRetry;
  localkinds::CloudRetryKind cloudRetry;
};

EventHandlerFactory::EventHandlerFactory(LocalSnapshotPtr snapshot, log::Logger logger,
                                         BuildEntryFunc<LocalSnapshotEntry> build, DirScanFunc scan,
                                         StatAndGenSeqIDFunc stat, InodeStringFunc inode)
    : snapshot_(snapshot),
      logger_(logger),
      kinds_(std::make_unique<Kinds>(LocalBaseEventHandler(snapshot, logger, std::move(build)), std::move(scan),
                                     std::move(stat), std::move(inode))) {}

EventHandlerFactory::~EventHandlerFactory() = default;

LocalHandlerKind& EventHandlerFactory::GetEventHandler(const fsevent::Event& evt) {
  if (evt.EventType == EventType::RetryEvent) {
    if (evt.EventSource == EventSource::Local) return kinds_->localRetry;
    return kinds_->cloudRetry;
  }
  if (evt.IsDir()) {
    if (evt.EventType == EventType::NotifyEvent) return kinds_->notifyDir;
    return kinds_->fsDir;
  }
  if (evt.EventType == EventType::NotifyEvent) return kinds_->notifyFile;
  return kinds_->fsFile;
}

LocalEventHandler::LocalEventHandler(std::string rootPath, LocalSnapshotPtr snapshot, log::Logger logger,
                                     DirScanFunc scan, StatAndGenSeqIDFunc stat, InodeStringFunc inode)
    : rootPath_(std::move(rootPath)),
      logger_(logger),
      inode_(inode),
      stat_(stat),
      factory_(std::move(snapshot), std::move(logger), &GetLocalEntry, std::move(scan), std::move(stat),
               std::move(inode)) {}

std::shared_ptr<LocalEventHandler> NewLocalEventHandler(std::string rootPath, LocalSnapshotPtr snapshot,
                                                        log::Logger logger, DirScanFunc scan,
                                                        StatAndGenSeqIDFunc stat) {
  return std::make_shared<LocalEventHandler>(std::move(rootPath), std::move(snapshot), std::move(logger),
                                             std::move(scan), std::move(stat));
}

DirScanFunc ScanWithScanner(std::shared_ptr<scanner::Scanner<fsevent::EventPtr>> localScanner) {
  return [localScanner = std::move(localScanner)](const runtime::Context&, const std::string& rootPath) {
    if (localScanner == nullptr) return clienterror::Error{};
    scanner::ScanDirInfo<fsevent::EventPtr> request;
    request.rootPath = rootPath;
    return localScanner->ScanAsync(std::move(request));
  };
}

StatAndGenSeqIDFunc StatWithGenerator(std::shared_ptr<watcher::StatIdGenerator> generator) {
  return [generator = std::move(generator)](const std::string& path) -> clienterror::Result<StatWithSeqID> {
    auto got = generator->StatAndGenSeqID(path);
    if (got.err) return std::unexpected(got.err);
    if (!got.info) return std::unexpected(fs::NewPathError("stat", path, ENOENT));
    return StatWithSeqID{*got.info, got.id};
  };
}

std::shared_ptr<LocalEventHandler> NewLocalEventHandler(
    std::string rootPath, LocalSnapshotPtr snapshot, log::Logger logger,
    std::shared_ptr<scanner::Scanner<fsevent::EventPtr>> localScanner,
    std::shared_ptr<watcher::StatIdGenerator> generator) {
  return NewLocalEventHandler(std::move(rootPath), std::move(snapshot), std::move(logger),
                              ScanWithScanner(std::move(localScanner)), StatWithGenerator(std::move(generator)));
}

void LocalEventHandler::setCloudFileInfo(const runtime::Context& ctx, const EventPtr& evt, const std::string& path) {
  auto got = factory_.Snapshot()->GetFileByPath(ctx, path);
  if (!got || *got == nullptr) return;
  evt->SyncFromFileID = (*got)->RemoteFileID;
  evt->RevisionID = (*got)->RemoteRevisionID;
}

void LocalEventHandler::PreHandlerEvent(const runtime::Context& ctx, const EventPtr& evt) {
  GetEventHandler(*evt).PreHandlerEvent(ctx, evt);
}

bool LocalEventHandler::DeleteWaitsPast(const runtime::Context& ctx, const fsevent::Event& next,
                                        const fsevent::Event& waiting) {
  using fsevent::EventSource;
  if (ArrivalFoundGoneWithItsFolder(ctx, next, waiting)) return true;
  if (waiting.EventSource != EventSource::Local || waiting.Removal || waiting.FileID.empty()) return false;
  if (next.EventSource != EventSource::Local || next.EventType != EventType::NotifyEvent || !next.IsDir() ||
      next.FileID.empty() || next.FileID == waiting.FileID)
    return false;
  auto known = factory_.Snapshot()->GetFilePathByID(ctx, next.FileID);
  if (!known || *known == next.Path) return false;
  // A folder that holds the item moves on: the item's rename was read after
  // the folder had gone (its new name found nowhere), so only its first half
  // came. Taken first, the delete would lose the item's record, and the
  // folder's scan at its new place would find the item as new. After the
  // folder's move, the delete finds its folder moved on and scans it there,
  // where the item's number meets its record.
  if (waiting.Path.starts_with(*known + "/")) {
    auto there = fs::Lstat(*known);
    if (!there && fs::IsNotExistError(there.error())) return true;
  }
  if (!waiting.IsDir()) return false;
  // The arriving folder already stepped aside under its spare name: a cycle
  // is under way, and the folder recorded at its new name steps aside in
  // turn rather than taking it as a change of its own.
  if (IsCycleSpareName(runtime::BaseName(*known), next.FileID)) return true;
  // Its old place is taken again on disk. Arriving at the waiting delete's
  // own name, that is no evidence of a cycle: the folder that left it may
  // have left the tree, and its delete goes first to free the name.
  return next.Path != waiting.Path && fs::Stat(*known).has_value();
}

void LocalEventHandler::PassCutMidBurst(const runtime::Context& ctx, changedtree::ChangeTree& tree) {
  const auto& snap = factory_.Snapshot();
  std::lock_guard l(parkedMu_);
  for (const std::string& path : tree.ParkedPaths(ctx)) {
    auto got = snap->GetFileByPath(ctx, path);
    if (!got || *got == nullptr || std::ranges::find(parkedEarlier_, (*got)->ID) != parkedEarlier_.end()) continue;
    parkedEarlier_.push_back((*got)->ID);
  }
}

std::vector<EventPtr> LocalEventHandler::EventsAtPassEnd(const runtime::Context& ctx, changedtree::ChangeTree& tree) {
  std::vector<EventPtr> found;
  const auto& snap = factory_.Snapshot();
  std::vector<std::string> parked = tree.ParkedPaths(ctx);
  {
    // Parked in a pass cut mid-burst, wherever the record stands now: one
    // moved on since is no longer under its spare name, and is passed by.
    std::lock_guard l(parkedMu_);
    for (const std::string& id : std::exchange(parkedEarlier_, {}))
      if (auto at = snap->GetFilePathByID(ctx, id); at && std::ranges::find(parked, *at) == parked.end())
        parked.push_back(*at);
  }
  for (const std::string& path : parked) {
    auto got = snap->GetFileByPath(ctx, path);
    if (!got || *got == nullptr || !IsCycleSpareName(runtime::BaseName(path), (*got)->ID)) continue;
    // The engine's own step aside stands on disk: its move on is its own.
    if (auto st = fs::Lstat(path); st || !fs::IsNotExistError(st.error())) continue;
    // The item moved on beside, its report still to come (the pass ended
    // first): listed there, its record moves with it. Taken as gone, its
    // cloud copy would go and it would go up anew.
    if (auto beside = ListingBesideOnItsNumber(path, (*got)->ID, (*got)->IsDir())) {
      logger_.Infof("ParkedItemFoundBeside", LogFsEventDetail(beside));
      found.push_back(std::move(beside));
      continue;
    }
    // A file that stepped aside for the file now at its name stands beside
    // it: its report came too late for the pass (or in none), and is made
    // here. Taken as gone, its cloud file would be trashed and go up anew.
    if (const std::string beside = RecordedFileBeside(path, **got); !beside.empty()) {
      if (auto st = fs::Lstat(beside)) {
        auto there = fsevent::NewLocalNotifyEvent(beside, "", fsevent::EventAction::Create, false);
        there->ID = (*got)->SeqID;
        there->FileID = (*got)->ID;
        there->Size = st->Size;
        there->LocalModifyTime = st->ModTime;
        there->ChangeNanos = st->ChangeNanos;
        logger_.Infof("ParkedFileFoundBeside", LogFsEventDetail(there));
        found.push_back(std::move(there));
        continue;
      }
    }
    // Nothing is at the working name, and no report brought the item on:
    // the disk no longer holds it where the records do. Newer than all it
    // holds, so none of it is taken for changed since.
    idgenerator::SequenceID newest = (*got)->SeqID;
    (void)snap->WalkPath(ctx, path, [&](const std::string&, const auto& e) {
      if (e != nullptr && newest.LessThan(e->SeqID)) newest = e->SeqID;
      return false;
    });
    auto gone = fsevent::NewLocalNotifyEvent(path, "", fsevent::EventAction::Delete, (*got)->IsDir());
    gone->ID = newest;
    gone->FileID = (*got)->ID;
    gone->Removal = true;
    logger_.Infof("ParkedItemNeverReported", LogFsEventDetail(gone));
    found.push_back(std::move(gone));
  }
  return found;
}

EventPtr LocalEventHandler::ListingBesideOnItsNumber(const std::string& path, const std::string& inode, bool dir) {
  if (!stat_ || inode.empty()) return nullptr;
  const std::string folder = runtime::DirPath(path);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string at = it->path().string();
    if (at == path) continue;
    if (auto seen = fs::Lstat(at); !seen || std::to_string(seen->Inode) != inode) continue;
    auto st = stat_(at);
    if (!st || st->Info.IsDir != dir || std::to_string(st->Info.Inode) != inode || st->Info.PathIsSymlink)
      return nullptr;
    auto listed = fsevent::NewLocalNotifyEvent(at, "", EventAction::Create, dir);
    listed->EventType = EventType::FullScanEvent;
    listed->FileID = inode;
    listed->Size = st->Info.Size;
    listed->LocalModifyTime = st->Info.ModTime;
    listed->ChangeNanos = st->Info.ChangeNanos;
    listed->ID = st->SeqID;
    return listed;
  }
  return nullptr;
}

bool LocalEventHandler::ArrivalFoundGoneWithItsFolder(const runtime::Context& ctx, const fsevent::Event& next,
                                                      const fsevent::Event& waiting) {
  using fsevent::EventSource;
  if (waiting.EventSource != EventSource::Local || waiting.EventType != EventType::NotifyEvent || waiting.Removal)
    return false;
  if (next.EventSource != EventSource::Local || next.EventType != EventType::NotifyEvent || !next.IsDir() ||
      next.FileID.empty() || next.Action == fsevent::EventAction::Delete)
    return false;
  const std::string dir = runtime::DirPath(waiting.Path);
  if (dir == next.Path) return false;
  // Only an item the records hold there: the second half of a rename read
  // late names a place nothing was recorded at.
  auto item = factory_.Snapshot()->GetFileByPath(ctx, waiting.Path);
  if (!item || *item == nullptr) return false;
  auto folder = factory_.Snapshot()->GetFileByPath(ctx, dir);
  return folder && *folder != nullptr && (*folder)->IsDir() && (*folder)->ID == next.FileID;
}

void LocalEventHandler::followFoldersRecord(const runtime::Context& ctx, const EventPtr& evt) {
  if (evt->EventType != EventType::FullScanEvent) return;
  const std::string folderID = std::move(evt->ParentFileID);
  evt->ParentFileID.clear();
  if (folderID.empty() || evt->FileID.empty() || !inode_) return;
  // The engine may have moved the folder on while the scan ran (a cloud
  // move it applied): recorded at the old place, the item would name a path
  // that is gone, and never go up.
  auto folder = factory_.Snapshot()->GetFilePathByID(ctx, folderID);
  if (!folder || *folder == runtime::DirPath(evt->Path)) return;
  auto here = inode_(evt->Path);
  if (here || !fs::IsNotExistError(here.error())) return;
  const std::string there = runtime::JoinPath(*folder, evt->Name);
  if (auto at = inode_(there); !at || *at != evt->FileID) return;
  logger_.Infof("CreateFollowsItsFolder", LogFsEventDetail(evt), log::String("FolderPath", *folder));
  evt->Path = there;
}

HandleResult LocalEventHandler::HandleCreateEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                  changedtree::ChangeTree& tree) {
  if (isSyncRoot(*evt)) return EventPtr{};
  followFoldersRecord(ctx, evt);
  return GetEventHandler(*evt).HandleCreateEvent(ctx, evt, tree);
}

EventPtr LocalEventHandler::renamedBeside(const runtime::Context& ctx, const fsevent::Event& evt) {
  if (evt.EventSource != EventSource::Local || evt.Removal || evt.EventType == EventType::RetryEvent) return nullptr;
  auto& snap = *factory_.Snapshot();
  auto got = snap.GetFileByPath(ctx, evt.Path);
  if (!got || *got == nullptr || (*got)->IsDir() || (*got)->State == EntryState::Downloading) return nullptr;
  const auto& entry = **got;
  // Still there: the delete's own rules tell a name held again.
  if (fs::Lstat(evt.Path)) return nullptr;
  const std::string beside = RecordedFileBeside(evt.Path, entry);
  if (beside.empty()) return nullptr;
  if (auto there = snap.GetFileByPath(ctx, beside);
      there ? *there != nullptr : !there.error().Is(snapshot::ErrorEntryNotFound))
    return nullptr;
  auto r = fsevent::NewLocalNotifyEvent(beside, evt.Path, EventAction::Rename, false);
  r->ID = evt.ID;
  r->FileID = entry.ID;
  r->Size = entry.Size;
  r->LocalModifyTime = entry.GetModifyTime();
  logger_.Infof("DeleteOfAFileRenamedBeside", LogFsEventDetail(&evt), log::String("NowAt", beside));
  return r;
}

HandleResult LocalEventHandler::HandleDeleteEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                  changedtree::ChangeTree& tree) {
  if (auto renamed = renamedBeside(ctx, *evt)) return renamed;
  setCloudFileInfo(ctx, evt, evt->Path);
  return GetEventHandler(*evt).HandleDeleteEvent(ctx, evt, tree);
}

HandleResult LocalEventHandler::HandleRenameEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                  changedtree::ChangeTree& tree) {
  if (isSyncRoot(*evt)) return EventPtr{};
  setCloudFileInfo(ctx, evt, evt->MoveFromPath);
  return GetEventHandler(*evt).HandleRenameEvent(ctx, evt, tree);
}

HandleResult LocalEventHandler::HandleMoveEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                changedtree::ChangeTree& tree) {
  if (isSyncRoot(*evt)) return EventPtr{};
  setCloudFileInfo(ctx, evt, evt->MoveFromPath);
  return GetEventHandler(*evt).HandleMoveEvent(ctx, evt, tree);
}

HandleResult LocalEventHandler::HandleModifyEvent(const runtime::Context& ctx, const EventPtr& evt,
                                                  changedtree::ChangeTree& tree) {
  if (isSyncRoot(*evt)) return EventPtr{};
  return GetEventHandler(*evt).HandleModifyEvent(ctx, evt, tree);
}

}  // namespace sylvane::eventhandler
