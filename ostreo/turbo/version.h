#pragma once

// The player library's version, written into every log line's tag, the
// global settings and each statistics record. Constants only.
#define VELORA_VERSION_TEXT "2.20.5.109"

namespace turbo {

inline constexpr const char kVeloraVersion[] = VELORA_VERSION_TEXT;

}  // namespace turbo
