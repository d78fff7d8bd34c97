#pragma once

#include <memory>
#include <shared_mutex>

#include "sylvane/domain/repo/history_repo.h"
#include "sylvane/infra/persistence/repoimpl/common.h"

namespace sylvane::repoimpl {

// A mapping's history lines in table "history_entries", with the row count
// kept in memory.
class HistoryRepoImpl final : public repo::HistoryRepo {
 public:
  // Rows at which the table is trimmed when opened, and rows kept then.
  static constexpr std::int64_t kTrimThreshold = 100000;
  static constexpr std::int64_t kKeepNewest = 10000;

  HistoryRepoImpl(db::SyncEngineDB database, log::Logger logger);

  clienterror::Error ClearHistory(const runtime::Context& ctx, const repo::ClearOption& opt) override;
  clienterror::Error Close(const runtime::Context& ctx) override;
  clienterror::Error DeleteHistory(const runtime::Context& ctx, std::uint32_t id) override;
  std::int64_t GetHistoryCount(const runtime::Context& ctx) override;
  std::expected<entity::HistoryEntry, clienterror::Error> InsertHistory(const runtime::Context& ctx,
                                                                        entity::HistoryEntry entry) override;
  std::expected<std::vector<entity::HistoryEntry>, clienterror::Error> ListHistory(
      const runtime::Context& ctx, const repo::ListHistoryOption& opt) override;

 private:
  friend std::expected<std::shared_ptr<HistoryRepoImpl>, clienterror::Error> NewHistoryRepo(
      const db::SyncEngineDB& database, log::Logger logger);
  std::int64_t getHistoryCount();
  std::int64_t bulkDeleteHistory();

  db::SyncEngineDB db_;
  log::Logger logger_;
  std::shared_mutex lock_;
  std::int64_t historyCnt_ = 0;
  std::string tableName_ = "history_entries";
};

// Migrates the table, counts it and trims it to the newest ids when it
// holds kTrimThreshold rows or more.
std::expected<std::shared_ptr<HistoryRepoImpl>, clienterror::Error> NewHistoryRepo(const db::SyncEngineDB& database,
                                                                                  log::Logger logger);

}  // namespace sylvane::repoimpl
