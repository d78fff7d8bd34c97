#pragma once

// One open history repository per mapping, kept in the mapping's engine data
// folder, shared by the mapping's engine and the service's history calls.
// The composition root supplies how a repository is opened over a folder, so
// that no concrete store is built here. Thread-safe: opens and closes are
// serialised under one lock.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sylvane/common/log/logger.h"
#include "sylvane/domain/entity/sync_mapping.h"
#include "sylvane/domain/repo/history_repo.h"

namespace sylvane::service {

// The engine data folder of a mapping: data path / domain id / user id / id.
std::string SyncEngineDbPath(const std::string& dataPath, const std::string& domainID, const std::string& userID,
                             const std::string& mappingID);

// Opens (creating when missing) the history store "hst" in `dir`.
using HistoryRepoOpener =
    std::function<clienterror::Result<std::shared_ptr<repo::HistoryRepo>>(const std::string& dir)>;

class SyncHistoryRepoFactory {
 public:
  virtual ~SyncHistoryRepoFactory() = default;
  virtual clienterror::Result<std::shared_ptr<repo::HistoryRepo>> GetHistoryRepo(const entity::SyncMapping& m) = 0;
  virtual clienterror::Error CloseHistoryRepo(const entity::SyncMapping& m) = 0;
};

class SyncHistoryRepoFactoryImpl final : public SyncHistoryRepoFactory {
 public:
  SyncHistoryRepoFactoryImpl(runtime::Context ctx, std::string dbPath, HistoryRepoOpener open, log::Logger logger)
      : ctx_(std::move(ctx)), dbPath_(std::move(dbPath)), open_(std::move(open)), logger_(std::move(logger)) {}

  clienterror::Result<std::shared_ptr<repo::HistoryRepo>> GetHistoryRepo(const entity::SyncMapping& m) override;
  clienterror::Error CloseHistoryRepo(const entity::SyncMapping& m) override;

 private:
  runtime::Context ctx_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<repo::HistoryRepo>> historyRepoMap_;
  std::string dbPath_;
  HistoryRepoOpener open_;
  log::Logger logger_;
};

}  // namespace sylvane::service
