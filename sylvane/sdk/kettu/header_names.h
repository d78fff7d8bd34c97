#pragma once

// Header names are case-insensitive on the wire: the helpers the request
// paths use to compare them and to set one header so that exactly one of
// that name goes out (a caller's "authorization" never travels beside the
// credential's). Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "sylvane/sdk/kettu/stream.h"

namespace sylvane::sdk::kettu {

// ASCII case-insensitive equality of two header names.
bool SameHeaderName(std::string_view a, std::string_view b);

// Removes every header named `name` in any case, then sets it.
void SetHeaderAnyCase(StringMap& headers, std::string_view name, std::optional<std::string> value);

}  // namespace sylvane::sdk::kettu
