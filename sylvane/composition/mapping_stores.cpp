#include "sylvane/composition/mapping_stores.h"

#include "sylvane/common/datatransfer/dao/transfer_db.h"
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
    // Checked as it opens; a damaged store is set aside and made anew, as
    // the engine's other stores are: a start that loses the history beats
    // every start failing on it.
    auto open = [&]() -> clienterror::Result<std::shared_ptr<repo::HistoryRepo>> {
      SYLVANE_TRY(auto db, datatransfer::dao::NewTransferDB(dir, "hst", false, {}));
      auto r = repoimpl::NewHistoryRepo(db, logger);
      if (!r) {
        (void)db.Close();
        return std::unexpected(r.error());
      }
      return *r;
    };
    return datatransfer::dao::OpenRenewingDamaged(dir, "hst", logger, open);
  };
}

}  // namespace sylvane::composition
