#pragma once

// The user's mapping records in memory over the mapping table, so that the
// engine-state callback and every caller share one record object per cached
// mapping. Thread-safe. The in-memory fields of a cached record (`State`,
// `StopReason`, `LastSyncTime`) are read and written only under FieldsLock().

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sylvane/common/log/logger.h"
#include "sylvane/domain/repo/sync_mapping_repo.h"

namespace sylvane::service {

using SyncMappingPtr = std::shared_ptr<entity::SyncMapping>;

class SyncMappingCache {
 public:
  virtual ~SyncMappingCache() = default;
  // The cached record, or the row loaded and cached; null when neither.
  virtual SyncMappingPtr GetSyncMapping(const runtime::Context& ctx, const std::string& id) = 0;
  // Every row in table order: the cached object for cached ids, a new one
  // (not cached) for the rest.
  virtual clienterror::Result<std::vector<SyncMappingPtr>> ListSyncMapping(const runtime::Context& ctx) = 0;
  virtual clienterror::Error RemoveSyncMapping(const runtime::Context& ctx, const std::string& id) = 0;
  virtual clienterror::Error StoreSyncMapping(const runtime::Context& ctx, SyncMappingPtr mapping) = 0;
  // Guards the in-memory fields of every record this cache handed out.
  virtual std::mutex& FieldsLock() = 0;
};

class SyncMappingCacheImpl final : public SyncMappingCache {
 public:
  SyncMappingCacheImpl(std::shared_ptr<repo::SyncMappingRepo> repo, log::Logger logger)
      : syncMappingRepo_(std::move(repo)), logger_(std::move(logger)) {}

  SyncMappingPtr GetSyncMapping(const runtime::Context& ctx, const std::string& id) override;
  clienterror::Result<std::vector<SyncMappingPtr>> ListSyncMapping(const runtime::Context& ctx) override;
  clienterror::Error RemoveSyncMapping(const runtime::Context& ctx, const std::string& id) override;
  clienterror::Error StoreSyncMapping(const runtime::Context& ctx, SyncMappingPtr mapping) override;
  std::mutex& FieldsLock() override { return fieldsLock_; }

 private:
  std::shared_mutex cacheLock_;
  std::map<std::string, SyncMappingPtr> localSyncMapping_;
  std::shared_ptr<repo::SyncMappingRepo> syncMappingRepo_;
  log::Logger logger_;
  std::mutex fieldsLock_;
};

}  // namespace sylvane::service
