#include "sylvane/sdk/morvellan-map/map.h"

namespace sylvane::sdk::morvellan_map {

std::optional<std::vector<std::optional<std::string>>> KeySet(const std::optional<kettu::StringMap>& map) {
  if (!map || map->empty()) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  out.reserve(map->size());
  for (const auto& [k, v] : *map) out.emplace_back(k);
  return out;
}

}  // namespace sylvane::sdk::morvellan_map
