#pragma once

// Map helpers of the drive gateway's signature. Pure, any thread.

#include <optional>
#include <string>
#include <vector>

#include "sylvane/sdk/kettu/stream.h"

namespace sylvane::sdk::morvellan_map {

// The keys of a map (in key order here); an absent or empty map gives an
// absent list.
std::optional<std::vector<std::optional<std::string>>> KeySet(const std::optional<kettu::StringMap>& map);

}  // namespace sylvane::sdk::morvellan_map
