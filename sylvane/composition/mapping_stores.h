#pragma once

// The SQLite stores behind a user's mapping service: the mapping table
// "sync_mapping" in the user's folder and each mapping's history store
// "hst" in its engine data folder (checked as it opens; a damaged one is
// moved aside to "hst.damaged" and made anew). Stateless and thread-safe.

#include <memory>
#include <string>

#include "sylvane/common/log/logger.h"
#include "sylvane/domain/repo/sync_mapping_repo.h"
#include "sylvane/domain/service/sync_history_repo_factory.h"

namespace sylvane::composition {

clienterror::Result<std::shared_ptr<repo::SyncMappingRepo>> OpenSyncMappingRepo(const std::string& dir,
                                                                                const log::Logger& logger);
service::HistoryRepoOpener HistoryRepoOpenerFor(log::Logger logger);

}  // namespace sylvane::composition
