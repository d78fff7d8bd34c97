#pragma once

// Readers the scanners share: a local item, a local folder and the local
// snapshot's children (local helper), and a cloud folder through the drive
// facade with throttling retries and the remote snapshot's children (remote
// helper). One helper per scan worker; a helper is used by its worker's
// thread only, its snapshot and facade are shared and thread-safe.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "sylvane/common/runtime/timetext.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/scanner/scanner.h"
#include "sylvane/domain/snapshot/snapshot.h"
#include "sylvane/domain/vesk/vesk.h"

namespace sylvane::scanner {

using LocalSnapshot = snapshot::Snapshot<entity::LocalSnapshotEntry>;
using RemoteSnapshot = snapshot::Snapshot<entity::RemoteSnapshotEntry>;
// The include and exclude filter: true leaves the item out.
using SkipScanFilter = std::function<bool(const std::string& path, const fs::FileInfo& info)>;

// One entry of a local folder.
struct LocalDirEntry {
  std::string name;
  unsigned char type = 0;  // d_type
};

struct LocalItem {
  std::optional<ScanFileInfo> info;  // none: nothing to report
  bool deleted = false;
  std::optional<fs::FileInfo> stat;  // the status read with the id
};

template <class E>
class BaseLocalScanHelper {
 public:
  BaseLocalScanHelper(const runtime::Context& ctx, std::shared_ptr<LocalSnapshot> localSnapshot,
                      SkipScanFilter shouldSkipScan, std::shared_ptr<watcher::StatIdGenerator> idGenerator,
                      log::Logger logger, std::shared_ptr<const EventFactory<E>> evtFactory);

  void SetSkipScanFilter(SkipScanFilter f) { shouldSkipScan_ = std::move(f); }

  // Stat with a sequence id, filter, inode: the record of one local item.
  // The task's own item is stat'ed through its parent's descriptor when it
  // has one; a child of the task through `dirFd` when given. A stat that
  // fails for another reason than a missing item, a busy item or
  // permission is a failure of the scan (it is not whole). A symbolic link
  // is reported only when its target lies inside the sync root, with the
  // link's own inode, so it never stands for the item at its real path.
  LocalItem GetScanFileInfo(const ScanWorkerTask<E>& task, const std::string& path, int dirFd = -1);
  // The record handed on as a create (or delete) event, with the record.
  LocalItem ProcessLocalFile(const ScanWorkerTask<E>& task, const std::string& path, int dirFd = -1);
  // The same for an entry the task's folder listed: one gone by its stat
  // went while the scan ran and is not reported (an empty item), or its
  // delete would be read before the watcher's report of where it went.
  LocalItem ProcessListedFile(const ScanWorkerTask<E>& task, const std::string& path, int dirFd = -1);
  // An entry of the task's folder whose status its listing read: unless it
  // is a folder to walk (false: it needs a task of its own, and `path` and
  // `st` are left as they were), handed on here as its own task would, and
  // `path` and `st` are taken (true). One gone by its stat is not reported.
  bool ProcessListedEntry(const ScanWorkerTask<E>& task, std::string& path, watcher::StatAndSeqID& st);
  // Stats the folder's entries (and draws their ids) ahead, in batches
  // under the generator's lock, for their tasks to use.
  std::vector<watcher::StatAndSeqID> PreStatEntries(int dirFd, const std::vector<std::string>& names,
                                                    const std::vector<std::string>& paths);
  // An open folder's entries (kept open) sorted by name, or the read failure
  // (an OS failure that fs::IsPermissionError can tell); `path` names it in
  // failures.
  static clienterror::Result<std::vector<LocalDirEntry>> ReadLocalDirFd(int dirFd, const std::string& path);
  // Opens the task's folder: by its path, or relative to its parent's
  // descriptor when the task has one. Links are not followed.
  static clienterror::Result<std::shared_ptr<const LocalDirFd>> OpenLocalDir(const ScanWorkerTask<E>& task);
  // The local snapshot's children of the path by name; none on failure.
  std::unordered_map<std::string, std::shared_ptr<entity::LocalSnapshotEntry>> GetLocalSnapshotChildren(
      const std::string& path);
  // Each Synced child is looked at again: gone gives a delete event. With
  // `dirFd` (the task's open folder) children are looked at relative to it.
  void ProcessLocalSnapshot(const ScanWorkerTask<E>& task,
                            const std::unordered_map<std::string, std::shared_ptr<entity::LocalSnapshotEntry>>& left,
                            int dirFd = -1);

  // Whether a local record holds the item of inode text `id`.
  bool IsRecorded(const std::string& id) const {
    if (!localSnapshot_) return false;
    auto got = localSnapshot_->GetFileByID(ctx_, id);
    return got && *got != nullptr;
  }
  // Whether the folder read at `path` (inode text `folderID`) is another than
  // the one recorded there, and the recorded one stands beside it under
  // another name: renamed between its listing and this read, another
  // folder made at its name. The records below `path` are that folder's.
  bool RecordedFolderStandsBeside(const std::string& path, const std::string& folderID) const;
  // Where the recent record moves took a folder once recorded at `path`.
  std::string PathAfterRecentMoves(const std::string& path) const {
    return localSnapshot_ ? localSnapshot_->PathAfterRecentMoves(path) : path;
  }

  const log::Logger& Logger() const { return logger_; }

 private:
  // The record of the item at `path` from its status `st`; `child`: an
  // item of the task's folder rather than the task's own.
  LocalItem RecordOf(const ScanWorkerTask<E>& task, std::string path, watcher::StatAndSeqID st, bool child);

  runtime::Context ctx_;
  std::shared_ptr<LocalSnapshot> localSnapshot_;
  SkipScanFilter shouldSkipScan_;
  std::shared_ptr<watcher::StatIdGenerator> idGenerator_;
  log::Logger logger_;
  std::shared_ptr<const EventFactory<E>> evtFactory_;
};

// Waits between throttled tries: the wait for a try, and its random part.
using JitterFunc = std::function<int()>;  // 0..29 ms

template <class E>
class BaseRemoteScanHelper {
 public:
  BaseRemoteScanHelper(const runtime::Context& ctx, std::shared_ptr<RemoteSnapshot> remoteSnapshot,
                       std::shared_ptr<const EventFactory<E>> evtFactory,
                       std::shared_ptr<watcher::StatIdGenerator> idGenerator, log::Logger logger,
                       std::shared_ptr<vesk::Vesk> vesk);

  void SetMaxRetryTimes(int n) { maxRetryTimes_ = n; }
  void SetMaxWaitDuration(int ms) { maxWaitDuration_ = ms; }
  void SetJitter(JitterFunc f) { jitter_ = std::move(f); }

  struct ListResult {
    std::vector<ScanFileInfo> records;
    std::string nextMarker;
  };
  // Pages from `marker` until `limit` records are gathered or the last
  // page; items whose names cannot stay inside their folder are skipped.
  // A next-page marker that leads back to a page already listed from
  // (`seen`, when given, gathers them) ends the listing as a failed page:
  // it would never end.
  clienterror::Result<ListResult> ListVeskFiles(const ScanWorkerTask<E>& task, const std::string& marker, int limit,
                                                std::set<std::string>* seen = nullptr);
  // Every record of the task's cloud folder, in order; throttled pages are
  // tried again after min(10 x attempt, maxWait) ms plus 0-29 ms, up to
  // maxRetryTimes, on the context's clock.
  clienterror::Error ProcessCloudFileForEach(const ScanWorkerTask<E>& task,
                                             const std::function<void(const ScanFileInfo&)>& fn);
  std::unordered_map<std::string, std::shared_ptr<entity::RemoteSnapshotEntry>> GetRemoteSnapshotChildren(
      const std::string& path);
  // The records of the task's cloud folder: found by its id, whose record
  // need not stand at the listed place (names swapped or rotated while no
  // report reached the engine); by the place when the id is not recorded.
  std::unordered_map<std::string, std::shared_ptr<entity::RemoteSnapshotEntry>> GetRemoteSnapshotChildrenOf(
      const ScanWorkerTask<E>& task);
  // Notes a listed id in the job, for the deletes held until it ends.
  void NoteListed(const ScanWorkerTask<E>& task, const std::string& fileID);
  // Each Synced child that the listing no longer shows: a delete event,
  // dated no earlier than `listedFrom`, when the listing was asked for;
  // marked when the job listed the id anywhere.
  void ProcessRemoteSnapshot(const ScanWorkerTask<E>& task,
                             const std::unordered_map<std::string, std::shared_ptr<entity::RemoteSnapshotEntry>>& left,
                             runtime::Time listedFrom);

 private:
  runtime::Context ctx_;
  std::shared_ptr<RemoteSnapshot> remoteSnapshot_;
  std::shared_ptr<const EventFactory<E>> evtFactory_;
  std::shared_ptr<watcher::StatIdGenerator> idGenerator_;
  log::Logger logger_;
  std::shared_ptr<vesk::Vesk> vesk_;
  int maxRetryTimes_ = 100;
  int maxWaitDuration_ = 1000;  // ms
  JitterFunc jitter_;
};

// The sync root with its links resolved, for the tasks' link checks; empty
// when it cannot be resolved (then no link is followed).
std::shared_ptr<const std::string> ResolvedScanRoot(const std::string& rootPath);

// A cloud listing whose next-page marker repeats.
SYLVANE_ERROR_CODE(ErrRepeatedNextMarker);

// RFC 3339 with exactly three fraction digits and "Z" or a numeric offset.
clienterror::Result<runtime::Time> ParseCloudUpdateTime(std::string_view text);

// Waits `d` on the context's clock; false when the context ended first.
bool SleepWithContext(const runtime::Context& ctx, runtime::Duration d);

}  // namespace sylvane::scanner
