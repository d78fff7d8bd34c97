#pragma once

// SQLite store of the user's sync mappings (file "sync_mapping").
// Thread-safe: calls take the repository lock.

#include <memory>
#include <shared_mutex>

#include "sylvane/domain/repo/errors.h"
#include "sylvane/domain/repo/sync_mapping_repo.h"
#include "sylvane/infra/persistence/repoimpl/common.h"

namespace sylvane::repoimpl {

// The user's sync mappings in table "sync_mapping".
class SyncMappingRepoImpl final : public repo::SyncMappingRepo, private SqliteStore {
 public:
  SyncMappingRepoImpl(sqlite::DatabaseFile database, log::Logger logger);

  clienterror::Error DeleteSyncMapping(const runtime::Context& ctx, entity::SyncMapping mapping) override;
  clienterror::Result<entity::SyncMapping> GetSyncMapping(const runtime::Context& ctx, const std::string& id) override;
  clienterror::Error InsertSyncMapping(const runtime::Context& ctx, entity::SyncMapping mapping) override;
  clienterror::Result<std::vector<entity::SyncMapping>> ListSyncMapping(
      const runtime::Context& ctx, const std::vector<repo::ListOptFunc>& opts = {}) override;
  clienterror::Error UpdateSyncMapping(const runtime::Context& ctx, const std::string& id,
                                       const std::vector<repo::UpdateOptFunc>& opts) override;

 private:
  clienterror::Error parseError(const sqlite::DbError& e) const;

  std::string tableName_ = "sync_mapping";
};

// Migrates the mapping table and returns the repository.
clienterror::Result<std::shared_ptr<SyncMappingRepoImpl>> NewSyncMappingRepo(const sqlite::DatabaseFile& database,
                                                                             log::Logger logger);

}  // namespace sylvane::repoimpl
