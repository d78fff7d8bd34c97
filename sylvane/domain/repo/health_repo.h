/*
 * Declares the storage interfaces for health check tasks and for the check summary, together with
 * the option structs passed to them. A caller fills only the optional members it cares about and
 * hands the struct to a list or update call. The target row's id travels as a separate argument of
 * the update calls.
 */
#pragma once

// Where the health monitor keeps its check tasks and per-user check summary.
// Implementations must be thread-safe; absent option fields change nothing.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/domain/entity/health_check.h"
#include "sylvane/domain/repo/list_option.h"

namespace sylvane::repo {

// Narrows a task listing by mapping, by type or by both, on top of what BaseListOption offers.
struct ListTaskOpt : BaseListOption {
  std::optional<std::string> SyncMappingID;
  std::optional<entity::TaskType> Type;

  void SetSyncMappingID(std::string id) { SyncMappingID = std::move(id); }
  void SetTaskType(entity::TaskType t) { Type = std::move(t); }
};

// An optional holding an empty string counts as set, so clearing a text differs from leaving it
// alone.
struct UpdateTaskOpt {
  std::optional<entity::TaskState> State;
  std::optional<std::string> Progress;
  std::optional<std::string> Result;
  std::optional<std::string> LastResult;
};
using UpdateTaskOptFunc = std::function<void(UpdateTaskOpt&)>;

// The first two members hold JSON text, not the collections themselves. The ids a and b become
// ["a","b"], and a count of 2 for m1 becomes {"m1":2}. Calling a setter with nullopt still sets
// the member, to the text null, whereas not calling it leaves the member absent.
struct UpdateHealthCheckInfoOpt {
  std::optional<std::string> SyncMappingsChecked;
  std::optional<std::string> UnhealthyMappings;
  std::optional<runtime::Time> NextCheckTime;
  std::optional<runtime::Time> LastCheckTime;

  // JSON array text; an absent list is the text null.
  void SetSyncMappingsChecked(const std::optional<std::vector<std::string>>& ids);
  // JSON object text, keys ascending, no blanks; an absent map is null.
  void SetUnhealthyMappings(const std::optional<std::map<std::string, std::uint8_t>>& counts);
};

class CheckTaskRepo {
 public:
  virtual ~CheckTaskRepo() = default;
  // The task is taken by non-const reference, so an implementation can write into the caller's
  // record.
  virtual clienterror::Error InsertCheckTask(const runtime::Context& ctx, entity::CheckTask& task) = 0;
  virtual clienterror::Result<std::vector<entity::CheckTask>> ListCheckTask(const runtime::Context& ctx,
                                                                            const ListTaskOpt& opt) = 0;
  virtual clienterror::Error UpdateCheckTask(const runtime::Context& ctx, std::uint32_t taskID,
                                             const UpdateTaskOpt& opt) = 0;
};

class HealthCheckInfoRepo {
 public:
  virtual ~HealthCheckInfoRepo() = default;
  virtual clienterror::Result<entity::HealthCheckInfo> GetLatestHealthCheckInfo(const runtime::Context& ctx) = 0;
  virtual clienterror::Error InsertHealthCheckInfo(const runtime::Context& ctx, entity::HealthCheckInfo& info) = 0;
  virtual clienterror::Error UpdateHealthCheckInfo(const runtime::Context& ctx, std::uint32_t id,
                                                   const UpdateHealthCheckInfoOpt& opt) = 0;
};

}  // namespace sylvane::repo
