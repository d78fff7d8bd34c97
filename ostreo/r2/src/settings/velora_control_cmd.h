#pragma once

// Buffer-control commands the application sends to a playing stream
// ("rw.instance.control_cmd"): parsing and the command state. Owned by one
// player; not thread-safe on its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velora {

enum BufferType : int32_t {
    BUFFER_TYPE_NONE = 0,
    BUFFER_TYPE_FIRST = 1,
    BUFFER_TYPE_SEEK = 2,
    BUFFER_TYPE_REBUFFER = 3,
};

enum ControlState : int32_t {
    CONTROL_STATE_IDLE = 0,
    CONTROL_STATE_WAITING = 1,
    CONTROL_STATE_ENDED = 2,
    CONTROL_STATE_ENDED_BY_SEEK = 3,
};

// One buffer-control command of the application ("rw.instance.control_cmd").
// The player's and the data source's loops share it; every operation runs
// under the command's own lock.
class VeloraControlCmd {
public:
    // Monotonic clock in milliseconds; injectable so tests need no waiting.
    using ClockMs = std::function<int64_t()>;

    static std::shared_ptr<VeloraControlCmd> parseCmd(const std::string& text, ClockMs clock = {});

    std::string getVeloraStr() const;
    int64_t getBufferWaitTimeMs(BufferType type) const;
    int64_t getBufferStartTimeMs(BufferType type) const;
    void notifyVeloraStrSet();
    void notifyBufferControlStart(BufferType type, int64_t nowMs);
    void notifyBufferControlEnd(BufferType type, ControlState endState, int64_t nowMs);
    void notifyPlayableDurMsWhenCmdSet(int64_t ms);
    void notifyCurrentBufferTimeWhenStat(int64_t value);
    std::string getStatResult() const;

    explicit VeloraControlCmd(ClockMs clock);

private:
    struct Control {
        int64_t waitTimeMs = -1;
        int64_t startTimeMs = -1;
        int64_t effectDurMs = -1;
        ControlState state = CONTROL_STATE_IDLE;
    };
    Control* controlFor(BufferType type);
    const Control* controlFor(BufferType type) const;
    std::string outcome(const Control& control) const;

    const ClockMs mClock;
    mutable std::mutex mLock;
    std::string mControlCmd;
    std::string mVeloraStr;
    int32_t mVeloraStrState = 0;
    Control mSeek;
    Control mRebuffer;
    int64_t mPlayableDurMsWhenCmdSet = -1;
    int64_t mCurrentBufferTimeWhenStat = -1;
};

}  // namespace velora
