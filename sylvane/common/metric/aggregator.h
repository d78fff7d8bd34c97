#pragma once

// Cumulative aggregation of recorded points: one series per meter,
// instrument and attribute set (attribute order does not matter), found in
// O(1) on every record. Counters and up-down counters keep their sum;
// histograms their bucket counts on the default bounds (upper bounds
// inclusive), count, sum, min and max. Thread-safe: Record from any thread,
// Collect from the exporter.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sylvane/common/metric/meter.h"

namespace sylvane::metric {

// 0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000.
const std::vector<double>& DefaultHistogramBounds();

struct Series {
  std::string meter, instrument, unit;
  InstrumentKind kind = InstrumentKind::kCounter;
  Attributes attributes;  // sorted by key
  bool is_double = false;
  std::int64_t isum = 0;
  double dsum = 0;                     // double sums and histogram sums
  std::vector<std::uint64_t> buckets;  // histograms: one more than the bounds
  std::uint64_t count = 0;
  double min = 0, max = 0;
  runtime::SysTime start;  // time of the first point
};

class CumulativeAggregator final : public MetricReader {
 public:
  void Record(const DataPoint& p) override;
  // A point of a series already there allocates nothing.
  void RecordView(const PointView& p) override;
  // Every series so far, ordered by meter and instrument.
  std::vector<Series> Collect() const;

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, Series> series;
  };
  std::array<Shard, 16> shards_;
};

}  // namespace sylvane::metric
