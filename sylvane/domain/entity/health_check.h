#pragma once

// The health monitor's check tasks and its schedule record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/runtime/timetext.h"
#include "sylvane/domain/entity/text_type.h"

namespace sylvane::entity {

// The kind of check, as text. Only "file" has a checker.
struct TaskType : TextType<TaskType> {
  using TextType::TextType;
  const std::string& String() const { return Value; }
};

inline constexpr std::string_view kTaskTypeFile = "file";
inline constexpr std::string_view kTaskTypeSnapshot = "snapshot";

enum class TaskState : std::int32_t {
  Processing = 0,
  Failed = 1,
  Completed = 2,
};
// "processing", "failed", "completed"; "unknown" for any other value.
std::string_view String(TaskState s);

// One check per mapping and kind (unique index "sid_type").
struct CheckTask {
  std::uint32_t ID = 0;
  std::string SyncMappingID;
  TaskType Type;
  TaskState State = TaskState::Processing;
  std::string Param;       // JSON, opaque here
  std::string Progress;    // JSON, opaque here
  std::string Result;      // JSON, opaque here
  std::string LastResult;  // JSON, opaque here
  ::sylvane::runtime::Time CreatedAt;
  ::sylvane::runtime::Time UpdatedAt;

  friend bool operator==(const CheckTask&, const CheckTask&) = default;
};

struct HealthCheckInfo {
  std::uint32_t ID = 0;
  std::string SyncMappingsChecked;  // JSON array of mapping ids
  std::string UnhealthyMappings;    // JSON object: mapping id -> count 0..255
  ::sylvane::runtime::Time NextCheckTime;
  ::sylvane::runtime::Time LastCheckTime;
  ::sylvane::runtime::Time CreatedAt;
  ::sylvane::runtime::Time UpdatedAt;

  // Stores the ids as a JSON array; an absent list is stored as null.
  void SetSyncMappingsChecked(const std::optional<std::vector<std::string>>& ids);
  // Never fails: null or text that does not decode gives an empty list.
  std::vector<std::string> GetSyncMappingsChecked() const;

  // Stores the counts as a JSON object with sorted keys; absent is null.
  void SetUnhealthyMappings(const std::optional<std::map<std::string, std::uint8_t>>& counts);
  // Never fails: null, undecodable text or a count outside 0..255 gives an
  // empty map.
  std::map<std::string, std::uint8_t> GetUnhealthyMappings() const;

  friend bool operator==(const HealthCheckInfo&, const HealthCheckInfo&) = default;
};

}  // namespace sylvane::entity
