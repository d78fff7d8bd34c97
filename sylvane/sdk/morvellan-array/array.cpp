#include "sylvane/sdk/morvellan-array/array.h"

#include <algorithm>

namespace sylvane::sdk::morvellan_array {

std::optional<std::vector<std::string>> AscSort(const std::optional<std::vector<std::optional<std::string>>>& list) {
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const auto& v : *list) out.push_back(v.value_or(""));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace sylvane::sdk::morvellan_array
