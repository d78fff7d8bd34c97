/*
 * Measures through a start time that doubles as the running flag: a helper sets it, and the first
 * helper to end adds the duration and clears it. The accumulator adds up totals and counts, so its
 * average is per operation and not per recorder.
 */
#include "ostreo/r2/src/download/net/dns/time_cost_recorder.h"

#include "ostreo/turbo/clock.h"

namespace r2 {

TimeCostRecorder::RecordHelper::RecordHelper(TimeCostRecorder& recorder) : _recorder(recorder) {
    if (_recorder._start.load(std::memory_order_relaxed) != 0) return;
    // The monotonic clock is far above 0 on a running system; 1 keeps "0 =
    // none runs" true even at its very start.
    const int64_t now = turbo::monotonicNowUs();
    _recorder._start.store(now > 0 ? now : 1, std::memory_order_relaxed);
    // Counted at the start, so a running operation already lowers the average: after 10 ms and 20
    // ms, a third one under way gives 30 / 3 = 10 ms.
    _recorder._count.fetch_add(1, std::memory_order_relaxed);
}

TimeCostRecorder::RecordHelper::~RecordHelper() {
    const int64_t start = _recorder._start.load(std::memory_order_relaxed);
    // Another helper has already closed this measurement; adding again would count its time twice.
    if (start == 0) return;
    const int64_t d = turbo::monotonicNowUs() - start;
    _recorder._total.fetch_add(d, std::memory_order_relaxed);
    // The comparison and the store are separate steps, which holds because one thread at a time
    // measures.
    if (d > _recorder._max.load(std::memory_order_relaxed)) _recorder._max.store(d, std::memory_order_relaxed);
    _recorder._start.store(0, std::memory_order_relaxed);
}

int64_t TimeCostRecorder::getAvgTimeCostUs() const {
    const int64_t total = _total.load(std::memory_order_relaxed);
    const int64_t count = _count.load(std::memory_order_relaxed);
    return total > 0 && count > 0 ? total / count : 0;
}

int64_t TimeCostRecorder::getElapsedTimeUs() const {
    const int64_t start = _start.load(std::memory_order_relaxed);
    return start >= 1 ? turbo::monotonicNowUs() - start : 0;
}

void TimeCostAccumulator::addTimeCostRecorder(const TimeCostRecorder& recorder) {
    const int64_t max = recorder.getMaxTimeCostUs();
    if (max > _max.load(std::memory_order_relaxed)) _max.exchange(max, std::memory_order_relaxed);
    _total.fetch_add(recorder.getTotalTimeCostUs(), std::memory_order_relaxed);
    // One run of 5 ms and three of 60 ms in total give 65 / 4 = 16.25 ms.
    _count.fetch_add(recorder.getCount(), std::memory_order_relaxed);
}

int64_t TimeCostAccumulator::getAvgTimeCostUs() const {
    const int64_t total = _total.load(std::memory_order_relaxed);
    const int64_t count = _count.load(std::memory_order_relaxed);
    return total >= 1 && count >= 1 ? total / count : 0;
}

}  // namespace r2
