/*
 * Compares header names without regard to case and replaces a header whatever its spelling.
 */
#include "sylvane/sdk/kettu/header_names.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace sylvane::sdk::kettu {

bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

void SetHeaderAnyCase(StringMap& headers, std::string_view name, std::optional<std::string> value) {
  // Erasing comes first, so "authorization" cannot remain beside "Authorization". The name must
  // not view a key of this map, since it is read again afterwards.
  std::erase_if(headers, [&](const auto& h) { return SameHeaderName(h.first, name); });
  headers.emplace(std::string(name), std::move(value));
}

}  // namespace sylvane::sdk::kettu
