// The action interface through which the log listener hands its batches to
// the application, and the keys of a batch. It lives here, below the action
// registry of the player, because the listener at this layer calls it; the
// registry re-exports it. Implementations are called from the log looper.
#pragma once

namespace r2 {

// A callback object that components deep in the library run by name. What
// `in` and `out` point to is agreed per action name.
class IVeloraAction {
public:
    virtual ~IVeloraAction() = default;
    virtual int execute(void* in, void* out) = 0;
};

// Key of the batch in the string map the log listener passes to the action.
inline constexpr const char kVeloraLogTextKey[] = "alog";
// Separator between the lines of one batch.
inline constexpr const char kVeloraLogBatchSeparator[] = "^`";

}  // namespace r2
