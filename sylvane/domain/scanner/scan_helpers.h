#pragma once

// Readers the scanners share: a local item, a local folder and the local
// snapshot's children (local helper), and a cloud folder through the drive
// facade with throttling retries and the remote snapshot's children (remote
// helper). One helper per scan worker; a helper is used by its worker's
// thread only, its snapshot and facade are shared and thread-safe.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
  LocalItem GetScanFileInfo(const ScanWorkerTask<E>& task, const std::string& path);
  // The record handed on as a create (or delete) event, with the record.
  LocalItem ProcessLocalFile(const ScanWorkerTask<E>& task, const std::string& path);
  // A folder's entries by name; a failure logs and gives none.
  std::map<std::string, LocalDirEntry> GetLocalDirEntryMap(const std::string& path);
  // The entries sorted by name, or the read failure (an OS failure that
  // fs::IsPermissionError can tell).
  static clienterror::Result<std::vector<LocalDirEntry>> ReadLocalDir(const std::string& path);
  // The local snapshot's children of the path by name; none on failure.
  std::unordered_map<std::string, std::shared_ptr<entity::LocalSnapshotEntry>> GetLocalSnapshotChildren(
      const std::string& path);
  // Each Synced child is looked at again: gone gives a delete event.
  void ProcessLocalSnapshot(const ScanWorkerTask<E>& task,
                            const std::unordered_map<std::string, std::shared_ptr<entity::LocalSnapshotEntry>>& left);

  const log::Logger& Logger() const { return logger_; }

 private:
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
  clienterror::Result<ListResult> ListVeskFiles(const ScanWorkerTask<E>& task, const std::string& marker, int limit);
  // Every record of the task's cloud folder, in order; throttled pages are
  // tried again after min(10 x attempt, maxWait) ms plus 0-29 ms, up to
  // maxRetryTimes, on the context's clock.
  clienterror::Error ProcessCloudFileForEach(const ScanWorkerTask<E>& task,
                                             const std::function<void(const ScanFileInfo&)>& fn);
  std::unordered_map<std::string, std::shared_ptr<entity::RemoteSnapshotEntry>> GetRemoteSnapshotChildren(
      const std::string& path);
  // Each Synced child that the listing no longer shows: a delete event.
  void ProcessRemoteSnapshot(const ScanWorkerTask<E>& task,
                             const std::unordered_map<std::string, std::shared_ptr<entity::RemoteSnapshotEntry>>& left);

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

// RFC 3339 with exactly three fraction digits and "Z" or a numeric offset.
clienterror::Result<runtime::Time> ParseCloudUpdateTime(std::string_view text);

// Waits `d` on the context's clock; false when the context ended first.
bool SleepWithContext(const runtime::Context& ctx, runtime::Duration d);

}  // namespace sylvane::scanner
