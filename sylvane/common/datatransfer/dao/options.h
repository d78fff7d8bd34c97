#pragma once

// What a listing asks for and what an update writes, for the stores of the
// transfer task manager. An order is a typed list of (column, direction);
// order text from outside goes through ParseOrderBy, which refuses any
// column outside the store's list, so no outside text reaches a statement.
// Plain values, built by one thread and then handed over.
//
//   ListTaskOption opt;
//   opt.SetState({TaskState::kWaiting, TaskState::kRetry}).SetPaused(false);
//   opt.Base.Limit = 50;
//   opt.Base.OrderBy = {{"create_id", SortDirection::kAsc}};

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/sqlite/value.h"

namespace sylvane::datatransfer::dao {

enum class SortDirection { kAsc, kDesc };

struct OrderTerm {
  std::string Column;
  SortDirection Direction = SortDirection::kAsc;
  friend bool operator==(const OrderTerm&, const OrderTerm&) = default;
};

// Columns a listing of each store may be ordered by.
std::span<const std::string_view> TaskOrderColumns();
std::span<const std::string_view> HistoryOrderColumns();
std::span<const std::string_view> ScanTaskOrderColumns();

// Reads "col [asc|desc], ..." against `allowed`; anything else is
// ErrInvalidListOption naming the offending term.
clienterror::Result<std::vector<OrderTerm>> ParseOrderBy(std::string_view text,
                                                         std::span<const std::string_view> allowed);
// Every term names an allowed column, or ErrInvalidListOption.
clienterror::Error CheckOrderBy(const std::vector<OrderTerm>& order, std::span<const std::string_view> allowed);

struct BaseListOption {
  std::int64_t Offset = 0;  // applied when above 0
  std::int64_t Limit = 0;   // task and scan stores: applied when above 0
  std::vector<OrderTerm> OrderBy;

  BaseListOption& SetOrderBy(std::vector<OrderTerm> order) {
    OrderBy = std::move(order);
    return *this;
  }
};

// Listing filter of the task store; unset entries add no condition.
struct ListTaskOption {
  std::vector<model::TaskState> States;
  std::optional<model::TransferAction> Action;
  std::optional<runtime::SysTime> NextRetryTime;  // rows strictly before it
  std::optional<int> Paused;
  std::optional<std::string> DomainID;
  std::optional<std::string> ShareID;
  std::optional<std::string> UserID;
  BaseListOption Base;

  ListTaskOption& SetState(std::vector<model::TaskState> states) {
    States = std::move(states);
    return *this;
  }
  ListTaskOption& SetAction(model::TransferAction a) {
    Action = a;
    return *this;
  }
  ListTaskOption& SetNextRetryTime(runtime::SysTime t) {
    NextRetryTime = t;
    return *this;
  }
  ListTaskOption& SetPaused(bool paused) {
    Paused = paused ? 1 : 0;
    return *this;
  }
  ListTaskOption& SetDomainID(std::string id) {
    DomainID = std::move(id);
    return *this;
  }
  ListTaskOption& SetShareID(std::string id) {
    ShareID = std::move(id);
    return *this;
  }
  ListTaskOption& SetUserID(std::string id) {
    UserID = std::move(id);
    return *this;
  }
};

// What one update writes, and on which extra conditions.
struct UpdateTaskOption {
  // A required value, or a list of states the column must be in.
  using Condition = std::variant<sqlite::Value, std::vector<model::TaskState>>;

  std::optional<model::TaskState> State;
  std::optional<int> IsPaused;
  std::optional<std::string> FileID;
  std::optional<std::string> ActionID;
  std::optional<runtime::SysTime> NextRetryTime;
  std::optional<int> RetriedCount;
  std::optional<std::string> RetryReason;
  std::optional<model::TaskType> TaskType;
  std::optional<std::string> FailReason;
  std::optional<std::string> LocalSha1;
  std::optional<int> Priority;
  std::optional<runtime::SysTime> LocalModifyAt;
  std::optional<std::int64_t> Size;
  std::optional<std::string> CloudCrc64;
  std::optional<std::string> CloudSha1;
  std::optional<std::string> Error;  // scan stores only
  std::map<std::string, Condition> Conditions;

  UpdateTaskOption& SetState(model::TaskState s) { return Set(State, s); }
  UpdateTaskOption& SetIsPaused(bool p) { return Set(IsPaused, p ? 1 : 0); }
  UpdateTaskOption& SetFileID(std::string v) { return Set(FileID, std::move(v)); }
  UpdateTaskOption& SetActionID(std::string v) { return Set(ActionID, std::move(v)); }
  UpdateTaskOption& SetNextRetryTime(runtime::SysTime t) { return Set(NextRetryTime, t); }
  UpdateTaskOption& SetRetriedCount(int n) { return Set(RetriedCount, n); }
  UpdateTaskOption& SetRetryReason(std::string v) { return Set(RetryReason, std::move(v)); }
  UpdateTaskOption& SetTaskType(model::TaskType t) { return Set(TaskType, t); }
  UpdateTaskOption& SetFailReason(std::string v) { return Set(FailReason, std::move(v)); }
  UpdateTaskOption& SetLocalSha1(std::string v) { return Set(LocalSha1, std::move(v)); }
  UpdateTaskOption& SetPriority(int p) { return Set(Priority, p); }
  UpdateTaskOption& SetLocalModifyAt(runtime::SysTime t) { return Set(LocalModifyAt, t); }
  UpdateTaskOption& SetFileSize(std::int64_t n) { return Set(Size, n); }
  UpdateTaskOption& SetCloudCrc64(std::string v) { return Set(CloudCrc64, std::move(v)); }
  UpdateTaskOption& SetCloudSha1(std::string v) { return Set(CloudSha1, std::move(v)); }
  UpdateTaskOption& SetError(std::string v) { return Set(Error, std::move(v)); }

  // The column must hold the value; the column must be one of the table's.
  UpdateTaskOption& AddCondition(std::string column, sqlite::Value v) {
    Conditions[std::move(column)] = std::move(v);
    return *this;
  }
  UpdateTaskOption& AddCondition(std::string column, std::vector<model::TaskState> states) {
    Conditions[std::move(column)] = std::move(states);
    return *this;
  }
  // A time, compared in its stored text form ("create_time" of a task).
  UpdateTaskOption& AddCondition(std::string column, runtime::SysTime t);

 private:
  template <class O, class V>
  UpdateTaskOption& Set(O& slot, V&& v) {
    slot = std::forward<V>(v);
    return *this;
  }
};

// Counters a store keeps (the history store fills TotalSize only).
struct StatisticInfo {
  std::int64_t TaskCount = 0;
  std::int64_t FailedTaskCount = 0;
  std::int64_t TransferredSize = 0;
  std::int64_t TotalSize = 0;
  // Of TaskCount, the rows of transfers that completed and wait to be
  // deleted: no work left.
  std::int64_t FinishedTaskCount = 0;
  friend bool operator==(const StatisticInfo&, const StatisticInfo&) = default;
};

}  // namespace sylvane::datatransfer::dao
