#pragma once

// The history of finished transfers and operations of a mapping: insert,
// list with paging and one order term, clear by time range, action and
// direction. Implementations must be thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/domain/entity/history_entry.h"
#include "sylvane/domain/repo/list_option.h"

namespace sylvane::repo {

// Which history rows a clear removes; absent fields set no condition.
class ClearOption {
 public:
  const std::optional<runtime::Time>& FromTime() const { return fromTime_; }
  const std::optional<runtime::Time>& ToTime() const { return toTime_; }
  const std::optional<std::string>& Action() const { return action_; }
  const std::optional<std::string>& Direction() const { return direction_; }
  void SetFromTime(const runtime::Time& t) { fromTime_ = t; }
  void SetToTime(const runtime::Time& t) { toTime_ = t; }
  void SetAction(std::string action) { action_ = std::move(action); }
  void SetDirection(std::string direction) { direction_ = std::move(direction); }

 private:
  std::optional<runtime::Time> fromTime_;  // end time, inclusive
  std::optional<runtime::Time> toTime_;    // end time, exclusive
  std::optional<std::string> action_;
  std::optional<std::string> direction_;
};

struct ListHistoryOption : BaseListOption {
  std::optional<std::int32_t> State;
  std::optional<runtime::Time> FromTime;  // end time, inclusive
  std::optional<runtime::Time> ToTime;    // end time, exclusive
  std::string Query;                      // carried, applied by nothing
  std::optional<std::string> Action;
  std::optional<std::string> Direction;
};

class HistoryRepo {
 public:
  virtual ~HistoryRepo() = default;
  virtual clienterror::Error ClearHistory(const runtime::Context& ctx, const ClearOption& opt) = 0;
  virtual clienterror::Error Close(const runtime::Context& ctx) = 0;
  virtual clienterror::Error DeleteHistory(const runtime::Context& ctx, std::uint32_t id) = 0;
  virtual std::int64_t GetHistoryCount(const runtime::Context& ctx) = 0;
  virtual clienterror::Result<entity::HistoryEntry> InsertHistory(const runtime::Context& ctx,
                                                                  entity::HistoryEntry entry) = 0;
  virtual clienterror::Result<std::vector<entity::HistoryEntry>> ListHistory(const runtime::Context& ctx,
                                                                             const ListHistoryOption& opt) = 0;
};

}  // namespace sylvane::repo
