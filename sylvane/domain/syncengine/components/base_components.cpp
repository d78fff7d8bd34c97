/*
 * Builds, starts, pauses, resumes and stops the parts that keep a local folder and a cloud folder
 * in step. New opens the databases, settles the delta cursor and assembles a Workers bundle, in
 * which watchers and scanners push events into shared queues that the processors and operation
 * handlers are built on. The cursor picks the first scan: with a usable one only the local tree is
 * scanned and cloud changes come from the feed, without one both trees are scanned together. Pause
 * stops a bundle and Resume replaces it, while databases, snapshots and task manager last until
 * Stop. The recheck methods put events of their own making into the same queues.
 */
#include "sylvane/domain/syncengine/components/base_components.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <system_error>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/domain/confilictresolver/conflict_resolver.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/fseventprocessor/eventhandler/cloud_event_handler.h"
#include "sylvane/domain/fseventprocessor/eventhandler/local_event_handler.h"
#include "sylvane/domain/ignorematcher/filter.h"
#include "sylvane/domain/logprovider/logprovider.h"
#include "sylvane/domain/repo/errors.h"
#include "sylvane/domain/scanner/scan_helpers.h"
#include "sylvane/domain/scanner/scanner.h"
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/syncengine/components/transient_stop.h"
#include "sylvane/domain/watcher/cloud/vesk_file_watcher.h"

namespace sylvane::components {

using fsevent::EventPtr;
using fsevent::EventType;

namespace {

// Applies when there is no config store or it gives a limit below 1.
constexpr std::int64_t kDefaultDeltaCursorExpSeconds = 259200;  // 3 days

// The two snapshots and the cursor that goes with them: set aside together
// when one is damaged, so the engine rebuilds both from a full scan and a
// full listing, as on a first sync of the two trees.
constexpr std::array<const char*, 3> kSnapshotStoreFiles = {"lsnp", "rsnp", "cursor"};

// Why a snapshot store cannot be trusted, or empty: something other than a
// regular file in its place, or pages the cheap integrity check rejects.
std::string SnapshotStoreDamage(const std::string& path, sqlite::Database* db) {
  std::error_code ec;
  // The link itself is looked at, not its target, so a symlink in the store's place counts as
  // damage. A path with nothing there passes.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) return "not a regular file";
  // With a null db only the kind of file is judged, so a caller can look at a path before SQLite
  // touches it.
  if (db == nullptr) return {};
  std::string verdict;
  // For a sound file quick_check answers with the one text row "ok"; otherwise the rows describe
  // problems. It leaves out the comparison of index content with table content that
  // integrity_check does, which keeps it cheap.
  auto r = db->Query("PRAGMA quick_check", {}, [&](const sqlite::Row& row) {
    auto v = row.Get(0);
    if (auto* s = std::get_if<std::string>(&v)) verdict = *s;
    return false;
  });
  if (!r) {
    // Locked, out of space or on a read-only mount is no damage: those stop
    // and retry instead.
    const auto err =
        sqlite::WithReadOnlyFolder(sqlite::ToError(r.error()), std::filesystem::path(path).parent_path().string());
    if (TransientStopReason(err)) return {};
    return r.error().message;
  }
  return verdict == "ok" ? std::string() : verdict;
}

// Renames the store files (with their write-ahead companions) out of the
// way; nothing is deleted, so the damaged files stay for a look.
clienterror::Error SetSnapshotStoresAside(const std::string& dir, const std::string& tag) {
  for (const char* name : kSnapshotStoreFiles) {
    // The companions have to move with their main file: a write-ahead log left behind could be
    // taken by SQLite as belonging to the new database of the same name.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const auto from = std::filesystem::path(dir) / (std::string(name) + suffix);
      std::error_code ec;
      // Reading the link's own status means a dangling symlink is moved away too. Absent files are
      // skipped, since a store may have no companions at all.
      if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) continue;
      // With the tag 1700, cursor-wal becomes cursor-wal.damaged-1700.
      const auto to = std::filesystem::path(dir) / (std::string(name) + suffix + ".damaged-" + tag);
      std::filesystem::rename(from, to, ec);
      // Stops at the first failed rename; files renamed before it keep their new names.
      if (ec) return clienterror::Plain("rename " + from.string() + ": " + ec.message());
    }
  }
  return {};
}

}  // namespace

// Called by Stop and by destroy, and also by NewDBSet when an open fails halfway, so it runs over
// entries that were never opened as well.
void DBSet::Close() {
  for (auto* db : {&EventDB, &LocalSnapshotDB, &RemoteSnapshotDB}) (void)db->Close();
  // True only when NewDBSet was to open the history databases itself. With a history repo set
  // supplied through the options they are not this set's to close.
  if (closeHisRepo) {
    (void)DownloadHistoryDB.Close();
    (void)UploadHistoryDB.Close();
  }
  for (auto* db : {&DeltaCursorDB, &LocalRetryDB, &RemoteRetryDB}) (void)db->Close();
}

// Works in two passes. The first looks for damage and opens the two snapshot databases on the way;
// if it finds some, all three stores are set aside. The second opens whatever is not open yet. The
// cursor database must still be closed when this runs, because its file may be renamed.
clienterror::Error OpenSnapshotStores(const Option& opt, DBSet& set) {
  const std::string& dir = opt.dbDirPath;
  // Gives the path and reason of the first damage found, or two empty strings. The cursor is
  // judged by its kind of file only; the page check runs on the two snapshots.
  auto damage = [&]() -> std::pair<std::string, std::string> {
    for (const char* name : kSnapshotStoreFiles) {
      const std::string path = (std::filesystem::path(dir) / name).string();
      if (auto why = SnapshotStoreDamage(path, nullptr); !why.empty()) return {path, why};
    }
    for (auto [name, file] : {std::pair{"lsnp", &set.LocalSnapshotDB}, std::pair{"rsnp", &set.RemoteSnapshotDB}}) {
      auto db = sqlite::OpenDatabaseFile(dir, name);
      if (!db) {
        // Reported as no damage, which leaves this store unopened. The second pass then tries it
        // again and returns the error if it persists, so a full disk or a lock does not cost the
        // snapshots.
        if (TransientStopReason(db.error())) return {};
        return {(std::filesystem::path(dir) / name).string(), db.error().Text()};
      }
      *file = *db;
      if (auto why = SnapshotStoreDamage(file->DBPath, file->DB.get()); !why.empty()) return {file->DBPath, why};
    }
    return {};
  };
  auto [path, why] = damage();
  if (!path.empty()) {
    (void)set.LocalSnapshotDB.Close();
    (void)set.RemoteSnapshotDB.Close();
    // Both handles are closed and emptied before the rename: no connection may hold the old files,
    // and the empty DB pointer is what tells the second pass to open new ones.
    set.LocalSnapshotDB = {};
    set.RemoteSnapshotDB = {};
    // Milliseconds since the epoch, one tag for the whole group, so files set aside together can
    // be matched by name.
    const auto tag = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    opt.logger.Errorf("SnapshotDBDamaged", log::String("DBPath", path), log::String("Damage", why),
                      log::String("SetAsideAs", ".damaged-" + tag));
    if (auto err = SetSnapshotStoresAside(dir, tag)) return err;
  }
  for (auto [name, file] : {std::pair{"lsnp", &set.LocalSnapshotDB}, std::pair{"rsnp", &set.RemoteSnapshotDB}}) {
    // Opened and checked by the first pass already.
    if (file->DB) continue;
    auto db = sqlite::OpenDatabaseFile(dir, name);
    if (!db) return db.error();
    *file = *db;
  }
  return {};
}

// Opens the stores one after another; the first error makes every later step a no-op, and whatever
// was opened by then is closed before the error is returned.
clienterror::Result<std::shared_ptr<DBSet>> NewDBSet(const Option& opt) {
  auto set = std::make_shared<DBSet>();
  set->dbDir = opt.dbDirPath;
  // The event queue's folder is wiped before each open, so queued events do not outlive a run. The
  // snapshots, the cursor and the two retry stores are kept.
  const std::filesystem::path evtDir = std::filesystem::path(opt.dbDirPath) / "evt";
  std::error_code ec;
  std::filesystem::remove_all(evtDir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(clienterror::Plain("remove " + evtDir.string() + ": " + ec.message()));
  auto open = [&](const std::string& dir, const char* name, sqlite::DatabaseFile& out) -> clienterror::Error {
    auto db = sqlite::OpenDatabaseFile(dir, name);
    if (!db) return db.error();
    out = *db;
    return {};
  };
  clienterror::Error err = open(evtDir.string(), "evt", set->EventDB);
  // Has to come before the cursor database is opened below, as damage in a snapshot moves the
  // cursor file away too.
  if (!err) err = OpenSnapshotStores(opt, *set);
  if (!err && !opt.historyRepoSet) {
    err = open(opt.dbDirPath, "dlhst", set->DownloadHistoryDB);
    if (!err) err = open(opt.dbDirPath, "ulhst", set->UploadHistoryDB);
    // Set even if one of the two opens failed, so that Close still reaches a download history that
    // did open.
    set->closeHisRepo = true;
  }
  if (!err) err = open(opt.dbDirPath, "cursor", set->DeltaCursorDB);
  if (!err) err = open(opt.dbDirPath, "lretry", set->LocalRetryDB);
  if (!err) err = open(opt.dbDirPath, "rretry", set->RemoteRetryDB);
  if (err) {
    set->Close();
    return std::unexpected(err);
  }
  return set;
}

namespace {

// One rescan at a time, and at most one more owed: a burst of requests
// while a scan runs asks for a single scan after it.
struct RescanState {
  // Guards both flags. running stays true across a follow-up scan, and owed is set by a request
  // that finds running true.
  std::mutex mu;
  bool running = false;
  bool owed = false;
};

// Expects the caller to have set running already. The completion callback either clears the flag
// or starts the owed scan through this same function. Example: three requests arrive during a
// scan, owed is set once, and one further scan runs after it, two in all.
void StartLocalRescan(const std::weak_ptr<scanner::LocalFileScanner>& localScanner, const OptionPtr& opt,
                      const std::shared_ptr<RescanState>& state, const std::string& rootPath) {
  auto scanner = localScanner.lock();
  const log::Logger& logger = opt->logger;
  // Captures the scanner weakly, so a request held inside the scanner does not keep that scanner
  // alive.
  auto finished = [state, localScanner, opt, rootPath] {
    {
      // Checking owed and clearing running happen under one lock, so a request arriving just now
      // either is seen as owed or finds running false and starts its own scan. The block ends
      // before the restart because StartLocalRescan may take this mutex itself, and std::mutex
      // cannot be locked twice by one thread.
      std::lock_guard l(state->mu);
      if (!state->owed) {
        state->running = false;
        return;
      }
      state->owed = false;
    }
    StartLocalRescan(localScanner, opt, state, rootPath);
  };
  // The scanner went away with its workers: an owed request has nothing left to run on and is
  // dropped with the flag.
  if (!scanner) {
    std::lock_guard l(state->mu);
    state->running = false;
    state->owed = false;
    return;
  }
  logger.Infof("LocalRescan", log::String("RootPath", rootPath));
  // Signalled before the scan begins, so the work counts as unfinished before the first event can
  // turn up.
  if (opt->uncompletedCallback) opt->uncompletedCallback();
  scanner::ScanDirInfo<fsevent::EventPtr> req;
  req.rootPath = rootPath;
  req.SetScanCompleteCallback([logger, rootPath, finished](const runtime::Context&, const scanner::ScanJobResult& r) {
    logger.Infof("LocalRescanComplete", log::String("RootPath", rootPath), log::Int64("Cnt", r.fileCnt),
                 log::Error(r.err));
    finished();
  });
  if (auto err = scanner->ScanAsync(std::move(req))) {
    logger.Errorf("LocalRescanFailed", log::Error(err));
    std::lock_guard l(state->mu);
    // Were the flag left set after a refused start, later requests would just be marked as owed
    // and no scan would begin.
    state->running = false;
  }
}

// Stores read before the scanner exists (the retry pump starts at once)
// keep their request until the rescan can be started.
struct DamagedRowsRescan {
  // Guards rescan and owed. ctx and rootPath are filled in by buildWorkers before the object is
  // handed to the queues and are only read afterwards.
  std::mutex mu;
  watcher::RescanFunc rescan;
  bool owed = false;
  runtime::Context ctx;
  std::string rootPath;

  void Ask() {
    watcher::RescanFunc fn;
    {
      std::lock_guard l(mu);
      // However often this is asked before Bind, one flag remembers it, so a store with many
      // damaged rows leads to a single request.
      if (!rescan) {
        owed = true;
        return;
      }
      // The function is copied out and called after the lock is released, so a scan starting
      // inside it cannot block another Ask or Bind.
      fn = rescan;
    }
    fn(ctx, rootPath);
  }
  void Bind(watcher::RescanFunc fn) {
    bool ask = false;
    {
      std::lock_guard l(mu);
      rescan = std::move(fn);
      // Storing the function and taking the flag under one lock loses no request: an Ask before
      // this point is found here, one after it sees the function.
      ask = std::exchange(owed, false);
    }
    // Outside the lock because Ask takes the same mutex.
    if (ask) Ask();
  }
};

}  // namespace

// Copies of the returned function share one RescanState. buildWorkers gives copies of a single one
// to the local watcher, to Recheck and to the damaged rows handler, so requests from all three are
// merged. The weak scanner pointer lets the function outlive the workers, and the context argument
// is not used.
watcher::RescanFunc NewLocalRescanFunc(std::weak_ptr<scanner::LocalFileScanner> localScanner, OptionPtr opt) {
  auto state = std::make_shared<RescanState>();
  return [localScanner = std::move(localScanner), opt = std::move(opt), state](const runtime::Context&,
                                                                               const std::string& rootPath) {
    {
      std::lock_guard l(state->mu);
      if (state->running) {
        // Only the first request of a burst is logged. The follow-up scan covers the running
        // scan's root path; the path given here is not stored.
        if (!state->owed) opt->logger.Infof("LocalRescanOwed", log::String("RootPath", rootPath));
        state->owed = true;
        return;
      }
      state->running = true;
    }
    StartLocalRescan(localScanner, opt, state, rootPath);
  };
}

// The steps build on each other: the databases feed the repositories, the snapshots and cursor
// decide how the workers are built. A failure at any step closes the databases and destroys the
// task manager, as far as they exist, and no components are returned.
clienterror::Result<std::shared_ptr<BaseComponents>> BaseComponents::New(
    OptionPtr opt, confilictresolver::ConflictResolverPtr resolver) {
  auto c = std::shared_ptr<BaseComponents>(new BaseComponents(opt, std::move(resolver)));
  const auto& logger = opt->logger;
  auto fail = [&](const char* event,
                  const clienterror::Error& err) -> clienterror::Result<std::shared_ptr<BaseComponents>> {
    logger.Errorf(event, log::Error(err));
    c->destroy();
    return std::unexpected(err);
  };
  auto inode = fs::GetInodeString(opt->rootPath);
  if (!inode) return fail("GetInodeStringErr", inode.error());
  // Written into the shared options, where the snapshot set and the local event processor pick it
  // up further on, so it must be known before either is made.
  opt->localRootID = *inode;

  // Without a config store the rapid setting is off.
  const bool rapid = opt->configStore && opt->configStore->GetEnableRapidProof(opt->domainID, opt->userID);
  if (!opt->newTaskManager) return fail("NewTaskManagerFailed", ErrNilTaskManager);
  auto tm = opt->newTaskManager(*opt, rapid);
  if (!tm) return fail("NewTaskManagerFailed", tm.error());
  c->taskManager_ = *tm;
  if (!opt->repoFactory) return fail("NewRepoFactoryFailed", ErrNilRepoFactory);
  auto& repos = *opt->repoFactory;

  auto dbs = NewDBSet(*opt);
  if (!dbs) return fail("NewDBSetFailed", dbs.error());
  c->dbSet_ = *dbs;

  auto cursorRepo = repos.NewDeltaCursorRepo(c->dbSet_->DeltaCursorDB, logger);
  if (!cursorRepo) return fail("NewRemoteDeltaCursorImplFailed", cursorRepo.error());
  c->deltaRepo_ = *cursorRepo;

  auto snaps = NewSnapshotSet(repos, opt->rootPath, opt->driveID, opt->syncRootID, opt->localRootID,
                              c->dbSet_->LocalSnapshotDB, c->dbSet_->RemoteSnapshotDB, logger);
  if (!snaps) return fail("NewSnapshotSetFailed", snaps.error());
  c->snapshotSet_ = *snaps;

  // After the snapshot set, because an expired cursor clears the snapshots too, and before
  // buildWorkers, which reads both combineScan and the cursor from the options.
  if (auto err = c->initDeltaCursor()) return fail("InitDeltaCursorFailed", err);

  // A supplied set is used as it is; otherwise the repositories sit on the two history databases
  // NewDBSet opened for exactly this case.
  if (opt->historyRepoSet) {
    c->historyRepoSet_ = *opt->historyRepoSet;
  } else {
    auto up = repos.NewHistoryRepo(c->dbSet_->UploadHistoryDB, logger);
    if (!up) return fail("NewHistoryRepoSetFailed", up.error());
    auto down = repos.NewHistoryRepo(c->dbSet_->DownloadHistoryDB, logger);
    if (!down) return fail("NewHistoryRepoSetFailed", down.error());
    c->historyRepoSet_ = HistoryRepoSet{*up, *down};
  }

  // A failed watcher Init is logged inside buildWorkers under the name passed here, so this path
  // returns the error without going through fail.
  auto w = c->buildWorkers(true, "WatcherSetInitErr");
  if (!w) {
    c->destroy();
    return std::unexpected(w.error());
  }
  // workers_ is read through workers() under the same mutex.
  std::lock_guard l(c->mu_);
  c->workers_ = *w;
  return c;
}

// Stop runs its body once, so after an explicit Stop this does nothing. The empty reason leaves a
// saved cursor in place unless a scan was left unfinished.
BaseComponents::~BaseComponents() { Stop({}); }

// Clean-up for a failed New, when either member may still be null.
void BaseComponents::destroy() {
  if (dbSet_) dbSet_->Close();
  if (taskManager_) taskManager_->Destroy();
}

// The paths are only counted for the log: the whole root is scanned again. Calls made while a
// rescan runs are merged into one further scan.
void BaseComponents::Recheck(const std::vector<std::string>& paths) {
  auto w = workers();
  if (!w || !w->rescan) return;
  opt_->logger.Infof("RecheckLocalSide", log::Int64("Paths", static_cast<std::int64_t>(paths.size())));
  w->rescan(opt_->ctx, opt_->rootPath);
}

namespace {
// Copies what the remote record knows. Path, Name, ScanType and SeqID stay with the caller, since
// a record does not say what the event is for.
void FillFromRecord(scanner::ScanFileInfo& rec, const entity::RemoteSnapshotEntry& e) {
  rec.FileID = e.ID;
  rec.DriveID = e.DriveID;
  rec.ParentFileID = e.ParentID;
  rec.RevisionID = e.RevisionID;
  rec.IsDir = e.Type == entity::EntryType::Dir;
  rec.Size = e.Size;
  rec.ModifyTime = entity::UnixNanoToTime(e.RemoteModify);
  rec.Hash = e.Hash;
  rec.crc64 = e.Crc64;
}
}  // namespace

// Turns one reread of a cloud item into an event the cloud side can judge. A listed item becomes a
// create built from the listing; an unlisted one becomes a delete built from the stored record.
// Null means that nothing reliable can be said, and the caller skips the item.
fsevent::EventPtr CloudRereadEvent(const runtime::Context& ctx, const CloudReread& item, RemoteSnapshotT* records,
                                   watcher::StatIdGenerator& ids) {
  scanner::ScanFileInfo rec;
  rec.Path = item.path;
  rec.Name = runtime::BaseName(item.path);
  rec.ScanType = scanner::ScanType::Cloud;
  auto action = fsevent::EventAction::Create;
  if (item.listed) {
    const auto& f = *item.listed;
    // The listed name must equal the last part of the path as well: for docs/a.txt a listing named
    // b.txt yields no event.
    auto at = scanner::ParseCloudUpdateTime(f.UpdatedAt);
    // Without an id or a time the report could not be judged.
    if (!at || f.FileID.empty() || f.Name != rec.Name) return nullptr;
    rec.FileID = f.FileID;
    rec.DriveID = f.DriveID;
    rec.ParentFileID = f.ParentFileID;
    rec.RevisionID = f.RevisionID;
    rec.IsDir = f.Type == "folder";
    // Folders carry size 0, as they do where the scanners and the local watcher queue their
    // events.
    rec.Size = rec.IsDir ? 0 : f.Size;
    rec.ModifyTime = *at;
    rec.Hash = f.ContentHash;
    rec.crc64 = f.Crc64Hash;
  } else {
    // Only a settled record is judged gone: one on its way up or down has
    // its own operation still to end.
    if (records == nullptr) return nullptr;
    auto got = records->GetFileByPath(ctx, item.path);
    // A failed lookup, no record and any state other than Synced all end here without a delete.
    if (!got || *got == nullptr || (*got)->GetState() != entity::EntryState::Synced) return nullptr;
    // The cloud no longer lists the item, so the delete takes its ids, revision and hash from the
    // last known record.
    FillFromRecord(rec, **got);
    action = fsevent::EventAction::Delete;
  }
  // Taken after the last check, so skipped items use up no sequence number.
  rec.SeqID = ids.GenSequenceID();
  return scanner::ConvertToEvent(rec, action, runtime::Time::Now(ctx.GetClock()));
}

// Items are independent: one that cannot be judged or pushed is logged and the rest go on. The
// events enter the remote full scan queue, the same one the cloud processor reads.
void BaseComponents::RecheckCloud(const std::vector<CloudReread>& items) {
  auto w = workers();
  if (!w || !w->queues || !w->queues->remoteFullScanQueue || !opt_->idGenerator) return;
  const auto& logger = opt_->logger;
  bool pushed = false;
  for (const auto& item : items) {
    auto evt = CloudRereadEvent(opt_->ctx, item, snapshotSet_.RemoteSnapshot.get(), *opt_->idGenerator);
    if (!evt) {
      logger.Infof("RecheckCloudItemSkipped", log::String("Path", item.path));
      continue;
    }
    logger.Infof("RecheckCloudItem", logprovider::LogFsEventDetail(evt));
    if (auto err = w->queues->remoteFullScanQueue->Push(evt)) {
      logger.Errorf("RecheckCloudItemPushFailed", logprovider::LogFsEventDetail(evt), log::Error(err));
      continue;
    }
    pushed = true;
  }
  // One signal for the whole batch, and none if nothing reached the queue.
  if (pushed && opt_->uncompletedCallback) opt_->uncompletedCallback();
}

// Drops local records whose path has no record on the cloud side. Only the record goes; nothing on
// disk is touched, and a failed delete does not hold up the other paths.
void BaseComponents::ForgetLocalRecords(const std::vector<std::string>& paths) {
  auto* local = snapshotSet_.LocalSnapshot.get();
  auto* remote = snapshotSet_.RemoteSnapshot.get();
  if (local == nullptr || remote == nullptr) return;
  const auto& ctx = opt_->ctx;
  for (const auto& path : paths) {
    auto rec = local->GetFileByPath(ctx, path);
    if (!rec || *rec == nullptr) continue;
    // Failed and canceled records are left alone, whether or not the cloud side has a record.
    if (const auto st = (*rec)->GetState(); st == entity::EntryState::Failed || st == entity::EntryState::Canceled)
      continue;
    // Both sides know the path, so the local record stays.
    if (auto cloud = remote->GetFileByPath(ctx, path); cloud && *cloud != nullptr) continue;
    if (auto gone = local->DeleteFileByPath(ctx, path); !gone) {
      opt_->logger.Errorf("ForgetLocalRecordFailed", log::String("Path", path), log::Error(gone.error()));
      continue;
    }
    opt_->logger.Infof("ForgetLocalRecordWithoutCloud", log::String("Path", path));
  }
}

// Makes a create event for a cloud file that is recorded but has neither a file nor a record on
// the local side. Every check must pass, and a lookup that fails for an unclear reason yields
// null, because a wrong guess would bring back something the user moved or still has.
fsevent::EventPtr CloudRecordComesDownEvent(const runtime::Context& ctx, const std::string& path, LocalSnapshotT& local,
                                            RemoteSnapshotT& remote, watcher::StatIdGenerator& ids) {
  // Only a definite "does not exist" counts as absence. A permission error, for instance, proves
  // nothing and stops here.
  if (auto st = fs::Lstat(path); st || !fs::IsNotExistError(st.error())) return nullptr;
  // No local record may show up in two ways, the not-found error or a null entry; both pass. Any
  // other error stops.
  if (auto here = local.GetFileByPath(ctx, path);
      !here ? !here.error().Is(snapshot::ErrorEntryNotFound) : *here != nullptr)
    return nullptr;
  auto got = remote.GetFileByPath(ctx, path);
  if (!got || *got == nullptr || !CloudRecordLeftWithNothingHere(**got)) return nullptr;
  // A local item that moved from here holds the cloud file's link still,
  // its move on the way up. One whose record there is another file's (a
  // download took the name, the moved file set aside and made anew) holds
  // nothing of it.
  if (const std::string moved = local.PathAfterRecentMoves(path); moved != path) {
    // Example: a.txt was renamed to b.txt and the path asked for is a.txt. If the record at b.txt
    // has the cloud record's ID as its RemoteFileID, the file is still here under its new name and
    // no event is made. If that record is gone or names another file, the check passes.
    auto there = local.GetFileByPath(ctx, moved);
    if (!there ? !there.error().Is(snapshot::ErrorEntryNotFound)
               : *there != nullptr && (*there)->RemoteFileID == (*got)->ID)
      return nullptr;
  }
  scanner::ScanFileInfo rec;
  rec.Path = path;
  rec.Name = runtime::BaseName(path);
  rec.ScanType = scanner::ScanType::Cloud;
  FillFromRecord(rec, **got);
  // Without an id the event could not name the cloud file to fetch.
  if (rec.FileID.empty()) return nullptr;
  rec.SeqID = ids.GenSequenceID();
  return scanner::ConvertToEvent(rec, fsevent::EventAction::Create, runtime::Time::Now(ctx.GetClock()));
}

// Files only, either settled or with a download still ahead or under way. Folders and records in
// any other state, such as a failed one, do not qualify. Whether the local side is really empty is
// for the caller to check.
bool CloudRecordLeftWithNothingHere(const entity::RemoteSnapshotEntry& cloud) {
  const auto st = cloud.GetState();
  return cloud.Type == entity::EntryType::File &&
         (st == entity::EntryState::Synced || st == entity::EntryState::WaitToDownload ||
          st == entity::EntryState::Downloading);
}

// True when the cloud holds a newer revision of a file that the local side has not touched since
// its last sync. Example: the local record has revision r1, size 100 and time T, and the cloud
// record r2 is waiting to download. If the disk still shows the same inode, size 100 and T, the
// result is true; if the user saved and the size is 120, it is false, so the local edit is not
// taken for an old version.
bool CloudEditNeverCameDown(const entity::LocalSnapshotEntry& here, const entity::RemoteSnapshotEntry& cloud,
                            std::uint64_t inode, std::int64_t size, std::int64_t modNanos) {
  const auto coming = cloud.GetState();
  return here.Type == entity::EntryType::File && cloud.Type == entity::EntryType::File &&
         (coming == entity::EntryState::WaitToDownload || coming == entity::EntryState::Downloading) &&
         here.GetState() == entity::EntryState::Synced && !here.RemoteFileID.empty() && here.RemoteFileID == cloud.ID &&
         here.RemoteRevisionID != cloud.RevisionID && here.ID == std::to_string(inode) && here.Size == size &&
         here.LocalModify == modNanos;
}

// Makes a modify event that repeats a cloud edit whose download never finished. Unlike
// CloudRecordComesDownEvent it needs a regular file on disk and a record on both sides.
fsevent::EventPtr CloudEditComesDownEvent(const runtime::Context& ctx, const std::string& path, LocalSnapshotT& local,
                                          RemoteSnapshotT& remote, watcher::StatIdGenerator& ids) {
  auto st = fs::Lstat(path);
  if (!st || st->IsDir || st->PathIsSymlink) return nullptr;
  auto here = local.GetFileByPath(ctx, path);
  auto got = remote.GetFileByPath(ctx, path);
  if (!here || *here == nullptr || !got || *got == nullptr) return nullptr;
  // The disk is compared as it is now, with the time in nanoseconds to match LocalModify.
  if (!CloudEditNeverCameDown(**here, **got, st->Inode, st->Size, st->ModTime.UnixNano())) return nullptr;
  scanner::ScanFileInfo rec;
  rec.Path = path;
  rec.Name = runtime::BaseName(path);
  rec.ScanType = scanner::ScanType::Cloud;
  FillFromRecord(rec, **got);
  // An edit is told apart by its revision, so this event needs one in addition to the file id.
  if (rec.FileID.empty() || rec.RevisionID.empty()) return nullptr;
  rec.SeqID = ids.GenSequenceID();
  return scanner::ConvertToEvent(rec, fsevent::EventAction::Modify, runtime::Time::Now(ctx.GetClock()));
}

// Tries two cases for each path: an edit that did not arrive over an existing file, then a file
// missing altogether. The first needs something on disk and the second needs nothing there, so at
// most one fits a given state. A path fitting neither is left alone.
void BaseComponents::BringDownCloudRecords(const std::vector<std::string>& paths) {
  auto w = workers();
  auto* local = snapshotSet_.LocalSnapshot.get();
  auto* remote = snapshotSet_.RemoteSnapshot.get();
  if (!w || !w->queues || !w->queues->remoteFullScanQueue || !opt_->idGenerator || local == nullptr ||
      remote == nullptr)
    return;
  const auto& ctx = opt_->ctx;
  bool pushed = false;
  for (const auto& path : paths) {
    // The record stays: the edit's report is newer than it, and an edit of
    // a file not yet settled here.
    if (auto edit = CloudEditComesDownEvent(ctx, path, *local, *remote, *opt_->idGenerator)) {
      opt_->logger.Infof("CloudEditComesDownAgain", logprovider::LogFsEventDetail(edit));
      if (auto err = w->queues->remoteFullScanQueue->Push(edit)) {
        opt_->logger.Errorf("BringDownCloudEditPushFailed", logprovider::LogFsEventDetail(edit), log::Error(err));
        continue;
      }
      pushed = true;
      continue;
    }
    // Built before the record is deleted, since the event is filled from it. The delete in turn
    // comes before Push, so the queue's reader cannot judge the event against the old record.
    auto evt = CloudRecordComesDownEvent(ctx, path, *local, *remote, *opt_->idGenerator);
    if (!evt) continue;
    // Without its record the report reads as a file the cloud side does
    // not know, and it comes down.
    if (auto gone = remote->DeleteFileByPath(ctx, path); !gone) {
      opt_->logger.Errorf("BringDownCloudRecordFailed", log::String("Path", path), log::Error(gone.error()));
      continue;
    }
    opt_->logger.Infof("CloudRecordComesDownAgain", logprovider::LogFsEventDetail(evt));
    if (auto err = w->queues->remoteFullScanQueue->Push(evt)) {
      opt_->logger.Errorf("BringDownCloudRecordPushFailed", logprovider::LogFsEventDetail(evt), log::Error(err));
      continue;
    }
    pushed = true;
  }
  if (pushed && opt_->uncompletedCallback) opt_->uncompletedCallback();
}

// Looks at queue lengths alone: an event already taken out and being worked on does not count, and
// neither do the retry queues.
bool BaseComponents::WorkWaiting() {
  auto w = workers();
  if (!w || !w->queues) return false;
  const auto& q = *w->queues;
  // The queues every pass drains; a combined scan's own is ScanPending's.
  for (const auto* e :
       {&q.localNotifyEventQueue, &q.localFullScanQueue, &q.remoteNotifyEventQueue, &q.remoteFullScanQueue})
    if (*e && (*e)->Length() > 0) return true;
  return false;
}

// Hands out a shared copy taken under the lock, so Resume can swap in new workers while a caller
// goes on using the old ones.
std::shared_ptr<BaseComponents::Workers> BaseComponents::workers() const {
  std::lock_guard l(mu_);
  return workers_;
}

// Decides between three cases. No stored cursor asks for a combined scan. A cursor within its age
// limit is kept and published in the options. An expired one asks for a combined scan and clears
// the stored cursor and both snapshots, since changes older than the feed remembers could be
// missed.
clienterror::Error BaseComponents::initDeltaCursor() {
  if (!deltaRepo_ || !opt_) return {};
  const auto& logger = opt_->logger;
  auto got = deltaRepo_->GetDeltaCursor(opt_->ctx, opt_->syncRootID);
  std::optional<entity::RemoteDeltaCursor> cursor;
  if (got) {
    cursor = *got;
  } else if (!got.error().Is(repo::ErrDeltaCursorNotFound)) {
    // Only "not found" means a first sync; any other read error stops the start and does not
    // trigger a full scan.
    return got.error();
  }
  // The cloud change feed made in buildWorkers starts from this value.
  opt_->SetDeltaCursor(cursor);
  if (!cursor) {
    opt_->combineScan = true;
    return {};
  }
  std::int64_t limit = opt_->configStore ? opt_->configStore->GetDeltaCursorExpTime() : 0;
  if (limit < 1) limit = kDefaultDeltaCursorExpSeconds;
  const auto now = runtime::Time::Now(opt_->ctx.GetClock());
  // With the default of 259200 seconds, a cursor aged exactly that much is still kept, and one
  // aged 345600 seconds, four days, is dropped.
  if (now.Sub(cursor->ModifyTime) <= std::chrono::seconds(limit)) return {};
  opt_->combineScan = true;
  opt_->SetDeltaCursor(std::nullopt);
  // The cursor is cleared before the snapshots: if the second step fails, the next start finds no
  // cursor and scans both sides anyway.
  if (auto err = deltaRepo_->Clear(opt_->ctx)) {
    logger.Errorf("ClearDeltaRepoErr", log::Error(err));
    return err;
  }
  if (auto err = snapshotSet_.Clear(opt_->ctx)) {
    logger.Errorf("ClearSnapshotDBErr", log::Error(err));
    return err;
  }
  logger.Infof("ClearData", log::Time("DeltaCursorModifyTime", cursor->ModifyTime.ToSys()));
  return {};
}

// Makes one full bundle from the current options, snapshots and repositories. Nothing is published
// here; New and Resume store the result in workers_ themselves, so a failed build leaves the
// previous bundle in place.
clienterror::Result<std::shared_ptr<BaseComponents::Workers>> BaseComponents::buildWorkers(bool initWatchers,
                                                                                           const char* initErrName) {
  const Option& opt = *opt_;
  const auto& logger = opt.logger;
  auto w = std::make_shared<Workers>();
  auto damaged = std::make_shared<DamagedRowsRescan>();
  damaged->ctx = opt.ctx;
  damaged->rootPath = opt.rootPath;
  if (dbSet_) {
    // The last argument may be called as soon as the queues exist, before there is a scanner;
    // DamagedRowsRescan holds the request until Bind further down.
    auto queues = NewEventQueueSet(opt.ctx, 1000, 1000, *opt.repoFactory,
                                   QueueDatabases{dbSet_->EventDB, dbSet_->LocalRetryDB, dbSet_->RemoteRetryDB}, logger,
                                   [damaged, logger] {
                                     logger.Warnf("DamagedEventsRescan");
                                     damaged->Ask();
                                   });
    if (!queues) {
      logger.Errorf("NewEventQueueSetFailed", log::Error(queues.error()));
      return std::unexpected(queues.error());
    }
    w->queues = *queues;
  } else {
    w->queues = NewMemoryEventQueueSet(opt.ctx, logger);
  }
  // The callbacks below capture copies of these two pointers and never w itself. As w owns the
  // objects that hold those callbacks, capturing w would make a cycle that is never freed.
  const EventQueueSetPtr queues = w->queues;
  const OptionPtr optPtr = opt_;

  // Scanners: one filter matcher shared by both.
  auto matcher = ignorematcher::NewFilterMatcherImpl(opt.filterPolicy);
  w->localScanner = std::make_shared<scanner::LocalFileScanner>(opt.ctx, snapshotSet_.LocalSnapshot, 50, matcher,
                                                                opt.idGenerator, logger);
  w->combineScanner = std::make_shared<scanner::CombineFileScanner>(
      opt.ctx, snapshotSet_.LocalSnapshot, snapshotSet_.RemoteSnapshot, opt.vesk, 10, matcher, opt.idGenerator, logger);
  // Where scan results go unless a request sets its own handler. Retry events are kept apart from
  // scan events so that they land in the local retry queue.
  w->localScanner->SetDefaultEvtHandleFunc([queues, logger](const runtime::Context&, const EventPtr& evt) {
    logger.Infof("PushLocalEventQueue", logprovider::LogFsEventDetail(evt));
    if (evt->IsDir()) evt->Size = 0;
    auto& q = evt->EventType == EventType::RetryEvent ? queues->localRetryQueue : queues->localFullScanQueue;
    if (auto err = q->Push(evt)) logger.Errorf("PushLocalEvent", logprovider::LogFsEventDetail(evt), log::Error(err));
  });
  w->combineScanner->SetDefaultEvtHandleFunc(
      [queues, logger](const runtime::Context&, const fsevent::CombineScanEventPtr& pair) {
        logger.Infof("PushCombineEventQueue", logprovider::LogFsCombineEventDetail(pair));
        // Either half of a pair may be absent, so the local one is tested before it is changed.
        if (pair->LocalEvent() && pair->LocalEvent()->IsDir()) pair->LocalEvent()->Size = 0;
        if (auto err = queues->combineScanEvtQueue->Push(pair))
          logger.Errorf("PushCombineEventQueue", logprovider::LogFsEventDetail(pair->RemoteEvent()), log::Error(err));
      });

  // Watchers.
  auto abnormal = [optPtr](const clienterror::Error& err) {
    if (optPtr->abnormalFunc) optPtr->abnormalFunc(err);
  };
  // The watcher gets a filter matcher of its own, while the two scanners share one.
  w->localWatcher = std::make_shared<watcher::LocalFileWatcher>(
      opt.ctx, "local", opt.rootPath, ignorematcher::NewFilterMatcherImpl(opt.filterPolicy),
      [optPtr, queues, logger](const runtime::Context&, const EventPtr& evt) {
        // Losing the root is reported at once, and the event still goes on into the queue like any
        // other.
        if (evt->Path == optPtr->rootPath && evt->Action == fsevent::EventAction::Delete) {
          logger.Warnf("RootPathRemoved");
          if (optPtr->abnormalFunc) optPtr->abnormalFunc(ErrLocalRootPathRemoved);
        }
        if (evt->IsDir()) evt->Size = 0;
        // Called before the push, so the signal is out before a processor can pick up the event.
        if (optPtr->uncompletedCallback) optPtr->uncompletedCallback();
        logger.Infof("LocalWatcherPushEvent", logprovider::LogFsEventDetail(evt));
        if (evt->EventType == EventType::RetryEvent) {
          (void)queues->localRetryQueue->Push(evt);
        } else if (evt->EventType == EventType::NotifyEvent) {
          (void)queues->localNotifyEventQueue->Push(evt);
        }
      },
      opt.idGenerator, logger);
  w->localWatcher->SetAbnormalStopCallback(abnormal);
  auto rescan = NewLocalRescanFunc(w->localScanner, optPtr);
  w->rescan = rescan;
  w->localWatcher->SetRescanCallback(rescan);
  // If damaged rows were met while the queues were being opened, the owed rescan starts here.
  damaged->Bind(rescan);
  // Without a feed factory cloudWatcher stays null, which is why each use of it is guarded by a
  // test.
  if (opt.newDeltaNotify) {
    auto feed = opt.newDeltaNotify(opt.ctx, opt.vesk, opt.driveID, opt.syncRootID, 100, opt.DeltaCursor(), logger);
    if (!feed) return std::unexpected(clienterror::Plain("no cloud change feed for drive " + opt.driveID));
    auto cloud = std::make_shared<watcher::VESKFileWatcher>(opt.ctx, "", std::move(feed), opt.idGenerator, logger);
    cloud->RegisterEventHandler([optPtr, queues, logger](const runtime::Context&, const EventPtr& evt) {
      logger.Infof("RemoteWatcherPushEvent", logprovider::LogFsEventDetail(evt));
      // The sync root is recognised by its file id, not by path, so the check holds whatever the
      // folder is called.
      if (evt->FileID == optPtr->syncRootID && evt->Action == fsevent::EventAction::Delete) {
        logger.Warnf("SyncRootRemoved");
        if (optPtr->abnormalFunc) optPtr->abnormalFunc(ErrSyncRootPathRemoved);
      }
      if (optPtr->uncompletedCallback) optPtr->uncompletedCallback();
      (void)queues->remoteNotifyEventQueue->Push(evt);
    });
    cloud->SetAbnormalStopCallback(abnormal);
    w->cloudWatcher = std::move(cloud);
  }

  // Progress and operation handlers.
  w->progress = NewProgressProcessor(opt.ctx, logger, std::chrono::seconds(1), queues, taskManager_,
                                     opt.completedCallback, opt.uncompletedCallback);
  if (opt.newOperationHandlers) {
    auto handlers = opt.newOperationHandlers(opt, snapshotSet_, historyRepoSet_, *queues, taskManager_, w->progress);
    if (!handlers) return std::unexpected(handlers.error());
    w->handlers = *handlers;
    // A negative value means that no choice was stored, and the handler keeps its own default. 0
    // and 1 are applied again here so that the choice survives Resume, which builds new handlers.
    if (const int del = enableDelete_.load(); del >= 0 && opt.syncMode == "backup" && w->handlers.upload)
      w->handlers.upload->SetEnableDelete(del == 1);
  }

  // Processors.
  auto localHandler = eventhandler::NewLocalEventHandler(opt.rootPath, snapshotSet_.LocalSnapshot, logger,
                                                         w->localScanner, opt.idGenerator);
  auto cloudHandler = eventhandler::NewCloudEventHandler(snapshotSet_.RemoteSnapshot, logger);
  cloudHandler->SetDeletedCloudIDs(snapshotSet_.Deleted);
  // The done queues cross over: the local processor reads DownloadDoneEvtQueue and the cloud
  // processor UploadDoneEvtQueue, as a finished download changes the local tree and a finished
  // upload the cloud one.
  auto localProc = fseventprocessor::NewLocalEventProcessor(
      opt.maxProcessCnt, opt.rootPath, opt.localRootID, queues->localNotifyEventQueue, queues->localFullScanQueue,
      queues->DownloadDoneEvtQueue, queues->localRetryQueue, localHandler, opt.syncByTurnDuration, logger,
      opt.localEvtProcessCallback);
  auto cloudProc = fseventprocessor::NewCloudEventProcessor(
      opt.maxProcessCnt, opt.rootPath, opt.syncRootID, queues->remoteNotifyEventQueue, queues->remoteFullScanQueue,
      queues->UploadDoneEvtQueue, queues->remoteRetryQueue, cloudHandler, opt.syncByTurnDuration, logger,
      opt.remoteEvtProcessCallback);
  // Uses the same two handlers as the common processors, so events from either kind of scan are
  // applied to the same snapshots.
  auto combineProc = std::make_unique<fseventprocessor::CombineEventProcessor>(
      opt.rootPath, opt.syncRootID, 200, queues->combineScanEvtQueue, queues->UploadDoneEvtQueue, logger,
      opt.syncByTurnDuration, localHandler, cloudHandler, nullptr);
  auto common = std::make_unique<fseventprocessor::CommonEventProcessor>(std::move(localProc), std::move(cloudProc));
  // Both processors are always built; combineScan tells the composite whether this run begins with
  // a combined scan, and must be settled by initDeltaCursor before this point.
  w->processor = std::make_shared<fseventprocessor::CompositeEventProcessor>(opt.combineScan, std::move(common),
                                                                             std::move(combineProc));

  if (initWatchers) {
    clienterror::Error err = w->localWatcher->Init();
    if (!err && w->cloudWatcher) err = w->cloudWatcher->Init();
    if (err) {
      logger.Errorf(initErrName, log::Error(err));
      // No transfers were resumed by this build, so there are none to pause.
      stopWorkers(*w, false);
      return std::unexpected(err);
    }
  }
  return w;
}

// Launches the scan and returns; the outcome arrives through the completion callback. A run
// without a combined scan covers only the local tree, since the feed continues from the saved
// cursor.
clienterror::Error BaseComponents::startScan(const Workers& w) {
  const Option& opt = *opt_;
  const auto& logger = opt.logger;
  logger.Infof("StartScannerSet", log::Bool("CombineScan", opt.combineScan));
  // The callbacks hold a bare pointer, so the components must outlive the scan.
  auto* self = this;
  if (opt.combineScan) {
    scanner::ScanDirInfo<fsevent::CombineScanEventPtr> req;
    req.rootPath = opt.rootPath;
    req.rootFileID = opt.syncRootID;
    req.driveID = opt.driveID;
    auto queues = w.queues;
    req.SetScanCompleteCallback(
        [self, queues, logger, opt = opt_](const runtime::Context&, const scanner::ScanJobResult& r) {
          logger.Infof("CombineScanComplete", log::String("DriveID", opt->driveID),
                       log::String("SyncRootID", opt->syncRootID), log::Int64("Cnt", r.fileCnt));
          // A folder the scan could not read: the scan stays pending and the
          // cursor is not saved, so the next start scans side by side again.
          if (r.err) {
            logger.Errorf("CombineScanIncomplete", log::Error(r.err));
            // Set before the pending flag is cleared, so whoever sees the scan as ended also sees
            // that it was not whole.
            self->scanIncomplete_ = true;
          }
          // A scan with errors ends the same way: the end event goes through the queue that
          // carried the pairs.
          self->combinePending_ = false;
          (void)queues->combineScanEvtQueue->Push(fsevent::NewCombineScanEndEvent());
        });
    // Must be set before ScanAsync. The callback may run before that call returns, and setting the
    // flag afterwards would leave it true for good.
    combinePending_ = true;
    return w.combineScanner->ScanAsync(std::move(req));
  }
  scanner::ScanDirInfo<fsevent::EventPtr> req;
  req.rootPath = opt.rootPath;
  req.SetScanCompleteCallback(
      [self, logger, root = opt.rootPath](const runtime::Context&, const scanner::ScanJobResult& r) {
        logger.Debugf("LocalScanComplete", log::String("RootPath", root), log::Int64("Cnt", r.fileCnt));
        if (r.err) {
          logger.Errorf("LocalScanIncomplete", log::Error(r.err));
          self->scanIncomplete_ = true;
        }
        self->localScanPending_ = false;
      });
  // What changed while the engine was stopped or paused comes from this
  // scan: until it is through, no turn may call the mapping done.
  localScanPending_ = true;
  if (auto err = w.localScanner->ScanAsync(std::move(req))) {
    // The scan did not start, so the flag is taken back here.
    localScanPending_ = false;
    return err;
  }
  return {};
}

// The watchers start before the scan, so a change made while the scan is running is still
// reported. Then come the task manager, the handlers and progress. The first error is returned at
// once, and what has started by then keeps running until Stop.
clienterror::Error BaseComponents::Start() {
  auto w = workers();
  const auto& logger = opt_->logger;
  if (!w) return clienterror::Plain("ComponentsNotBuilt");
  clienterror::Error err = w->localWatcher->Start();
  if (!err && w->cloudWatcher) err = w->cloudWatcher->Start();
  if (!err) err = startScan(*w);
  if (err) {
    logger.Warnf("StartFailed", log::Error(err));
    return err;
  }
  taskManager_->StartProcessTask();
  for (auto a : {TransferAction::Download, TransferAction::Upload})
    if (auto e = taskManager_->ResumeAllTransferTask(opt_->ctx, a)) {
      logger.Warnf("ResumeAllTransferTaskErr", log::Error(e));
      return e;
    }
  // Either handler may be null, for instance when no handler factory was given.
  for (const auto& h : {w->handlers.upload, w->handlers.download})
    if (h)
      if (auto e = h->Start()) {
        logger.Warnf("StartFailed", log::Error(e));
        return e;
      }
  if (auto e = w->progress->Start()) {
    logger.Errorf("ProgressProcessorStartFailed", log::Error(e));
    return e;
  }
  return {};
}

// Stops one bundle from its sources to its consumers: watchers and scanners first, so nothing new
// arrives, then handlers, processor, queues and progress. The task manager and the databases are
// left alone because Resume goes on using them. Each member is tested, since a bundle may be
// stopped half built.
void BaseComponents::stopWorkers(const Workers& w, bool pauseTransfers) {
  if (pauseTransfers && taskManager_) {
    (void)taskManager_->PauseAllTransferTask(opt_->ctx, TransferAction::Download);
    (void)taskManager_->PauseAllTransferTask(opt_->ctx, TransferAction::Upload);
  }
  if (w.localWatcher) (void)w.localWatcher->Stop();
  if (w.cloudWatcher) (void)w.cloudWatcher->Stop();
  if (w.combineScanner) (void)w.combineScanner->Stop();
  if (w.localScanner) (void)w.localScanner->Stop();
  if (w.handlers.upload) w.handlers.upload->Stop();
  if (w.handlers.download) w.handlers.download->Stop();
  if (w.processor) w.processor->Stop();
  if (w.queues) w.queues->Close();
  if (w.progress) w.progress->Stop();
}

// The cursor is looked at only after the workers have stopped. The stopped bundle stays in
// workers_ until Resume replaces it, so the accessors still return its parts meanwhile.
void BaseComponents::Pause() {
  if (auto w = workers()) stopWorkers(*w, true);
  clearCursorIfScanUnfinished();
}

void BaseComponents::clearCursorIfScanUnfinished() {
  // A combined scan stopped before it was whole, or one that could not read
  // everything: the next start must scan side by side again.
  if (!ScanIncomplete() || !deltaRepo_ || !opt_) return;
  // Only the cursor is cleared; the snapshots stay. The next initDeltaCursor then finds no cursor
  // and asks for a combined scan, where a kept one would allow a local scan alone.
  opt_->logger.Warnf("ScanUnfinishedClearCursor", log::Bool("CombinePending", combinePending_.load()));
  if (auto err = deltaRepo_->Clear(opt_->ctx)) opt_->logger.Warnf("ClearDeltaRepoErr", log::Error(err));
}

// Starts again with a new bundle. The cursor is read afresh because Pause may have cleared it or
// it may have expired in the meantime.
clienterror::Error BaseComponents::Resume() {
  const auto& logger = opt_->logger;
  if (auto err = initDeltaCursor()) {
    logger.Errorf("InitDeltaCursorFailed", log::Error(err));
    return err;
  }
  auto built = buildWorkers(true, "watcherSetInitErr");
  if (!built) return built.error();
  auto w = *built;
  {
    // Published before anything starts, so callbacks that come back through the accessors meet the
    // new parts. The old bundle is freed when its last holder lets go.
    std::lock_guard l(mu_);
    workers_ = w;
  }
  clienterror::Error err = w->localWatcher->Start();
  if (!err && w->cloudWatcher) err = w->cloudWatcher->Start();
  if (!err) err = startScan(*w);
  for (const auto& h : {w->handlers.upload, w->handlers.download})
    if (!err && h) err = h->Start();
  if (!err) err = w->progress->Start();
  if (err) {
    logger.Warnf("StartFailed", log::Error(err));
    return err;
  }
  // Transfers resume last here, with handlers and progress already running. StartProcessTask is
  // not repeated, as Pause only paused the transfers and did not end task processing.
  for (auto a : {TransferAction::Download, TransferAction::Upload})
    if (auto e = taskManager_->ResumeAllTransferTask(opt_->ctx, a)) {
      logger.Warnf("ResumeAllTransferTaskErr", log::Error(e));
      return e;
    }
  logger.Infof("ComponentsResumeSuccess");
  return {};
}

// Final shutdown, in contrast to Pause: it also ends task processing, destroys the task manager
// and closes the databases. The reason matters only for what happens to the saved cursor.
void BaseComponents::Stop(const clienterror::Error& reason) {
  {
    // The lock covers just the flag, so a second caller returns at once and does not wait for the
    // first to finish stopping.
    std::lock_guard l(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  auto w = workers();
  if (w) {
    if (w->localWatcher) (void)w->localWatcher->Stop();
    if (w->cloudWatcher) (void)w->cloudWatcher->Stop();
    if (w->combineScanner) (void)w->combineScanner->Stop();
    if (w->localScanner) (void)w->localScanner->Stop();
  }
  // With the watchers and scanners quiet, task processing ends next, before the handlers that use
  // it are stopped.
  if (taskManager_) taskManager_->StopProcessTask();
  if (w) {
    if (w->handlers.upload) w->handlers.upload->Stop();
    if (w->handlers.download) w->handlers.download->Stop();
    if (w->queues) w->queues->Close();
    if (w->processor) w->processor->Stop();
  }
  // A cursor the feed no longer knows, or a scan that could not read
  // everything: the next start scans side by side again.
  if (reason.Is(watcher::ErrCloudDeltaCursorInvalid) && deltaRepo_ && opt_) {
    if (auto err = deltaRepo_->Clear(opt_->ctx)) opt_->logger.Warnf("ClearDeltaRepoErr", log::Error(err));
  } else {
    clearCursorIfScanUnfinished();
  }
  // Every start makes a new task manager: this one goes with the components,
  // once no handler can reach it any more.
  if (taskManager_) taskManager_->Destroy();
  // Closed after the handlers, processor and task manager have stopped, and after the last cursor
  // write.
  if (dbSet_) dbSet_->Close();
  if (w && w->progress) w->progress->Stop();
}

std::shared_ptr<fseventprocessor::BidirectionalEventProcessor> BaseComponents::EventProcessor() {
  auto w = workers();
  return w ? w->processor : nullptr;
}

// Anything that is not a download gets the upload history.
std::shared_ptr<repo::HistoryRepo> BaseComponents::GetHistoryRepo(std::string_view direction) {
  return IsDownload(direction) ? historyRepoSet_.downloadHistoryRepo : historyRepoSet_.uploadHistoryRepo;
}

// The default is the other way round from GetHistoryRepo: only the exact word "upload" gives the
// upload handler, and every other value the download handler.
SyncOperationHandlerPtr BaseComponents::OperationHandler(std::string_view direction) {
  auto w = workers();
  if (!w) return nullptr;
  return direction == "upload" ? w->handlers.upload : w->handlers.download;
}

// Null until workers exist; otherwise upload is the default, as in GetHistoryRepo.
progress::ProgressPtr BaseComponents::Progress(std::string_view direction) {
  auto w = workers();
  if (!w || !w->progress) return nullptr;
  return IsDownload(direction) ? w->progress->GetDownloadProgress() : w->progress->GetUploadProgress();
}

ProgressProcessorPtr BaseComponents::GetProgressProcessor() {
  auto w = workers();
  return w ? w->progress : nullptr;
}

// Ignored outside backup mode. The choice is stored as well as applied, because handlers are
// replaced on Resume.
void BaseComponents::SetEnableDeleteOperation(bool enable) {
  if (opt_->syncMode != "backup") return;
  // Stored before it is applied: a bundle being built at this moment can pick the value up in
  // buildWorkers.
  enableDelete_.store(enable ? 1 : 0);
  if (auto h = OperationHandler("upload")) h->SetEnableDelete(enable);
}

namespace {

// What one snapshot holds at and below a path, as creates for the resolver;
// the snapshots come into being with the components, after the resolver.
template <class Snap>
confilictresolver::SubtreeLister SnapshotSubtreeLister(std::shared_ptr<std::shared_ptr<Snap>> holder, bool local) {
  // The outer pointer is a shared slot that starts out empty. The lister reads it on each call, so
  // it begins to give results once the slot is filled, with no change to the resolver that holds
  // it.
  return [holder = std::move(holder), local](const runtime::Context& ctx, const std::string& path) {
    std::vector<fsevent::EventPtr> out;
    const auto snap = *holder;
    // Until the slot is filled the subtree is reported as empty.
    if (!snap) return out;
    (void)snap->WalkPath(ctx, path, [&](const std::string& p, const auto& e) {
      auto evt = local ? fsevent::NewLocalNotifyEvent(p, "", fsevent::EventAction::Create, e->IsDir())
                       : fsevent::NewNoOpCloudNotifyEvent(p, e->IsDir());
      // The cloud event is made without an action, so create is set here for both kinds.
      evt->Action = fsevent::EventAction::Create;
      evt->FileID = e->GetID();
      evt->SyncFromFileID = e->GetSyncFromID();
      evt->Size = e->GetSize();
      evt->Hash = e->GetHash();
      // A local item's synced version as the cloud dated it, when this
      // engine sent it up (one that came down has no date here): a cloud
      // delete of the item covers only versions from before it.
      if constexpr (requires { e->RemoteModifyAt; })
        if (e->RemoteModifyAt > 0) evt->CloudModifyTime = runtime::Time::FromUnixNano(e->RemoteModifyAt);
      out.push_back(std::move(evt));
      return false;
    });
    return out;
  };
}

// Breaks a circle: BaseComponents::New needs the resolver, the resolver needs the listers, and the
// listers need the snapshots that New creates. The listers therefore get empty slots, which are
// filled once New has succeeded. If it fails, the error is returned and the slots stay empty.
template <class MakeResolver>
clienterror::Result<ComponentsPtr> NewComponentsWithListers(const OptionPtr& opt, MakeResolver makeResolver) {
  auto local = std::make_shared<std::shared_ptr<LocalSnapshotT>>();
  auto remote = std::make_shared<std::shared_ptr<RemoteSnapshotT>>();
  // The flag has to match the slot, as it chooses between local and cloud events.
  confilictresolver::SubtreeListers listers{SnapshotSubtreeLister(local, true), SnapshotSubtreeLister(remote, false)};
  SYLVANE_TRY(auto c, BaseComponents::New(opt, makeResolver(opt->logger, std::move(listers))));
  *local = c->GetSnapshotSet().LocalSnapshot;
  *remote = c->GetSnapshotSet().RemoteSnapshot;
  return c;
}

}  // namespace

// Differs from the full sync variant only in the conflict resolver it passes on.
clienterror::Result<ComponentsPtr> NewBackupComponents(const OptionPtr& opt) {
  return NewComponentsWithListers(opt, [](log::Logger logger, confilictresolver::SubtreeListers listers) {
    return confilictresolver::NewBackupConflictResolver(std::move(logger), std::move(listers));
  });
}

// The resolver is made inside the shared builder, because the listers it takes over exist only
// there.
clienterror::Result<ComponentsPtr> NewFullSyncComponents(const OptionPtr& opt) {
  return NewComponentsWithListers(opt, [](log::Logger logger, confilictresolver::SubtreeListers listers) {
    return confilictresolver::NewFullSyncConflictResolver(std::move(logger), std::move(listers));
  });
}

}  // namespace sylvane::components
