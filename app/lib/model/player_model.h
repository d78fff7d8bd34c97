#pragma once

// The small records of the player client's model: the facade's player
// states and the error that came with a change.

#include <cstdint>
#include <optional>
#include <string>

namespace app {

enum class PlayerState {
    initialized = 1,
    asyncPreparing = 2,
    started = 4,
    paused = 5,
    completed = 6,
    error = 8,
    end = 9
};

enum class ErrorType { net, player, vps };

struct ErrorInfo {
    ErrorType type = ErrorType::net;
    std::optional<int64_t> code;
    bool operator==(const ErrorInfo&) const = default;
};

}  // namespace app
