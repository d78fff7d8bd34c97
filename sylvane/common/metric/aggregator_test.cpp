/*
 * Checks the aggregator from both ends: through a provider and counter with many threads adding at
 * once, and by handing it histogram points directly.
 */
#include "sylvane/common/metric/aggregator.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace sylvane::metric {
namespace {

TEST(CumulativeAggregatorTest, ConcurrentAddsLandInOneSeriesPerAttributeSet) {
  MeterProvider provider;
  auto sums = std::make_shared<CumulativeAggregator>();
  provider.AddReader(sums);
  auto counter = provider.GetMeter("m").NewInt64Counter("c");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The same set in two orders, and one set per thread parity.
        if (i % 2 == 0) {
          // Both branches carry equal attributes, so they must meet in one series; only the value
          // of b, set by the thread's parity, makes a second.
          counter.Add(1, {runtime::StringAttr("a", "1"), runtime::StringAttr("b", t % 2 ? "odd" : "even")});
        } else {
          counter.Add(1, {runtime::StringAttr("b", t % 2 ? "odd" : "even"), runtime::StringAttr("a", "1")});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto all = sums->Collect();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].isum + all[1].isum, 16000);
  // Four of the eight threads are odd and four even, each adding 2000, so either series holds 8000
  // whichever comes first; Collect leaves their order open.
  EXPECT_EQ(all[0].isum, 8000);
  EXPECT_EQ(all[0].attributes[0].key, "a");
}

TEST(CumulativeAggregatorTest, HistogramBucketsAreUpperInclusive) {
  CumulativeAggregator sums;
  for (double v : {-1.0, 0.0, 0.5, 5.0, 7500.0, 7500.5, 1e9}) {
    DataPoint p;
    p.meter = "m";
    p.instrument = "h";
    p.kind = InstrumentKind::kHistogram;
    p.value = v;
    sums.Record(p);
  }
  const auto all = sums.Collect();
  ASSERT_EQ(all.size(), 1u);
  // Fifteen bounds make sixteen buckets, the last for values above 10000.
  std::vector<std::uint64_t> want(16, 0);
  want[0] = 2;   // -1 and 0
  want[1] = 2;   // 0.5 and 5
  want[13] = 1;  // 7500 in (5000, 7500]
  want[14] = 1;  // 7500.5 in (7500, 10000]
  want[15] = 1;  // above the last bound
  EXPECT_EQ(all[0].buckets, want);
  EXPECT_EQ(all[0].count, 7u);
  EXPECT_EQ(all[0].min, -1.0);
  EXPECT_EQ(all[0].max, 1e9);
}

}  // namespace
}  // namespace sylvane::metric
