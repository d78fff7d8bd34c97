#pragma once

// Plain placement and size records of pictures (subtitle rectangles and the
// video size they belong to). Value types; no thread concerns.

#include <cstdint>

namespace turbo {

struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
};

struct Size {
    int64_t width = 0;
    int64_t height = 0;
};

}  // namespace turbo
