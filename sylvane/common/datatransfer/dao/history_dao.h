#pragma once

// The history store of one direction: one row per finished transfer in the
// table "history" of the file "history". The row count is kept in memory
// and the total size summed once; at opening a table of 50000 rows or more
// is cut back to its 10000 newest ids. Thread-safe: writers hold the store
// lock exclusively, listing and the count share it.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/dao/options.h"
#include "sylvane/common/datatransfer/dao/transfer_db.h"
#include "sylvane/common/datatransfer/model/records.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::datatransfer::dao {

// Listing filter of the history; unset entries add no condition. Limit
// always applies (0 gives no rows; below 0 no limit).
struct ListHistoryOption {
  BaseListOption Base;
  std::optional<int> State;
  std::optional<runtime::SysTime> FromTime;  // end_time >= it
  std::optional<runtime::SysTime> ToTime;    // end_time < it
  std::string Query;                         // narrows nothing
  std::optional<std::string> Action;
};

// Which rows a clear removes; unset entries add no condition.
struct ClearOption {
  std::optional<runtime::SysTime> FromTime;
  std::optional<runtime::SysTime> ToTime;
  std::optional<std::string> Action;

  ClearOption& SetFromTime(runtime::SysTime t) {
    FromTime = t;
    return *this;
  }
  ClearOption& SetToTime(runtime::SysTime t) {
    ToTime = t;
    return *this;
  }
  ClearOption& SetAction(std::string a) {
    Action = std::move(a);
    return *this;
  }
};

class HistoryDao {
 public:
  // Opens `folder`/"history", counts its rows and trims a full table.
  static clienterror::Result<std::unique_ptr<HistoryDao>> New(const std::string& folder, log::Logger logger,
                                                              bool inMemory);

  // Stores the entry; it comes back with its assigned ID.
  clienterror::Result<model::HistoryEntry> InsertHistory(const runtime::Context& ctx, model::HistoryEntry entry);
  // The matching rows and the row count of the whole table.
  clienterror::Result<std::pair<std::vector<model::HistoryEntry>, std::int64_t>> ListHistory(
      const runtime::Context& ctx, const ListHistoryOption& opt);
  // Deleting an id that is not stored succeeds.
  [[nodiscard]] clienterror::Error DeleteHistory(const runtime::Context& ctx, std::uint32_t id);
  [[nodiscard]] clienterror::Error ClearHistory(const runtime::Context& ctx, const ClearOption& opt);
  std::int64_t HistoryCount();
  // TotalSize summed at the first call and kept for the store's life.
  clienterror::Result<StatisticInfo> GetStatistics();
  [[nodiscard]] clienterror::Error Close() { return db_.Close(); }

  static constexpr std::int64_t kTrimAt = 50000;
  static constexpr std::uint32_t kKeepIds = 10000;

 private:
  HistoryDao(TransferDB db, log::Logger logger) : db_(std::move(db)), logger_(std::move(logger)) {}
  // The table's rows; 0 (logged) when the count fails.
  std::int64_t CountRows();
  void Trim();

  TransferDB db_;
  log::Logger logger_;
  std::shared_mutex daoLock_;
  std::int64_t historyCount_ = 0;         // under daoLock_
  std::optional<StatisticInfo> statics_;  // under daoLock_
};

}  // namespace sylvane::datatransfer::dao
