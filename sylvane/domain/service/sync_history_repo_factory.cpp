/*
 * Opens a history store on the first request for a mapping and hands the same one to later callers
 * until it is closed. One lock covers the map as well as the open and the close, so two first
 * requests cannot open a folder twice. A failed open is not remembered, so the next request tries
 * again.
 */
#include "sylvane/domain/service/sync_history_repo_factory.h"

#include <filesystem>

#include "sylvane/common/log/field.h"

namespace sylvane::service {

std::string SyncEngineDbPath(const std::string& dataPath, const std::string& domainID, const std::string& userID,
                             const std::string& mappingID) {
  return (std::filesystem::path(dataPath) / domainID / userID / mappingID).string();
}

clienterror::Result<std::shared_ptr<repo::HistoryRepo>> SyncHistoryRepoFactoryImpl::GetHistoryRepo(
    const entity::SyncMapping& m) {
  entity::SyncMapping rec = m;
  const std::string id = rec.GetID();
  std::lock_guard lock(lock_);
  if (auto it = historyRepoMap_.find(id); it != historyRepoMap_.end()) return it->second;
  auto repo = open_(SyncEngineDbPath(dbPath_, rec.DomainID, rec.UserID, id));
  if (!repo) {
    logger_.Warnf("newHistoryRepoErr", log::NamedError("error", repo.error()));
    return std::unexpected(repo.error());
  }
  historyRepoMap_[id] = *repo;
  return *repo;
}

clienterror::Error SyncHistoryRepoFactoryImpl::CloseHistoryRepo(const entity::SyncMapping& m) {
  entity::SyncMapping rec = m;
  const std::string id = rec.GetID();
  std::lock_guard lock(lock_);
  auto it = historyRepoMap_.find(id);
  if (it == historyRepoMap_.end()) {
    logger_.Warnf("RepoNotExist", log::String("SyncMappingID", id));
    return {};
  }
  logger_.Infof("CloseHistoryRepo", log::String("SyncMappingID", id));
  // Taken out of the map before the close, so a failed close still forgets it and the next
  // GetHistoryRepo opens anew.
  auto repo = std::move(it->second);
  historyRepoMap_.erase(it);
  return repo->Close(ctx_);
}

}  // namespace sylvane::service
