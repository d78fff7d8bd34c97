#pragma once

// The log listener: copies of the library's log lines, batched to the
// application's log action on a looper of its own. Thread-safe: any thread
// logs; flushes run on the "velora_Log" looper.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ostreo/turbo/listener/log_action.h"
#include "ostreo/turbo/clock.h"

namespace turbo {

class TaskQueue;

// Task ids of the two kinds of flush, taken when the library is loaded.
extern const int32_t IDENTITY_CALL_LISTENER_TASK;
extern const int32_t IDENTITY_DELAY_CALL_LISTENER_TASK;

// Lines since the last flush at which a flush is posted at once.
inline constexpr int32_t kListenerBatchLines = 50;
// Delay of the flush posted for the first line of a quiet period.
inline constexpr int64_t kListenerFlushDelayUs = 500000;
inline constexpr size_t kListenerBufferReserve = 25600;
// Size of the listener copy of one line, with room for its NUL.
inline constexpr size_t kListenerLineBuffer = 1025;

// Writes the listener copy of a system line into `out` (kListenerLineBuffer
// bytes): local time to the millisecond, "[pid-tid]", then the line, cut at
// 1023 characters. Returns the length written.
size_t formatListenerLine(char* out, std::chrono::system_clock::time_point now, unsigned pid, unsigned long long tid,
                          const char* line);

// Collects the listener copies of log lines and hands them to the
// application's log action in batches, on a looper of its own ("velora_Log"):
// at once when 50 lines have piled up, otherwise 500 ms after the first line.
class VeloraLogListenerManager {
public:
    struct Options {
        // Monotonic time of the log looper (due times of the delayed flush).
        std::shared_ptr<const Clock> clock;
        // Wall clock of the line timestamps.
        std::function<std::chrono::system_clock::time_point()> wallClock;
        // Finds the log action when the listener is switched on; by default
        // the finder the action registry installs (setDefaultActionFinder).
        std::function<std::shared_ptr<r2::IVeloraAction>()> findAction;
    };

    // Counts of flush tasks posted, for diagnostics.
    struct Stats {
        uint64_t immediatePosts = 0;
        uint64_t delayedPosts = 0;
    };

    static VeloraLogListenerManager& instance();

    // Installs how managers without a finder of their own find the log
    // action: the action registry does this when it is created. Until then
    // they find none. Thread-safe.
    static void setDefaultActionFinder(std::function<std::shared_ptr<r2::IVeloraAction>()> finder);

    explicit VeloraLogListenerManager(Options options = {});
    ~VeloraLogListenerManager();
    VeloraLogListenerManager(const VeloraLogListenerManager&) = delete;
    VeloraLogListenerManager& operator=(const VeloraLogListenerManager&) = delete;

    // While on, this manager receives the lines of the library's log output;
    // of several managers, the one switched on last does.
    void enableVeloraLogListener(bool on);
    bool isEnabled() const { return _enabled.load(std::memory_order_acquire); }

    // Takes one finished listener line. A line logged by this thread while it
    // holds the manager lock is dropped instead of deadlocking.
    void logToListener(int32_t level, const char* line);

    Stats stats() const;

private:
    enum class FlushKind { Immediate, Delayed };

    static void logHook(int32_t level, const char* line);
    void callListenerIfNeeded(FlushKind kind, uint64_t generation, const std::shared_ptr<r2::IVeloraAction>& action);

    Options _options;
    mutable std::mutex _mutex;
    std::unique_ptr<TaskQueue> _queue;
    std::string _buffer;
    int32_t _lineCount = 0;
    std::weak_ptr<r2::IVeloraAction> _action;
    std::atomic<bool> _enabled{false};
    // A flush task of each kind that has not started yet. Tracked here since
    // the looper's own query also counts a running task.
    bool _immediatePending = false;
    bool _delayedPending = false;
    // Changes whenever the queue does, so a flush of an old queue does nothing.
    uint64_t _generation = 0;
    Stats _stats;
};

}  // namespace turbo

extern "C" {
bool isVeloraLogListenerEnabled();
void logToListener(int32_t level, const char* line);
void enableVeloraLogListener(bool on);
pid_t getpid_cached();
}
