#include "sylvane/domain/entity/health_check.h"

#include <nlohmann/json.hpp>

namespace sylvane::entity {

namespace {
// Ids are not checked for UTF-8; a stray byte must not abort the encoding.
constexpr auto kReplaceInvalid = nlohmann::json::error_handler_t::replace;
}  // namespace

std::string_view String(TaskState s) {
  switch (s) {
    case TaskState::Processing:
      return "processing";
    case TaskState::Failed:
      return "failed";
    case TaskState::Completed:
      return "completed";
  }
  return "unknown";
}

void HealthCheckInfo::SetSyncMappingsChecked(const std::optional<std::vector<std::string>>& ids) {
  SyncMappingsChecked = ids ? nlohmann::json(*ids).dump(-1, ' ', false, kReplaceInvalid) : std::string("null");
}

std::vector<std::string> HealthCheckInfo::GetSyncMappingsChecked() const {
  auto j = nlohmann::json::parse(SyncMappingsChecked, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

void HealthCheckInfo::SetUnhealthyMappings(const std::optional<std::map<std::string, std::uint8_t>>& counts) {
  if (!counts) {
    UnhealthyMappings = "null";
    return;
  }
  // nlohmann's default object keeps keys sorted.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [id, n] : *counts) j[id] = static_cast<unsigned>(n);
  UnhealthyMappings = j.dump(-1, ' ', false, kReplaceInvalid);
}

std::map<std::string, std::uint8_t> HealthCheckInfo::GetUnhealthyMappings() const {
  auto j = nlohmann::json::parse(UnhealthyMappings, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return {};
  std::map<std::string, std::uint8_t> out;
  for (const auto& [id, v] : j.items()) {
    // Any value that is not a whole number in 0..255 spoils the whole text,
    // as a strict decoder would.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) return {};
    out[id] = static_cast<std::uint8_t>(v.get<std::uint64_t>());
  }
  return out;
}

}  // namespace sylvane::entity
