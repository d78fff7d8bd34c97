#include <nlohmann/json.hpp>

#include "sylvane/domain/repo/health_repo.h"

namespace sylvane::repo {

void UpdateHealthCheckInfoOpt::SetSyncMappingsChecked(const std::optional<std::vector<std::string>>& ids) {
  SyncMappingsChecked = ids ? nlohmann::json(*ids).dump() : std::string("null");
}

void UpdateHealthCheckInfoOpt::SetUnhealthyMappings(const std::optional<std::map<std::string, std::uint8_t>>& counts) {
  UnhealthyMappings = counts ? nlohmann::json(*counts).dump() : std::string("null");
}

}  // namespace sylvane::repo
