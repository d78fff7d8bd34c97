#include "sylvane/composition/mapping_stores.h"

#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/infra/persistence/repoimpl/history_repo.h"
#include "sylvane/infra/persistence/repoimpl/sync_mapping_repo.h"

namespace sylvane::composition {

clienterror::Result<std::shared_ptr<repo::SyncMappingRepo>> OpenSyncMappingRepo(const std::string& dir,
                                                                                const log::Logger& logger) {
  SYLVANE_TRY(auto db, sqlite::OpenDatabaseFile(dir, "sync_mapping"));
  SYLVANE_TRY(auto r, repoimpl::NewSyncMappingRepo(db, logger));
  return r;
}

service::HistoryRepoOpener HistoryRepoOpenerFor(log::Logger logger) {
  return [logger](const std::string& dir) -> clienterror::Result<std::shared_ptr<repo::HistoryRepo>> {
    SYLVANE_TRY(auto db, sqlite::OpenDatabaseFile(dir, "hst"));
    SYLVANE_TRY(auto r, repoimpl::NewHistoryRepo(db, logger));
    return r;
  };
}

}  // namespace sylvane::composition
