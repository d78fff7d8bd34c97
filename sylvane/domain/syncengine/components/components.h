#pragma once

// What a sync engine reaches of its mapping's components: snapshots, the
// cursor repository, the event processor, the conflict resolver, the
// operation handlers, progress and the task manager, and the lifecycle
// Start, Pause, Resume, Stop. The engine calls the lifecycle one call at a
// time (Stop on the turn loop's thread as it ends); the accessors may be
// called from any thread between construction and Stop.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/domain/confilictresolver/conflict_resolver.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/fseventprocessor/bidirectional_processor.h"
#include "sylvane/domain/repo/delta_cursor_repo.h"
#include "sylvane/domain/repo/history_repo.h"
#include "sylvane/domain/snapshot/snapshot.h"
#include "sylvane/domain/snapshot/deleted_ids.h"
#include "sylvane/domain/snapshot/store_gate.h"
#include "sylvane/domain/syncengine/components/neighbours.h"
#include "sylvane/domain/syncengine/components/repo_factory.h"
#include "sylvane/domain/syncengine/progress/progress.h"
#include "sylvane/domain/vesk/vesk.h"

namespace sylvane::components {

// Whether a cloud file's record with nothing of it here is one no report
// will bring down again: settled, or marked to come down while no work is
// in flight (a rename of it aimed at a conflict name settled no record,
// and its later reports found it in place).
bool CloudRecordLeftWithNothingHere(const entity::RemoteSnapshotEntry& cloud);

// Whether the cloud revision `cloud` records is one whose download was
// lost: recorded as on its way down over the file `here` records, which is
// on disk unchanged (inode, size and time as given) since it was synced
// with an older revision of that cloud file. Judged while no work is in
// flight, no download is coming; the bytes here are that older revision's
// (the cloud keeps it), so bringing the new one loses nothing.
bool CloudEditNeverCameDown(const entity::LocalSnapshotEntry& here, const entity::RemoteSnapshotEntry& cloud,
                            std::uint64_t inode, std::int64_t size, std::int64_t modNanos);

// A cloud item the records lost track of: what the cloud's listing holds
// at a local path now, or nothing where the records still hold an item.
struct CloudReread {
  std::string path;                      // full local path
  std::optional<vesk::FileInfo> listed;  // none: gone from its folder's listing
};

using LocalSnapshotT = snapshot::Snapshot<entity::LocalSnapshotEntry>;
using RemoteSnapshotT = snapshot::Snapshot<entity::RemoteSnapshotEntry>;

struct SnapshotSet {
  std::shared_ptr<LocalSnapshotT> LocalSnapshot;
  std::shared_ptr<RemoteSnapshotT> RemoteSnapshot;
  // Held by writers that change both snapshots together; may be null.
  std::shared_ptr<snapshot::StoreGate> Gate;
  // The cloud items this engine deleted lately (see DeletedCloudIDs).
  std::shared_ptr<snapshot::DeletedCloudIDs> Deleted = std::make_shared<snapshot::DeletedCloudIDs>();
  // Local first, then remote, each when present; stops at the first error.
  clienterror::Error Clear(const runtime::Context& ctx) const;
  // Remote first, then local, inside the gate: a local entry stored as
  // synced always has its cloud record stored with it or before it. Stops
  // at the first error; `remoteFailed` tells which side it came from.
  clienterror::Error Store(const runtime::Context& ctx, bool* remoteFailed = nullptr) const;
};

// Both snapshots over their databases (repositories from `repos`), rooted
// at the mapping's folders; only entries in state Synced are ever written.
clienterror::Result<SnapshotSet> NewSnapshotSet(RepoFactory& repos, const std::string& rootPath,
                                                const std::string& driveID, const std::string& syncRootID,
                                                const std::string& localRootID, const sqlite::DatabaseFile& localDB,
                                                const sqlite::DatabaseFile& remoteDB, const log::Logger& logger);

// Completion and counters of the engine (the turn loop asks IsCompleted).
class ProgressProcessor {
 public:
  virtual ~ProgressProcessor() = default;
  virtual progress::ProgressPtr GetUploadProgress() = 0;
  virtual progress::ProgressPtr GetDownloadProgress() = 0;
  virtual clienterror::Error Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsCompleted() = 0;
  virtual void ResetProcessCnt() = 0;
};
using ProgressProcessorPtr = std::shared_ptr<ProgressProcessor>;

class Components {
 public:
  virtual ~Components() = default;
  virtual confilictresolver::ConflictResolverPtr CflctResolver() = 0;
  virtual std::shared_ptr<repo::RemoteDeltaCursorRepo> DeltaRepo() = 0;
  virtual std::shared_ptr<fseventprocessor::BidirectionalEventProcessor> EventProcessor() = 0;
  virtual std::shared_ptr<repo::HistoryRepo> GetHistoryRepo(std::string_view direction) = 0;
  // The upload handler for exactly "upload", else the download handler.
  virtual SyncOperationHandlerPtr OperationHandler(std::string_view direction) = 0;
  virtual void Pause() = 0;
  virtual progress::ProgressPtr Progress(std::string_view direction) = 0;
  virtual ProgressProcessorPtr GetProgressProcessor() = 0;
  virtual clienterror::Error Resume() = 0;
  virtual const SnapshotSet& GetSnapshotSet() = 0;
  virtual clienterror::Error Start() = 0;
  // The reason the engine stops, or none. Never fails; idempotent.
  virtual void Stop(const clienterror::Error& reason) = 0;
  virtual TaskManagerPtr GetTaskManager() = 0;
  // True while a full scan of this run ended with folders it could not
  // read: the scan is still pending and the cloud cursor must not be saved.
  virtual bool ScanIncomplete() { return false; }
  // True while a full scan of this run (the local one of a start or a
  // resume, or a combined one) has not handed over all it found.
  virtual bool ScanPending() { return false; }
  // True while events wait for the next pass (a change the watcher or the
  // cloud's feed reported, a local scan's items); retries not yet due do
  // not count. Never waits: the agreement check gives way on it.
  virtual bool WorkWaiting() { return false; }
  // The agreement check found these paths apart: read the local side again
  // so the next turns see what the watcher did not report.
  virtual void Recheck(const std::vector<std::string>& paths) { (void)paths; }
  // The agreement check found the cloud apart from records that agree with
  // the disk: the items go to the cloud side as a scan's reports of them, so
  // the next turn plans what brings the sides together. Never waits.
  virtual void RecheckCloud(const std::vector<CloudReread>& items) { (void)items; }
  // Files whose cloud record is gone: their local records go too, so the
  // local side read again finds those still on disk new and sends them up
  // (keeping the bytes is the safe side), and a record of one gone from
  // disk as well stops holding the sides apart; so does a folder's gone
  // from disk, with the records below it. A path whose cloud record is
  // back, or a failed or canceled item, is left alone.
  virtual void ForgetLocalRecords(const std::vector<std::string>& paths) { (void)paths; }
  // Cloud records of files with neither the file nor a local record here
  // (CloudRecordLeftWithNothingHere): each goes to the cloud side again as
  // a scan's report of a file it does not know, its record dropped first,
  // so it comes down. A path that holds something again, or whose record
  // moved on or is no longer such a file's, is left alone. So does, as a
  // scan's report of its edit, a
  // cloud revision whose download was lost (CloudEditNeverCameDown, judged
  // again here).
  virtual void BringDownCloudRecords(const std::vector<std::string>& paths) { (void)paths; }
  // Backup mode only; the full-sync components ignore it.
  virtual void SetEnableDeleteOperation(bool) {}
};
using ComponentsPtr = std::shared_ptr<Components>;

}  // namespace sylvane::components
