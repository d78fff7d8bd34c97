#pragma once

// The per-user cloud-state watcher: keeps the user's stored mappings in line
// with what the cloud says about them. Once, when its thread starts, it
// removes the engine folders ("se-*") of mappings that no longer exist;
// then, every period, one pass stops the engine of every stored mapping the
// cloud no longer lists (only when that mapping's device was listed in
// full), fetches every sync root in one batch, stops the engine when the
// root was deleted, its drive disabled, access refused or an action the
// mode needs is missing, and renames the mapping when its root was renamed.
// It never deletes a stored mapping itself.
//
// Threads: one watcher thread. Start and Stop from any thread; Stop does
// not wait; destruction stops and joins. The mappings and the cloud lock
// themselves.
//
//   auto w = std::make_shared<SyncMappingWatcher>(ctx, std::chrono::seconds(60), cloud, mappings, dataPath, log);
//   w->Start();  ...  w->Stop();

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/domain/entity/sync_mapping.h"
#include "sylvane/domain/service/opt/sync_mapping_update_opt.h"
#include "sylvane/domain/service/sync_mapping_service.h"

namespace sylvane::vesk::v2 {
class Vesk;
}

namespace sylvane::service {

// What the watcher needs of the user's mappings and engines. Thread-safe.
class WatchedMappings {
 public:
  virtual ~WatchedMappings() = default;
  // Every stored mapping with its current state.
  virtual clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(const runtime::Context& ctx) = 0;
  virtual clienterror::Result<CloudMappingListing> ListCloudSyncMapping(const runtime::Context& ctx) = 0;
  // The stored mapping; ErrSyncMappingNotFound when there is none.
  virtual clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context& ctx,
                                                                  const std::string& id) = 0;
  // Stops the mapping's running engine with the reason; an error when no
  // engine runs (a stopped or abnormal mapping).
  virtual clienterror::Error AbnormalStopSyncEngine(const runtime::Context& ctx, const std::string& id,
                                                    const clienterror::Error& reason) = 0;
  virtual clienterror::Result<entity::SyncMapping> UpdateSyncMapping(const runtime::Context& ctx, const std::string& id,
                                                                     const std::vector<opt::UpdateOptFunc>& opts) = 0;
};

// A sync root as the cloud answered it.
struct SyncRootFile {
  std::string Name;
  bool Trashed = false;
  std::string ParentFileID;
  std::vector<std::string> ActionList;
};

// One sub-result of the batch read: the file, or the parsed error.
struct SyncRootResult {
  std::optional<SyncRootFile> File;
  clienterror::Error Err;

  // Trashed or under the recycle bin, or not found (file, parent, drive).
  bool IsFileNotFound() const;
  bool IsDriveDisabled() const;
  bool IsFileNoPermission() const;
};

struct OwnedDrive {
  std::string DriveID;
  std::string Owner;
};

struct DrivePage {
  std::vector<OwnedDrive> Drives;
  std::string NextMarker;  // empty on the last page
};

// What the watcher asks of the cloud. Thread-safe.
class WatcherCloud {
 public:
  virtual ~WatcherCloud() = default;
  // (domain id, user id) of the signed-in user.
  virtual std::pair<std::string, std::string> GetUserInfo() const = 0;
  virtual clienterror::Result<DrivePage> ListMyDrives(const runtime::Context& ctx, std::int32_t limit,
                                                      const std::string& marker) = 0;
  // Four lists of equal length; the answer is keyed by request id.
  virtual clienterror::Result<std::map<std::string, SyncRootResult>> BatchGetFile(
      const runtime::Context& ctx, const std::vector<std::string>& ids, const std::vector<std::string>& driveIDs,
      const std::vector<std::string>& shareIDs, const std::vector<std::string>& fileIDs) = 0;
};

// The watcher's cloud over the user's drive facade.
class FacadeWatcherCloud final : public WatcherCloud {
 public:
  explicit FacadeWatcherCloud(std::shared_ptr<vesk::v2::Vesk> facade) : facade_(std::move(facade)) {}
  std::pair<std::string, std::string> GetUserInfo() const override;
  clienterror::Result<DrivePage> ListMyDrives(const runtime::Context& ctx, std::int32_t limit,
                                              const std::string& marker) override;
  clienterror::Result<std::map<std::string, SyncRootResult>> BatchGetFile(
      const runtime::Context& ctx, const std::vector<std::string>& ids, const std::vector<std::string>& driveIDs,
      const std::vector<std::string>& shareIDs, const std::vector<std::string>& fileIDs) override;

 private:
  std::shared_ptr<vesk::v2::Vesk> facade_;
};

// The actions the user must hold on a sync root, by mode, in checking
// order; a mode not listed expects none.
const std::map<std::string, std::vector<std::string>>& ExpActionsMap();

// Drives listed per page.
inline constexpr std::int32_t kMyDrivesPageSize = 100;
// Prefix of engine folders, and of the tombstones an obsolete one becomes.
inline constexpr std::string_view kEngineDirPrefix = "se-";
inline constexpr std::string_view kTombstonePrefix = ".deleted-";

class SyncMappingWatcher {
 public:
  // `dataPath` is the engine data path; the user's folders lie under
  // dataPath/<domain>/<user>. The clock is the context's.
  SyncMappingWatcher(const runtime::Context& parent, runtime::Duration interval, std::shared_ptr<WatcherCloud> cloud,
                     std::shared_ptr<WatchedMappings> mappings, const std::string& dataPath, const log::Logger& logger);
  ~SyncMappingWatcher();
  SyncMappingWatcher(const SyncMappingWatcher&) = delete;
  SyncMappingWatcher& operator=(const SyncMappingWatcher&) = delete;

  // Starts the thread once.
  void Start();
  void Stop();

  // One pass and the clean-up, for tests (the thread runs them otherwise).
  clienterror::Error ScanAndCompare();
  void RemoveObsoleteDatabase();
  clienterror::Error ListMyDrives();
  const std::string& DbPath() const { return dbPath_; }

 private:
  void run();
  std::map<std::string, entity::SyncMapping> removeDeletedSyncMappings(const std::vector<entity::SyncMapping>& local,
                                                                       const CloudMappingListing& cloud);
  void removeObsoleteDir(const std::string& name);
  // The mapping exists again (created or started since the listing), or
  // whether it does cannot be told.
  bool stillWanted(const std::string& id);
  void abnormalStopSyncEngine(const std::string& id, const clienterror::Error& reason);
  bool checkActionIsDecreased(entity::SyncMapping& m, const SyncRootResult& r);

  runtime::CancelableContext life_;
  runtime::Context& ctx_ = life_.ctx;
  runtime::Duration interval_;
  std::shared_ptr<WatcherCloud> cloud_;
  std::shared_ptr<WatchedMappings> mappings_;
  std::string userID_;
  std::string dbPath_;
  log::Logger logger_;
  // The watcher thread's own; the test entry points run on the test's.
  std::mutex passMu_;
  std::optional<std::set<std::string>> myDriveSet_;

  std::once_flag started_;
  runtime::Thread thread_;  // last: runs over every member above
};

}  // namespace sylvane::service
