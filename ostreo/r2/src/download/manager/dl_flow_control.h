#pragma once

// The flow control of one download manager: the pause reason and the pause
// flags of the buffer limit and the full mobile cache, the time limits per
// network, the precise-control checkpoint, the configured task count, the
// controllers the range tasks consult and the recent download speed.
// Fed from the scheduler's calls and the task queue, read from any thread.
//
//   flow.setLimits({true, 60000, 30000, false, -1, -1});
//   const int64_t max = flow.limitFor(network, flow.wifiMaxTimeMs.load(), flow.mobileMaxTimeMs.load());

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ostreo/r2/src/download/task/dl_task_speed_calculator.h"
#include "ostreo/r2/src/download/task/flow_control_manager.h"
#include "ostreo/r2/src/download/task/memory_cache_flow_controller.h"

class TokenBucketFlowController;

namespace dl {

class DLFlowControl {
public:
    struct Limits {
        bool precise = false;
        int64_t wifiMaxMs = -1;
        int64_t wifiMinMs = -1;
        bool needMobile = false;
        int64_t mobileMaxMs = -1;
        int64_t mobileMinMs = -1;
    };

    void setLimits(const Limits& limits);
    // The Wi-Fi limit on Wi-Fi or an unknown network, the mobile one when
    // mobile networks are limited, otherwise -1 (no limit).
    int64_t limitFor(int32_t networkType, int64_t wifiLimit, int64_t mobileLimit) const;
    bool dataPaused(bool managerPaused) const {
        return managerPaused || bufferLimitPaused.load() || pausedSinceCacheFullInMobile.load();
    }

    // Why the manager is paused; 0 while it runs.
    std::atomic<int32_t> pauseReason{0};
    std::atomic<bool> bufferLimitPaused{false};
    std::atomic<bool> pausedSinceCacheFullInMobile{false};
    std::atomic<bool> needPausedScheduleWhenError{false};
    std::atomic<int32_t> configMaxTaskCount{1};
    // Limits in ms of buffered play time; -1 for none.
    std::atomic<bool> preciseFlowControl{false};
    std::atomic<bool> isNeedMobileFlowControl{false};
    std::atomic<int64_t> wifiMaxTimeMs{-1};
    std::atomic<int64_t> wifiMinTimeMs{-1};
    std::atomic<int64_t> mobileMaxTimeMs{-1};
    std::atomic<int64_t> mobileMinTimeMs{-1};
    // Media bytes at the last precise check and the bytes until the next.
    std::atomic<int64_t> preciseCheckMark{-1};
    std::atomic<int64_t> preciseCheckAmount{-1};

    // The controllers the range tasks consult; tasks keep a raw pointer to
    // the manager of controllers, so it lives as long as the manager.
    FlowControlManager controllers;
    // Guards the two replaceable controllers.
    std::mutex controllerLock;
    std::shared_ptr<MemoryCacheFlowController> memoryCacheController;
    std::shared_ptr<TokenBucketFlowController> tokenBucketController;
    DLTaskSpeedCalculator speed{20000};
};

}  // namespace dl
