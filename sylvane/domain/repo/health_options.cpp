#include <nlohmann/json.hpp>

#include "sylvane/domain/repo/health_repo.h"

namespace sylvane::repo {

namespace {
// Ids are not checked for UTF-8; a stray byte must not abort the encoding.
constexpr auto kReplaceInvalid = nlohmann::json::error_handler_t::replace;
}  // namespace

void UpdateHealthCheckInfoOpt::SetSyncMappingsChecked(const std::optional<std::vector<std::string>>& ids) {
  SyncMappingsChecked = ids ? nlohmann::json(*ids).dump(-1, ' ', false, kReplaceInvalid) : std::string("null");
}

void UpdateHealthCheckInfoOpt::SetUnhealthyMappings(const std::optional<std::map<std::string, std::uint8_t>>& counts) {
  UnhealthyMappings = counts ? nlohmann::json(*counts).dump(-1, ' ', false, kReplaceInvalid) : std::string("null");
}

}  // namespace sylvane::repo
