/*
 * Answers look-ups from a map of shared records and falls back to the mapping table on a miss.
 * GetSyncMapping stores what it loads, while ListSyncMapping leaves uncached rows out of the map,
 * so later callers do not see changes made to those objects. Readers share the map lock; storing
 * and removing take it alone.
 */
#include "sylvane/domain/service/sync_mapping_cache.h"

#include "sylvane/common/log/field.h"

namespace sylvane::service {

SyncMappingPtr SyncMappingCacheImpl::GetSyncMapping(const runtime::Context& ctx, const std::string& id) {
  {
    std::shared_lock lock(cacheLock_);
    if (auto it = localSyncMapping_.find(id); it != localSyncMapping_.end()) return it->second;
  }
  // Read without the lock: two misses of one id both read, the later store wins.
  auto row = syncMappingRepo_->GetSyncMapping(ctx, id);
  if (!row) return nullptr;
  auto rec = std::make_shared<entity::SyncMapping>(std::move(*row));
  (void)StoreSyncMapping(ctx, rec);
  return rec;
}

clienterror::Result<std::vector<SyncMappingPtr>> SyncMappingCacheImpl::ListSyncMapping(const runtime::Context& ctx) {
  auto rows = syncMappingRepo_->ListSyncMapping(ctx);
  if (!rows) {
    logger_.Warnf("ListSyncMappingFromRepoErr", log::NamedError("error", rows.error()));
    return std::unexpected(rows.error());
  }
  std::vector<SyncMappingPtr> out;
  out.reserve(rows->size());
  // Taken only after the table was read, so slow storage does not hold up other callers.
  std::shared_lock lock(cacheLock_);
  for (auto& row : *rows) {
    if (auto it = localSyncMapping_.find(row.GetID()); it != localSyncMapping_.end()) {
      out.push_back(it->second);
    } else {
      out.push_back(std::make_shared<entity::SyncMapping>(std::move(row)));
    }
  }
  return out;
}

clienterror::Error SyncMappingCacheImpl::RemoveSyncMapping(const runtime::Context& /*ctx*/, const std::string& id) {
  std::unique_lock lock(cacheLock_);
  // Only the map forgets the record; holders of the pointer keep a live object.
  localSyncMapping_.erase(id);
  return {};
}

clienterror::Error SyncMappingCacheImpl::StoreSyncMapping(const runtime::Context& /*ctx*/, SyncMappingPtr mapping) {
  if (!mapping) return {};
  const std::string id = mapping->GetID();
  std::unique_lock lock(cacheLock_);
  localSyncMapping_[id] = std::move(mapping);
  return {};
}

}  // namespace sylvane::service
