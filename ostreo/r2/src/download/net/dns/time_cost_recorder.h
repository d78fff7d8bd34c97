#pragma once

// Timing of a repeated operation for the play statistics: a recorder measures
// one operation at a time (RecordHelper is its scope guard) and keeps total,
// maximum and count in microseconds of the monotonic clock; an accumulator
// sums the figures of many recorders. One thread measures with a recorder at
// a time; any thread may read the figures (each field is atomic by itself).

#include <atomic>
#include <cstdint>

namespace r2 {

class TimeCostRecorder {
public:
    // Times one operation from its construction to its destruction; a helper
    // made while a measurement runs neither restarts nor counts it.
    class RecordHelper {
    public:
        explicit RecordHelper(TimeCostRecorder& recorder);
        ~RecordHelper();
        RecordHelper(const RecordHelper&) = delete;
        RecordHelper& operator=(const RecordHelper&) = delete;

    private:
        TimeCostRecorder& _recorder;
    };

    int64_t getAvgTimeCostUs() const;
    int64_t getMaxTimeCostUs() const { return _max.load(std::memory_order_relaxed); }
    // How long the running measurement has taken so far; 0 when none runs.
    int64_t getElapsedTimeUs() const;
    int64_t getTotalTimeCostUs() const { return _total.load(std::memory_order_relaxed); }
    int64_t getCount() const { return _count.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> _total{0};
    std::atomic<int64_t> _max{0};
    std::atomic<int64_t> _start{0};
    std::atomic<int64_t> _count{0};
};

class TimeCostAccumulator {
public:
    void addTimeCostRecorder(const TimeCostRecorder& recorder);
    int64_t getAvgTimeCostUs() const;
    int64_t getMaxTimeCostUs() const { return _max.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> _max{0};
    std::atomic<int64_t> _total{0};
    std::atomic<int64_t> _count{0};
};

}  // namespace r2
