/*
 * Runs a background loop for one user that keeps local sync mappings in line with the cloud. The
 * thread first clears engine folders that no longer have a mapping, then on each tick lists local
 * and cloud mappings, stops those deleted in the cloud, and looks up the sync roots of the rest. A
 * root that is gone, forbidden, on a disabled drive or short of needed actions gets its engine
 * stopped with a matching reason, while a renamed root only updates the stored name. The set of
 * the user's own drives is filled before a pass, guarded by passMu_, and exempts mappings from the
 * action check. Cancelling the context ends the loop, and the destructor waits for it.
 */
#include "sylvane/domain/service/sync_mapping_watcher.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/select.h"
#include "sylvane/common/runtime/timer.h"
#include "sylvane/common/vesk/errors.h"

namespace sylvane::service {

namespace stdfs = std::filesystem;

namespace {

// Rethrows the stored exception so that its type can be matched again and its text kept. The
// pointer must not be null, which holds when it is taken inside a catch block, as run() does.
clienterror::Error WatcherCaught(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return clienterror::Plain(ex.what());
  } catch (...) {
    return clienterror::Plain("unknown exception");
  }
}

std::vector<std::string> SetList(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

}  // namespace

// ---- cloud records ----

bool SyncRootResult::IsFileNotFound() const {
  // A lookup can succeed and still mean the root is gone: a file that is trashed, or whose parent
  // is the recycle bin, counts as not found although Err is empty. With neither an error nor a
  // file the answer is false.
  if (!Err) return File && (File->Trashed || File->ParentFileID == "recyclebin");
  return Err.Is(vesk::veskerror::ErrFileNotFound) || Err.Is(vesk::veskerror::ErrParentFileNotFound) ||
         Err.Is(vesk::veskerror::ErrDriveNotFound);
}
bool SyncRootResult::IsDriveDisabled() const { return Err && Err.Is(vesk::veskerror::ErrInvalidDriveStatus); }
bool SyncRootResult::IsFileNoPermission() const { return Err && Err.Is(vesk::veskerror::ErrForbiddenNoPermissionFile); }

const std::map<std::string, std::vector<std::string>>& ExpActionsMap() {
  // Built once on first use and never freed, so the returned reference stays valid even while
  // other statics are destroyed at exit. The fullsync list is the backup list plus FILE.PREVIEW
  // and FILE.DOWNLOAD.
  static const auto* m = new std::map<std::string, std::vector<std::string>>{
      {"backup",
       {"FILE.LIST", "FILE.VISIBLE", "FILE.COPY", "FILE.MOVE", "FILE.CREATE", "FILE.EDIT", "FILE.UPDATE",
        "FILE.DELETE"}},
      {"fullsync",
       {"FILE.LIST", "FILE.VISIBLE", "FILE.PREVIEW", "FILE.DOWNLOAD", "FILE.COPY", "FILE.MOVE", "FILE.CREATE",
        "FILE.EDIT", "FILE.UPDATE", "FILE.DELETE"}},
  };
  return *m;
}

// ---- the watcher ----

SyncMappingWatcher::SyncMappingWatcher(const runtime::Context& parent, runtime::Duration interval,
                                       std::shared_ptr<WatcherCloud> cloud, std::shared_ptr<WatchedMappings> mappings,
                                       const std::string& dataPath, const log::Logger& logger)
    : life_(runtime::WithCancel(parent)),
      interval_(interval),
      cloud_(std::move(cloud)),
      mappings_(std::move(mappings)) {
  // Reads the member cloud_, because the parameter was moved from in the initializer list and is
  // null by now.
  auto [domainID, userID] = cloud_->GetUserInfo();
  userID_ = userID;
  // With dataPath "/data", domain "d1" and user "u7" this gives "/data/d1/u7", so the folder
  // clean-up stays within one user's engines.
  dbPath_ = (stdfs::path(dataPath) / domainID / userID).string();
  logger_ = logger.With(log::String("DomainID", domainID), log::String("UserId", userID));
}

SyncMappingWatcher::~SyncMappingWatcher() {
  // Cancel must come before the join: the loop leaves its wait on cancellation, so joining first
  // could block forever. The join is needed because the thread uses this object, and it is skipped
  // when Start was never called.
  life_.cancel();
  if (thread_.Joinable()) thread_.Join();
}

void SyncMappingWatcher::Start() {
  // Further calls do nothing, so there is at most one thread per watcher, and a stopped watcher
  // can't be started again.
  std::call_once(started_, [this] {
    logger_.Infof("SyncMappingWatcherStart");
    thread_ = runtime::Thread("mapping-watcher", [this] { run(); });
  });
}

void SyncMappingWatcher::Stop() {
  // Only signals the loop and returns without waiting; a pass in progress may still be running
  // until the destructor joins the thread.
  life_.cancel();
  logger_.Infof("SyncMappingWatcherStop");
}

void SyncMappingWatcher::run() {
  try {
    RemoveObsoleteDatabase();
    // Counted from the end of the clean-up; a pass that outlasts a period is
    // followed by one more at once, and further missed ticks are dropped.
    runtime::Ticker ticker(ctx_.ClockPtr(), interval_);
    for (;;) {
      bool tick = false;
      runtime::Select sel;
      sel.Done(ctx_, [] {}).Receive(ticker.C(), [&](std::expected<runtime::SysTime, runtime::ChanError> r) {
        tick = r.has_value();
      });
      sel.Wait();
      // Both events may be ready at once, so a received tick doesn't prove the context is still
      // live; it is checked again before a new pass begins.
      if (!tick || ctx_.IsDone()) break;
      bool listDrives = false;
      {
        // Held only for this check, since ListMyDrives takes the same mutex itself and would
        // otherwise lock it twice on one thread.
        std::lock_guard l(passMu_);
        listDrives = !myDriveSet_.has_value();
      }
      // The error is already logged inside. If the first page failed, the set is still unset and
      // the next tick tries again, while the scan below goes ahead without it.
      if (listDrives) (void)ListMyDrives();
      if (auto err = ScanAndCompare()) logger_.Warnf("ScanAndCompareError", log::Error(err));
    }
    ticker.Stop();
    logger_.Infof("SyncMappingWatcherExit");
  } catch (...) {
    // An exception from the clean-up or from a pass ends the loop for good, as Start won't launch
    // a second thread.
    logger_.Errorf("SyncMappingWatcherPanic", log::StackSkip("StackTrace", 1),
                   log::NamedError("Error", WatcherCaught(std::current_exception())));
  }
}

// ---- obsolete engine folders ----

void SyncMappingWatcher::RemoveObsoleteDatabase() {
  const auto log = logger_.With(log::String("DBPath", dbPath_));
  log.Infof("TryToRemoveObsoleteDatabase");
  auto list = mappings_->ListSyncMapping(ctx_);
  // Without the list of known ids every engine folder would look obsolete, so a failed listing
  // ends the clean-up before anything is touched.
  if (!list) {
    log.Errorf("ListSyncMappingErr", log::Error(list.error()));
    return;
  }
  std::set<std::string> ids;
  for (auto& m : *list) ids.insert(m.GetID());

  // The directory is read in full before any folder is renamed or removed, because changing it
  // during iteration leaves unspecified which entries are seen. A read error part way discards the
  // whole list.
  std::vector<std::pair<std::string, stdfs::file_type>> entries;
  std::error_code ec;
  for (stdfs::directory_iterator it(dbPath_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    // Links are never followed: only a real folder is taken for one.
    const auto st = it->symlink_status(tec);
    entries.emplace_back(it->path().filename().string(), tec ? stdfs::file_type::unknown : st.type());
  }
  if (ec) {
    log.Errorf("ReadDbPathErr", log::Error(fs::NewPathError("readdir", dbPath_, ec.value())));
    return;
  }
  for (const auto& [name, type] : entries) {
    if (type != stdfs::file_type::directory) continue;
    if (name.starts_with(kTombstonePrefix)) {
      // Left by a delete that did not get to remove it (the process ended).
      std::error_code rec;
      stdfs::remove_all(stdfs::path(dbPath_) / name, rec);
      if (rec) {
        log.Warnf("RemoveObsoleteDbPathErr", log::Error(fs::NewPathError("remove", name, rec.value())));
      } else {
        log.Infof("RemoveObsoleteDbPathSuccess", log::String("Name", name));
      }
      continue;
    }
    if (name.size() < 3 || !name.starts_with(kEngineDirPrefix) || ids.contains(name)) continue;
    removeObsoleteDir(name);
  }
}

// Only a definite "not found" counts as unwanted. Any other lookup error answers true, so a
// failing store never leads to a folder being deleted.
bool SyncMappingWatcher::stillWanted(const std::string& id) {
  auto m = mappings_->GetSyncMapping(ctx_, id);
  return m.has_value() || !m.error().Is(ErrSyncMappingNotFound);
}

void SyncMappingWatcher::removeObsoleteDir(const std::string& name) {
  static std::atomic<std::uint64_t> seq{0};
  const auto log = logger_.With(log::String("DBPath", dbPath_));
  // A mapping created (or started) since the listing owns this folder now.
  if (stillWanted(name)) {
    log.Infof("SkipObsoleteDbPath", log::String("Name", name));
    return;
  }
  const stdfs::path dir = stdfs::path(dbPath_) / name;
  // Only the tombstone is ever removed: a mapping made again with this id
  // after the rename gets a folder of its own, which nothing here touches.
  const stdfs::path tomb = stdfs::path(dbPath_) / (std::string(kTombstonePrefix) + name + "-" +
                                                   std::to_string(ctx_.GetClock().Now().time_since_epoch().count()) +
                                                   "-" + std::to_string(seq.fetch_add(1)));
  std::error_code ec;
  stdfs::rename(dir, tomb, ec);
  if (ec) {
    // A folder that vanished since the listing needs no removal, so that case is not logged.
    if (ec != std::errc::no_such_file_or_directory) {
      log.Warnf("RemoveObsoleteDbPathErr", log::Error(fs::NewPathError("rename", dir.string(), ec.value())));
    }
    return;
  }
  // Created between the check and the rename: its engine may already use
  // the folder, so it goes back unless a new one took its place.
  if (stillWanted(name)) {
    std::error_code bec;
    if (!stdfs::exists(dir, bec) && !bec) {
      stdfs::rename(tomb, dir, bec);
      if (!bec) {
        log.Infof("SkipObsoleteDbPath", log::String("Name", name));
        return;
      }
    }
    // Its engine made a folder of its own already: the old one still goes.
  }
  stdfs::remove_all(tomb, ec);
  if (ec) {
    log.Warnf("RemoveObsoleteDbPathErr", log::Error(fs::NewPathError("remove", tomb.string(), ec.value())));
    return;
  }
  log.Infof("RemoveObsoleteDbPathSuccess", log::String("Name", name));
}

// ---- drives ----

clienterror::Error SyncMappingWatcher::ListMyDrives() {
  // An empty marker asks for the first page; each reply supplies the marker for the next, and an
  // empty one ends the loop.
  std::string marker;
  for (;;) {
    auto page = cloud_->ListMyDrives(ctx_, kMyDrivesPageSize, marker);
    if (!page) {
      logger_.Errorf("ListMyDrivesErr", log::Error(page.error()));
      return page.error();
    }
    // Taken after the cloud call returns, so the mutex is not held during the request, and
    // released before the next page is fetched.
    std::lock_guard l(passMu_);
    if (!myDriveSet_) myDriveSet_.emplace();
    for (const auto& d : page->Drives) {
      // Drives with another owner are left out, so mappings on them still go through the action
      // check.
      if (d.Owner == userID_) {
        myDriveSet_->insert(d.DriveID);
      } else {
        logger_.Warnf("InvalidDrive", log::String("DriveID", d.DriveID), log::String("Owner", d.Owner));
      }
    }
    if (page->NextMarker.empty()) {
      logger_.Infof("ListMyDrives", log::Strings("MyDriveSet", SetList(*myDriveSet_)));
      return {};
    }
    marker = page->NextMarker;
  }
}

// ---- one pass ----

clienterror::Error SyncMappingWatcher::ScanAndCompare() {
  // Both listings must succeed before anything is compared; if either fails, the pass ends with no
  // engine stopped.
  auto local = mappings_->ListSyncMapping(ctx_);
  if (!local) {
    logger_.Errorf("ListSyncMappingErr", log::Error(local.error()));
    return local.error();
  }
  auto cloud = mappings_->ListCloudSyncMapping(ctx_);
  if (!cloud) {
    logger_.Errorf("ListCloudSyncMappingErr", log::Error(cloud.error()));
    return cloud.error();
  }
  auto kept = removeDeletedSyncMappings(*local, *cloud);
  // Mappings already in the abnormal state are neither looked up nor stopped a second time.
  std::erase_if(kept, [](const auto& kv) { return kv.second.State == entity::kStateAbnormal; });
  if (kept.empty()) return {};

  // The four lists run in parallel, one position per mapping, so shareIDs gets an empty entry to
  // keep the lengths equal.
  std::vector<std::string> ids, driveIDs, shareIDs, fileIDs;
  for (auto& [id, m] : kept) {
    ids.push_back(id);
    driveIDs.push_back(m.DriveID);
    shareIDs.emplace_back();
    fileIDs.push_back(m.SyncRootID);
  }
  auto roots = cloud_->BatchGetFile(ctx_, ids, driveIDs, shareIDs, fileIDs);
  if (!roots) {
    logger_.Errorf("BatchGetFile", log::Error(roots.error()));
    logger_.Errorf("GetSyncRootFilesErr", log::Error(roots.error()));
    return roots.error();
  }

  for (auto& [id, m] : kept) {
    auto it = roots->find(id);
    // A mapping without an answer is left as it is for this pass.
    if (it == roots->end()) continue;
    const SyncRootResult& r = it->second;
    if (r.IsFileNotFound()) {
      logger_.Infof("CloudSyncRootDel", log::String("SyncMappingID", id), log::String("SyncRootID", m.SyncRootID),
                    log::String("Name", m.Name));
      // Uses a fixed reason because r.Err is empty when the root was found in the recycle bin. The
      // two branches below can pass r.Err on, as their checks require it to be set.
      abnormalStopSyncEngine(id, ErrCloudRootPathNotExist);
      continue;
    }
    if (r.IsFileNoPermission()) {
      logger_.Infof("CloudSyncRootNoPermission", log::String("SyncMappingID", id),
                    log::String("SyncRootID", m.SyncRootID), log::String("Name", m.Name));
      abnormalStopSyncEngine(id, r.Err);
      continue;
    }
    if (r.IsDriveDisabled()) {
      logger_.Infof("CloudDriveDisabled", log::String("SyncMappingID", id), log::String("SyncRootID", m.SyncRootID),
                    log::String("DriveID", m.DriveID));
      abnormalStopSyncEngine(id, r.Err);
      continue;
    }
    if (r.File && r.File->Name != m.Name) {
      logger_.Infof("CloudSyncRootRename", log::String("SyncMappingID", id), log::String("SyncRootID", m.SyncRootID),
                    log::String("OldName", m.Name), log::String("NewName", r.File->Name));
      auto updated = mappings_->UpdateSyncMapping(ctx_, id, {opt::WithName(r.File->Name)});
      if (!updated) {
        logger_.Warnf("UpdateSyncMappingNameErr", log::String("SyncMappingID", id),
                      log::String("SyncRootID", m.SyncRootID), log::Error(updated.error()));
      }
    }
    if (checkActionIsDecreased(m, r)) abnormalStopSyncEngine(id, ErrCloudRootPathNoPermission);
  }
  return {};
}

std::map<std::string, entity::SyncMapping> SyncMappingWatcher::removeDeletedSyncMappings(
    const std::vector<entity::SyncMapping>& local, const CloudMappingListing& cloud) {
  std::map<std::string, entity::SyncMapping> localMap, cloudMap;
  for (auto m : local) {
    // The id is copied out before the move, since m must not be read for it afterwards. If an id
    // occurs twice, the later entry wins.
    const std::string id = m.GetID();
    localMap[id] = std::move(m);
  }
  for (auto m : cloud.Mappings) {
    const std::string id = m.GetID();
    cloudMap[id] = std::move(m);
  }
  // Gone only when its device was listed in full: a short or failed device
  // listing must not stop every mapping on this machine.
  auto [_, gone] = CompareMappingMap(localMap, cloudMap, ctx_.GetClock().Now(), cloud.CompletedDevices);
  if (!gone.empty()) {
    logger_.Infof("TryToRemoveSyncMapping", log::String("CloudMappingList", GetMappingListStr(cloud.Mappings)),
                  log::String("LocalMappingList", GetMappingListStr(local)));
  }
  for (auto& m : gone) {
    if (m.State == entity::kStateAbnormal) continue;
    const std::string id = m.GetID();
    logger_.Infof("CloudSyncMappingDel", log::String("SyncMappingID", id), log::String("SyncRootID", m.SyncRootID),
                  log::String("Name", m.Name));
    // A mapping leaves the result only once its stop succeeded. With local a, b, c and gone b, c,
    // if b stops and c fails, the result is a and c, and the sync root of c is still checked in
    // this pass.
    if (auto err = mappings_->AbnormalStopSyncEngine(ctx_, id, ErrCloudSyncMappingNotExist)) {
      logger_.Errorf("GetSyncEngineErr", log::String("SyncMappingID", id), log::Error(err));
      continue;
    }
    localMap.erase(id);
  }
  return localMap;
}

void SyncMappingWatcher::abnormalStopSyncEngine(const std::string& id, const clienterror::Error& reason) {
  if (auto err = mappings_->AbnormalStopSyncEngine(ctx_, id, reason)) {
    logger_.Errorf("GetSyncEngineErr", log::String("SyncMappingID", id), log::Error(err));
  }
}

bool SyncMappingWatcher::checkActionIsDecreased(entity::SyncMapping& m, const SyncRootResult& r) {
  {
    std::lock_guard l(passMu_);
    // Without the drive set, own drives can't be told from others, so the check is skipped rather
    // than stopping a mapping on the user's own drive.
    if (!myDriveSet_) {
      logger_.Warnf("CheckActionIsDecreasedSkip", log::String("SyncMappingID", m.GetID()));
      return false;
    }
    if (myDriveSet_->contains(m.DriveID)) return false;
  }
  if (!r.File) return false;
  const std::set<std::string> have(r.File->ActionList.begin(), r.File->ActionList.end());
  auto it = ExpActionsMap().find(m.SyncMode.Value);
  // A mode missing from the table has no required actions and never counts as decreased.
  if (it == ExpActionsMap().end()) return false;
  for (const auto& action : it->second) {
    // One missing action is enough. A root lacking only FILE.DOWNLOAD returns true for fullsync
    // but false for backup, whose list doesn't contain it; extra actions are ignored.
    if (!have.contains(action)) {
      logger_.Infof("CloudSyncRootActionDecreased", log::String("SyncMappingID", m.GetID()),
                    log::String("SyncRootID", m.SyncRootID), log::String("ExpAction", action));
      return true;
    }
  }
  return false;
}

}  // namespace sylvane::service
