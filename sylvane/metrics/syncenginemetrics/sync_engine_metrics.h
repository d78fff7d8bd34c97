#pragma once

// The sync engines' measurements on the meter "sync_engine" of the
// process-wide provider: scan steps, turns, state changes and transfer
// progress. The free functions keep no state and may be called from any
// thread. Progress counters are exported as up-down sums, so each tick adds
// only the change since the previous tick of the same ProgressMetricsTally.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::syncenginemetrics {

inline constexpr std::string_view kMeterName = "sync_engine";

void SingleLevelScanMetrics(const runtime::Context& ctx, const std::string& scanType, std::int64_t itemCnt,
                            runtime::Duration duration);

void SyncByTurnDurationMetrics(const runtime::Context& ctx, const std::string& domainID, const std::string& userID,
                               const std::string& mappingID, runtime::Duration duration, std::int64_t uploadCnt,
                               std::int64_t downloadCnt);

void SyncEngineStateCntMetrics(const runtime::Context& ctx, const std::string& domainID, const std::string& userID,
                               const std::string& mappingID, std::string_view fromState, std::string_view toState,
                               const clienterror::Error& err);

// The values last added per direction by one progress processor. Its
// progress thread owns it; the lock only guards a stray second caller.
class ProgressMetricsTally {
 public:
  struct Values {
    std::int64_t transferredCnt = 0, transferredSize = 0, speed = 0, failedTaskCnt = 0, queueLength = 0;
  };
  // Stores `now` for the direction and returns what was stored before.
  Values Swap(bool upload, const Values& now);

 private:
  std::mutex mu_;
  Values upload_, download_;
};

// Takes the counters by value so that this package needs nothing of the
// engine that calls it.
void SyncProgressMetrics(const runtime::Context& ctx, const ProgressMetricsTally::Values& upload,
                         const ProgressMetricsTally::Values& download, ProgressMetricsTally& tally);

}  // namespace sylvane::syncenginemetrics
