#pragma once

// Planning for files whose audio and video samples of one moment lie far
// apart: per stream, the first sample still missing and the regions holding
// the samples up to a target media time, instead of one window after the
// reader. Owned by the progressive scheduler and called on the download
// manager's task loop only.

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "ostreo/r2/src/download/scheduler/dl_info_provider.h"
#include "ostreo/r2/src/download/scheduler/dl_strategy_handler.h"
#include "ostreo/r2/src/download/scheduler/normal_dl_scheduler.h"

namespace velora {

// Stream index to the sample at which that stream's missing data begins.
using DLRangeStart = std::map<int32_t, DLMediaDataEntryPtr>;

class LargeInterleavedAVDLStrategy {
public:
    static constexpr int64_t kReadWindow = 65535;
    static constexpr int64_t kGapLimit = 0x40000;
    static constexpr int32_t kMaxHolesPerStream = 4;
    static constexpr int64_t kMaxLookAheadUs = 120000000;
    static constexpr int64_t kWholeHoleLimit = 65536;

    LargeInterleavedAVDLStrategy(NormalDLScheduler& owner, std::shared_ptr<DLInfoProvider> provider,
                                 std::shared_ptr<DLStrategyHandler> handler);

    bool init();
    void adjustSegmentsIfNeeded(DLEventType event);
    std::shared_ptr<DLRangeStart> findRangeStart(DLEventType event);
    void findRangeRegion(DLEventType event, const std::shared_ptr<DLRangeStart>& start, DLHoleList& out);
    void rescheduleIfNeeded(DLEventType event, const DLHoleList& regions);
    void createSegmentsByTaskHoles(int32_t count, const std::shared_ptr<DLRangeStart>& start, DLHoleList& holes,
                                   DLSegmentList& out);
    void findStreamNeedFillIndexFromRangeStartCache(int32_t stream, int32_t readingIndex, int32_t& sampleIndex,
                                                    int64_t& position);
    void updateRangeStartCache(int32_t stream, int32_t readingIndex, int32_t needFillIndex);
    void findStreamRangeHoles(int32_t stream, int64_t targetUs, int64_t length, const DLMediaDataEntry& start,
                              DLHoleList& out);
    static void mergeStreamRangeHoles(DLHoleList& holes, DLHoleList& out);
    static bool compareDLHole(const DLHolePtr& a, const DLHolePtr& b) { return a->first() < b->first(); }
    DLMediaDataEntryPtr getTargetTimePositionStreamEntry(int32_t stream, int32_t firstIndex, int64_t targetUs);

private:
    const DLMediaDataEntryList* streamEntries(int32_t stream) const;

    NormalDLScheduler& _owner;
    std::shared_ptr<DLInfoProvider> _provider;
    std::shared_ptr<DLStrategyHandler> _handler;
    std::shared_ptr<DLStreamEntryMap> _streamEntries;
    std::map<int32_t, std::shared_ptr<std::pair<int32_t, int32_t>>> _rangeStartCache;
    bool _firstPass = true;
};

}  // namespace velora
