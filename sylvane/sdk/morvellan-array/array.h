#pragma once

// List helpers of the drive gateway's signature. Pure, any thread.

#include <optional>
#include <string>
#include <vector>

namespace sylvane::sdk::morvellan_array {

// A new list sorted ascending by byte value; an absent entry becomes the
// empty text; an absent list gives an absent list.
std::optional<std::vector<std::string>> AscSort(const std::optional<std::vector<std::optional<std::string>>>& list);

}  // namespace sylvane::sdk::morvellan_array
