#pragma once

// SQLite store of a mapping's history (file "hst", or "dlhst"/"ulhst"),
// trimmed to the newest rows when it has grown too large. Thread-safe:
// calls take the repository lock.

#include <memory>
#include <shared_mutex>

#include "sylvane/domain/repo/history_repo.h"
#include "sylvane/infra/persistence/repoimpl/common.h"

namespace sylvane::repoimpl {

// A mapping's history lines in table "history_entries", with the row count
// kept in memory.
class HistoryRepoImpl final : public repo::HistoryRepo, private SqliteStore {
 public:
  // Rows at which the table is trimmed when opened, and rows kept then.
  static constexpr std::int64_t kTrimThreshold = 100000;
  static constexpr std::int64_t kKeepNewest = 10000;

  HistoryRepoImpl(sqlite::DatabaseFile database, log::Logger logger);

  clienterror::Error ClearHistory(const runtime::Context& ctx, const repo::ClearOption& opt) override;
  clienterror::Error Close(const runtime::Context& ctx) override;
  clienterror::Error DeleteHistory(const runtime::Context& ctx, std::uint32_t id) override;
  std::int64_t GetHistoryCount(const runtime::Context& ctx) override;
  clienterror::Result<entity::HistoryEntry> InsertHistory(const runtime::Context& ctx,
                                                          entity::HistoryEntry entry) override;
  clienterror::Result<std::vector<entity::HistoryEntry>> ListHistory(const runtime::Context& ctx,
                                                                     const repo::ListHistoryOption& opt) override;

 private:
  friend clienterror::Result<std::shared_ptr<HistoryRepoImpl>> NewHistoryRepo(const sqlite::DatabaseFile& database,
                                                                              log::Logger logger);
  std::int64_t getHistoryCount();
  std::int64_t bulkDeleteHistory();

  std::int64_t historyCnt_ = 0;
  std::string tableName_ = "history_entries";
};

// Migrates the table, counts it and trims it to the newest ids when it
// holds kTrimThreshold rows or more.
clienterror::Result<std::shared_ptr<HistoryRepoImpl>> NewHistoryRepo(const sqlite::DatabaseFile& database,
                                                                     log::Logger logger);

}  // namespace sylvane::repoimpl
