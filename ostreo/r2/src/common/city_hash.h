#pragma once

// The 64-bit city hash the cache keys and statistics use. Pure function,
// callable from any thread.

#include <cstdint>
#include <string_view>

namespace ostreo {

// CityHash64 of CityHash 1.1 over the bytes of the text.
uint64_t cityHash64(std::string_view bytes);

}  // namespace ostreo
