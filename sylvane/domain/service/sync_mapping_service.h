#pragma once

// The per-user mapping service: creates a mapping after checking that its
// folder may be synchronised, drives its engine through start, stop, pause,
// resume, delete and update, records engine state changes, lists mappings
// and merges the table with the cloud's list at construction. Thread-safe:
// RPC threads, the automatic start, the watcher and the health monitor call
// it at once; the cache, repositories and engine starter lock themselves.
// Records are handed out as copies, so callers never see a half-written one.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sylvane/common/log/logger.h"
#include "sylvane/domain/repo/history_repo.h"
#include "sylvane/domain/service/device_service.h"
#include "sylvane/domain/service/opt/sync_mapping_update_opt.h"
#include "sylvane/domain/service/sync_engine_starter.h"
#include "sylvane/domain/service/sync_history_repo_factory.h"
#include "sylvane/domain/service/sync_mapping_cache.h"

namespace sylvane::service {

SYLVANE_ERROR_CODE(ErrSyncMappingNotFound);
SYLVANE_ERROR_CODE(ErrLocalRootPathNotExist);
SYLVANE_ERROR_CODE(ErrLocalRootPathNoPermission);
SYLVANE_ERROR_CODE(ErrStatLocalRootPathFailed);
SYLVANE_ERROR_CODE(ErrLocalRootPathIsNotDir);
SYLVANE_ERROR_CODE(ErrInvalidLocalPath);
SYLVANE_ERROR_CODE(ErrUnsupportedDriveType);
SYLVANE_ERROR_CODE(ErrUnsupportedFsType);
SYLVANE_ERROR_CODE(ErrDeviceRemoved);
SYLVANE_ERROR_CODE(ErrCloudRootPathNotExist);
SYLVANE_ERROR_CODE(ErrCloudRootPathNoPermission);
SYLVANE_ERROR_CODE(ErrCloudSyncMappingNotExist);
// The RPC layer reports this text as its own path-conflict error.
SYLVANE_ERROR_CODE(ErrSyncPathConflict);

inline constexpr std::string_view kTopicEngineAbnormalStop = "EngineAbnormalStop";

// Names of sync-root folders at the cloud. Implemented over the user's drive
// facade; must be thread-safe.
class SyncRootNameSource {
 public:
  virtual ~SyncRootNameSource() = default;
  virtual clienterror::Result<std::string> GetFileName(const runtime::Context& ctx, const std::string& driveID,
                                                       const std::string& fileID) = 0;
  // Request id to the name, for the ids whose folder could be read.
  virtual clienterror::Result<std::map<std::string, std::string>> BatchGetFileName(
      const runtime::Context& ctx, const std::vector<entity::SyncMapping>& mappings) = 0;
};

// What the cloud listed for this machine's devices, in local form, and the
// names of the devices whose listing was complete.
struct CloudMappingListing {
  std::vector<entity::SyncMapping> Mappings;
  std::set<std::string> CompletedDevices;
};

struct SyncMappingServiceOptions {
  std::string DomainID;
  std::string UserID;
  std::string DataPath;  // engine data folders live below it
  // This installation's own id (made once, kept in the data folder): its
  // mappings carry it at the cloud, which lists mappings by device name,
  // a name clones of one machine share. Empty: every listed mapping of
  // the device name may be this installation's.
  std::string InstallationID;
  std::shared_ptr<repo::SyncMappingRepo> MappingRepo;
  std::shared_ptr<DeviceService> Devices;
  std::shared_ptr<repo::CloudSyncMappingClient> CloudMappings;
  std::shared_ptr<SyncRootNameSource> RootNames;
  std::shared_ptr<SyncEngineStarter> Engines;
  HistoryRepoOpener OpenHistoryRepo;
  // The history stores shared with the engines; empty: made over OpenHistoryRepo.
  std::shared_ptr<SyncHistoryRepoFactoryImpl> HistoryRepos;
  // The user's event bus: (topic, a copy of the record).
  std::function<void(std::string_view, const entity::SyncMapping&)> Publish;
  // File-system types a mapping may live on, lower case.
  std::set<std::string> AllowedFsTypes{"ext4", "xfs", "btrfs", "f2fs"};
  // The type number (statfs f_type) of the file system a folder itself lies
  // on; empty: statfs.
  std::function<clienterror::Result<std::int64_t>(const std::string&)> PathFsType;
  log::Logger Logger;
};

class SyncMappingServiceImpl : public std::enable_shared_from_this<SyncMappingServiceImpl> {
 public:
  // Builds the service, registers its engine callbacks and merges the table
  // with the cloud's list; a failed merge fails the construction.
  static clienterror::Result<std::shared_ptr<SyncMappingServiceImpl>> New(const runtime::Context& ctx,
                                                                          SyncMappingServiceOptions opt);
  ~SyncMappingServiceImpl();
  SyncMappingServiceImpl(const SyncMappingServiceImpl&) = delete;
  SyncMappingServiceImpl& operator=(const SyncMappingServiceImpl&) = delete;

  clienterror::Result<entity::SyncMapping> CreateSyncMapping(const runtime::Context& ctx, entity::SyncMapping m);

  clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context& ctx, const std::string& id);
  clienterror::Result<entity::SyncMapping> StartSyncMapping(const runtime::Context& ctx, const std::string& id);
  clienterror::Result<entity::SyncMapping> StopSyncMapping(const runtime::Context& ctx, const std::string& id);
  clienterror::Result<entity::SyncMapping> PauseSyncMapping(const runtime::Context& ctx, const std::string& id);
  clienterror::Result<entity::SyncMapping> ResumeSyncMapping(const runtime::Context& ctx, const std::string& id);
  clienterror::Result<entity::SyncMapping> DeleteSyncMapping(const runtime::Context& ctx, const std::string& id);
  clienterror::Result<entity::SyncMapping> UpdateSyncMapping(const runtime::Context& ctx, const std::string& id,
                                                             const std::vector<opt::UpdateOptFunc>& opts);
  void SetSyncStateChangeCallback(EngineStateCallback fn);

  clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(const runtime::Context& ctx);
  clienterror::Result<CloudMappingListing> ListCloudSyncMapping(const runtime::Context& ctx);
  clienterror::Error RemoveSyncMappingByDevice(const runtime::Context& ctx, const std::string& deviceName);
  clienterror::Error MergeMappingList(const runtime::Context& ctx);

  clienterror::Result<std::vector<entity::HistoryEntry>> ListSyncHistory(const runtime::Context& ctx,
                                                                         const std::string& id,
                                                                         const repo::ListHistoryOption& opt);
  clienterror::Error ClearSyncHistory(const runtime::Context& ctx, const std::string& id, const repo::ClearOption& opt);
  clienterror::Error DeleteSyncHistory(const runtime::Context& ctx, const std::string& id, std::uint32_t entryID);
  std::pair<std::int64_t, clienterror::Error> GetSyncHistoryCount(const runtime::Context& ctx, const std::string& id);

  // The engine callbacks, as registered on the engine starter.
  void OnEngineStateChange(const std::string& id, int from, int to, const std::string& stopReason);
  void OnRootInodeChanged(const entity::SyncMapping& m, const std::string& curInode);

  // Tombstones of deleted mappings still waiting for removal.
  std::size_t PendingTombstones();

  // The user's engines, as the service drives them.
  const std::shared_ptr<SyncEngineStarter>& Engines() const { return opt_.Engines; }

 private:
  explicit SyncMappingServiceImpl(const runtime::Context& ctx, SyncMappingServiceOptions opt);

  clienterror::Error validateLocalRootPath(const runtime::Context& ctx, const std::string& path,
                                           const std::string& driveType, const std::string& selfID);
  // ErrUnsupportedFsType unless the folder's own file system is of the
  // partition's type.
  clienterror::Error checkOwnFsType(const std::string& path, const entity::Partition& part) const;
  clienterror::Result<std::string> convertToLocalPathOnCloud(const runtime::Context& ctx, const std::string& path,
                                                             const std::string& fsID,
                                                             const entity::DeviceModel& device);
  clienterror::Error checkMergedMapping(const runtime::Context& ctx, entity::SyncMapping& m);
  clienterror::Result<std::vector<entity::SyncMapping>> listDeviceMapping(const runtime::Context& ctx,
                                                                          const entity::DeviceModel& device);
  clienterror::Result<std::pair<std::string, std::string>> getLocalPathAndFsID(const runtime::Context& ctx,
                                                                               const std::string& deviceName,
                                                                               const entity::SyncMapping& m);
  void fillCloudName(const runtime::Context& ctx, std::vector<entity::SyncMapping>& records);
  void fillSyncMappingState(const SyncMappingPtr& m);
  // The record with a running, unfinished engine's pending reason as its
  // stop reason.
  entity::SyncMapping withPendingReason(entity::SyncMapping rec);
  entity::SyncMapping snapshot(const SyncMappingPtr& m);
  clienterror::Error startSyncMapping(const runtime::Context& ctx, const SyncMappingPtr& m);
  clienterror::Error stopSyncMapping(const runtime::Context& ctx, const SyncMappingPtr& m);
  clienterror::Result<entity::SyncMapping> updateSyncMapping(const runtime::Context& ctx, const SyncMappingPtr& m,
                                                             const std::vector<opt::UpdateOptFunc>& opts);
  std::string engineDbPath(const std::string& id) const;
  void buryEngineFolder(const std::string& id);
  void reapLoop();
  // A mapping whose engine stopped for a passing cause (a full disk, a
  // locked database, a cloud that refuses, its folder gone): shown
  // "Abnormal" with that reason and the error published once, then started
  // again after a back-off that doubles per failed start, until it
  // completes a sync or the user stops it.
  void waitForTransientCause(const std::string& id, const std::string& reason);
  void retryDue(const std::string& id);
  // A folder is at the mapping's path again with the inode it stored (the
  // start checks the rest of its identity).
  bool rootIsBack(const entity::SyncMapping& rec);
  void retryLoop();

  runtime::Context ctx_;
  SyncMappingServiceOptions opt_;
  std::shared_ptr<SyncMappingCacheImpl> cache_;
  std::shared_ptr<SyncHistoryRepoFactoryImpl> history_;
  log::Logger logger_;
  std::mutex callbackMu_;
  EngineStateCallback syncStateChangeCallback_;

  // Renamed engine folders of deleted mappings, removed a second later.
  struct Tombstone {
    std::string path;
    bool due = false;
    runtime::TimerId timer = 0;
  };
  // Shared with the clock's timer callbacks, which may outlive the service.
  struct ReapSignal {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<ReapSignal> reap_ = std::make_shared<ReapSignal>();
  std::deque<std::shared_ptr<Tombstone>> tombstones_;
  bool reapStop_ = false;
  // Mappings waiting to start again after a passing cause.
  struct Retry {
    runtime::Duration next{};
    runtime::TimerId timer = 0;
    bool due = false;
    std::string reason;  // what the host reads meanwhile
  };
  // The reason a mapping waits for, or empty.
  std::string waitingReason(const std::string& id);
  std::shared_ptr<ReapSignal> retrySignal_ = std::make_shared<ReapSignal>();
  std::map<std::string, Retry> retries_;  // by mapping id, under retrySignal_->mu
  bool retryStop_ = false;
  std::thread retrier_;  // runs retryLoop over the members above
  std::thread reaper_;   // last member: runs reapLoop over the members above
};

// A stop for a folder that went away (removed, moved, its disk unmounted):
// the mapping waits as for a passing cause, and starts again only once the
// same folder is back at its path.
bool WaitsForItsRoot(std::string_view reason);

// The first wait before a mapping stopped by a passing cause starts again,
// and the longest; each failed start doubles it.
inline constexpr runtime::Duration kTransientRetryFirst = std::chrono::seconds(5);
inline constexpr runtime::Duration kTransientRetryMax = std::chrono::minutes(5);
// The longest wait between two looks for a folder that went away.
inline constexpr runtime::Duration kRootRetryMax = std::chrono::seconds(30);

// Unicode simple case folding equality, for the scripts people name folders in.
bool EqualFold(std::string_view a, std::string_view b);
// Two mapping folders overlap: equal under case folding, or one below the other.
bool IsPathConflict(std::string_view a, std::string_view b);
// (cloud-only records, local records gone from the cloud). A local record
// counts only when at least 60 s old and its device's listing completed.
std::pair<std::vector<entity::SyncMapping>, std::vector<entity::SyncMapping>> CompareMappingMap(
    const std::map<std::string, entity::SyncMapping>& local, std::map<std::string, entity::SyncMapping> cloud,
    runtime::SysTime now, const std::set<std::string>& completedDevices);
std::string GetMappingListStr(const std::vector<entity::SyncMapping>& records);
std::string ParseMountPointFromAdditionData(std::string_view data);
// The installation id a mapping's addition data carries; empty when none.
std::string ParseInstallationFromAdditionData(std::string_view data);
// The local path and hex file-system id of a cloud backup path on `device`.
clienterror::Result<std::pair<std::string, std::string>> GetFullPathAndHexFsID(const std::string& cloudPath,
                                                                               const std::string& decimalID,
                                                                               const entity::DeviceModel& device);

}  // namespace sylvane::service
