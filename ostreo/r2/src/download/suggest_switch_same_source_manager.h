#pragma once

// What the download side asks of the player's same-source suggestion manager:
// it is told task errors and slow connections and decides whether to ask the
// app for another URL of the same media; it also hears how a switch goes.
// Implemented by the player core; called from the download manager's task
// queue and request threads, so implementations must be thread-safe.

#include <cstdint>

namespace velora {

class SuggestSwitchSameSourceManager {
public:
    // Why a switch is suggested.
    static constexpr int32_t kReasonTaskError = 1;       // value: the error code
    static constexpr int32_t kReasonSlowConnection = 2;  // value: connecting time in us

    virtual ~SuggestSwitchSameSourceManager() = default;
    // True when a suggestion was made.
    virtual bool suggestSwitchSourceIfNeeded(int32_t reason, int64_t value) = 0;
    virtual void notifyStartSwitchSameSource() = 0;
    // The download side's switch state (0 idle ... 6 failed).
    virtual void notifySwitchSameSourceState(int32_t state) = 0;
    // Connecting time in us above which a connection counts as slow; not
    // above 0 turns the check off.
    virtual int64_t getSuggestSwitchSourceConnectTimeUs() = 0;
};

}  // namespace velora
