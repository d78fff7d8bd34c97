#pragma once

// The components of one engine: the mapping's databases, snapshots, cursor
// repository, queues, watchers, scanners, processors, handlers, progress
// processor and task manager, built from the option and driven through
// Start, Pause, Resume and Stop (one call at a time, by the engine). The
// accessors may be called from any thread between construction and Stop.
// Neighbours without a subsystem here (task manager, operation handlers,
// the cloud change feed) come from the option's constructor hooks.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/domain/fseventprocessor/bidirectional_processor.h"
#include "sylvane/domain/scanner/combined/combine_file_scanner.h"
#include "sylvane/domain/scanner/local_file_scanner.h"
#include "sylvane/domain/syncengine/components/components.h"
#include "sylvane/domain/syncengine/components/event_queue_set.h"
#include "sylvane/domain/syncengine/components/option.h"
#include "sylvane/domain/syncengine/components/progress_processor.h"
#include "sylvane/domain/watcher/local/local_file_watcher.h"

namespace sylvane::components {

// The mapping's database files under its data directory M.
struct DBSet {
  std::string dbDir;
  sqlite::DatabaseFile EventDB, LocalSnapshotDB, RemoteSnapshotDB, UploadHistoryDB, DownloadHistoryDB, DeltaCursorDB,
      LocalRetryDB, RemoteRetryDB;
  bool closeHisRepo = false;
  void Close();
};
// Opens "lsnp" and "rsnp" into `set`; a damaged one (pages, or no regular
// file in its place) is logged ("SnapshotDBDamaged") and set aside with its
// partner and the cursor as "<name>.damaged-<ms>" before fresh ones open.
clienterror::Error OpenSnapshotStores(const Option& opt, DBSet& set);
// Removes M/evt first (a missing folder is fine), then opens every file.
clienterror::Result<std::shared_ptr<DBSet>> NewDBSet(const Option& opt);

// What the local watcher calls when it has lost events: a new local scan of
// the root, whose events reach the scanner's default handler (the full-scan
// queue); the engine is told it has work. Does nothing once the scanner is
// gone.
watcher::RescanFunc NewLocalRescanFunc(std::weak_ptr<scanner::LocalFileScanner> localScanner, OptionPtr opt);

// A cloud full-scan report of an item the agreement check found apart from
// the records: a listed item's create, or the delete of a settled record the
// listing lacks. Null when it cannot be judged: a listed item without an id
// or a time, a record on its way up or down, nothing recorded.
fsevent::EventPtr CloudRereadEvent(const runtime::Context& ctx, const CloudReread& item, RemoteSnapshotT* records,
                                   watcher::StatIdGenerator& ids);

// A cloud full-scan report of a file the cloud side records at `path`
// (CloudRecordLeftWithNothingHere) while neither the file nor a local record
// is here: its create, as if first listed. Null where anything is at the
// path again, a local item moved from there, or the record is no such file's.
fsevent::EventPtr CloudRecordComesDownEvent(const runtime::Context& ctx, const std::string& path, LocalSnapshotT& local,
                                            RemoteSnapshotT& remote, watcher::StatIdGenerator& ids);

// A cloud full-scan report of the edit whose download was lost at `path`
// (CloudEditNeverCameDown, judged on the disk and both records now): the
// record's revision as a scan lists it. Null otherwise.
fsevent::EventPtr CloudEditComesDownEvent(const runtime::Context& ctx, const std::string& path, LocalSnapshotT& local,
                                          RemoteSnapshotT& remote, watcher::StatIdGenerator& ids);

class BaseComponents final : public Components {
 public:
  // Builds everything; on failure releases what it built.
  static clienterror::Result<std::shared_ptr<BaseComponents>> New(OptionPtr opt,
                                                                  confilictresolver::ConflictResolverPtr resolver);
  ~BaseComponents() override;

  confilictresolver::ConflictResolverPtr CflctResolver() override { return resolver_; }
  std::shared_ptr<repo::RemoteDeltaCursorRepo> DeltaRepo() override { return deltaRepo_; }
  std::shared_ptr<fseventprocessor::BidirectionalEventProcessor> EventProcessor() override;
  std::shared_ptr<repo::HistoryRepo> GetHistoryRepo(std::string_view direction) override;
  SyncOperationHandlerPtr OperationHandler(std::string_view direction) override;
  void Pause() override;
  progress::ProgressPtr Progress(std::string_view direction) override;
  ProgressProcessorPtr GetProgressProcessor() override;
  clienterror::Error Resume() override;
  const SnapshotSet& GetSnapshotSet() override { return snapshotSet_; }
  clienterror::Error Start() override;
  void Stop(const clienterror::Error& reason) override;
  TaskManagerPtr GetTaskManager() override { return taskManager_; }
  // Also while a combined scan has not finished whole: a cursor saved
  // meanwhile would let the next start skip what it had not reached.
  bool ScanIncomplete() override { return scanIncomplete_.load() || combinePending_.load(); }
  bool ScanPending() override { return combinePending_.load() || localScanPending_.load(); }
  void SetEnableDeleteOperation(bool enable) override;
  bool WorkWaiting() override;
  // A new local scan of the root (one at a time, as for lost events).
  void Recheck(const std::vector<std::string>& paths) override;
  // Into the cloud full-scan queue: a listed item as a scan's create, a
  // recorded one the listing lacks as a scan's delete of its record.
  void RecheckCloud(const std::vector<CloudReread>& items) override;
  void ForgetLocalRecords(const std::vector<std::string>& paths) override;
  void BringDownCloudRecords(const std::vector<std::string>& paths) override;

  // The cursor check: sets the option's cursor and, when there is none or
  // it is too old, the combined-scan flag (clearing cursor and snapshots).
  clienterror::Error initDeltaCursor();

 private:
  explicit BaseComponents(OptionPtr opt, confilictresolver::ConflictResolverPtr resolver)
      : opt_(std::move(opt)), resolver_(std::move(resolver)) {}

  // The sets rebuilt by every resume.
  struct Workers {
    EventQueueSetPtr queues;
    std::shared_ptr<ProgressProcessorImpl> progress;
    OperationHandlerPair handlers;
    std::shared_ptr<watcher::LocalFileWatcher> localWatcher;
    std::shared_ptr<watcher::Watcher> cloudWatcher;
    std::shared_ptr<scanner::LocalFileScanner> localScanner;
    std::shared_ptr<scanner::CombineFileScanner> combineScanner;
    std::shared_ptr<fseventprocessor::BidirectionalEventProcessor> processor;
    watcher::RescanFunc rescan;  // a new local scan of the root
  };
  clienterror::Result<std::shared_ptr<Workers>> buildWorkers(bool initWatchers, const char* initErrName);
  clienterror::Error startScan(const Workers& w);
  void stopWorkers(const Workers& w, bool pauseTransfers);
  std::shared_ptr<Workers> workers() const;
  void destroy();

  OptionPtr opt_;
  confilictresolver::ConflictResolverPtr resolver_;
  std::shared_ptr<DBSet> dbSet_;
  SnapshotSet snapshotSet_;
  HistoryRepoSet historyRepoSet_;
  TaskManagerPtr taskManager_;
  std::shared_ptr<repo::RemoteDeltaCursorRepo> deltaRepo_;
  void clearCursorIfScanUnfinished();
  std::atomic<bool> scanIncomplete_{false};
  std::atomic<bool> combinePending_{false};
  std::atomic<bool> localScanPending_{false};
  // Backup mode's delete switch as last set: 0 off, 1 on, -1 never set.
  // Every Resume builds new handlers, which take it over.
  std::atomic<int> enableDelete_{-1};
  mutable std::mutex mu_;  // the workers pointer
  std::shared_ptr<Workers> workers_;
  std::mutex stopMu_;
  bool stopped_ = false;
};

clienterror::Result<ComponentsPtr> NewBackupComponents(const OptionPtr& opt);
clienterror::Result<ComponentsPtr> NewFullSyncComponents(const OptionPtr& opt);

}  // namespace sylvane::components
