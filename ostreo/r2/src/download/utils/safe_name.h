#pragma once

// Check of a name element taken from a playlist, the network or a cache key
// before it is joined under a folder. Pure; callable from any thread.

#include <string_view>

namespace velora {

// True when `name`, joined under a folder, stays inside it: not empty, not
// "." or "..", and free of "/" and NUL.
inline bool isSafeName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace velora
