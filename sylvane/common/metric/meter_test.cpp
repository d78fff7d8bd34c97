/*
 * Exercises meters and instruments through a fixture that supplies a provider, a recording reader
 * and a clock. Points are read back from the reader in the order they were recorded. The tests
 * cover what a point carries, which values are dropped, how instruments follow their provider's
 * readers, and recording from several threads.
 */
#include "sylvane/common/metric/meter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "sylvane/common/testing/meter_capture.h"

namespace sylvane::metric {
namespace {

using runtime::StringAttr;

using MeterTest = testutil::MeterCaptureTest;

TEST_F(MeterTest, RecordsEveryPointWithAttributesInOrder) {
  Meter m = GetMeter("database");
  EXPECT_EQ(m.Name(), "database");
  Int64Histogram h = m.NewInt64Histogram("database_duration", {"", "ms"});
  Int64Counter c = m.NewInt64Counter("database_action_cnt");
  const Attributes attrs{StringAttr("table_name", "sync_mapping"), StringAttr("action", "save")};
  h.Record(1, attrs);
  c.Add(1, attrs);
  c.Add(1, {StringAttr("table_name", "sqlite")});

  const auto points = reader_->Points();
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].meter, "database");
  EXPECT_EQ(points[0].instrument, "database_duration");
  EXPECT_EQ(points[0].kind, InstrumentKind::kHistogram);
  EXPECT_EQ(points[0].unit, "ms");
  EXPECT_EQ(points[0].attributes, attrs);
  EXPECT_EQ(std::get<std::int64_t>(points[0].value), 1);
  // Holds only while the fixture's clock stands still between the recording and this call.
  EXPECT_EQ(points[0].time, clock_->Now());
  // The name filter leaves out the histogram point, so index 1 below is the sqlite one.
  EXPECT_EQ(reader_->Points("database_action_cnt").size(), 2u);
  EXPECT_EQ(reader_->Points("database_action_cnt")[1].attributes[0].value, runtime::AttrValue("sqlite"));
}

TEST_F(MeterTest, CounterDropsNegativeUpDownCounterKeepsThem) {
  Meter m = provider_->GetMeter("m");
  m.NewInt64Counter("c").Add(-1);
  m.NewFloat64Counter("f").Add(-0.5);
  m.NewInt64UpDownCounter("u").Add(-3);
  m.NewFloat64Histogram("h").Record(2.5);
  const auto points = reader_->Points();
  // Four values go in and the two negative counter ones are dropped, which puts the up-down
  // counter at index 0.
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(points[0].value), -3);
  EXPECT_EQ(points[0].kind, InstrumentKind::kUpDownCounter);
  EXPECT_DOUBLE_EQ(std::get<double>(points[1].value), 2.5);
}

TEST_F(MeterTest, NoReaderNoPointsAndDefaultInstrumentsAreInert) {
  provider_->RemoveReader(reader_.get());
  provider_->GetMeter("m").NewInt64Counter("c").Add(1);
  // Default-made, so it has no state at all; the histogram below has none either, since its meter
  // lacks a provider.
  Int64Counter{}.Add(1);
  Meter{}.NewInt64Histogram("h").Record(1);
  EXPECT_TRUE(reader_->Points().empty());
  // An instrument keeps the provider it was made on.
  Int64Counter c = provider_->GetMeter("m").NewInt64Counter("c");
  // Replacing the global provider must not touch c, which holds the state of provider_ directly.
  SetMeterProvider(nullptr);
  provider_->AddReader(reader_);
  c.Add(4);
  // Just the 4 arrives: values recorded while no reader was installed are not kept for later.
  EXPECT_EQ(reader_->Points().size(), 1u);
}

TEST_F(MeterTest, EnabledFollowsReadersAndVersionFollowsSet) {
  Int64Counter c = provider_->GetMeter("m").NewInt64Counter("c");
  EXPECT_TRUE(c.Enabled());
  EXPECT_FALSE(Int64Counter{}.Enabled());
  provider_->RemoveReader(reader_.get());
  // The same instrument changes its answer without being made anew, because it reads the flag in
  // the provider's shared state.
  EXPECT_FALSE(c.Enabled());
  provider_->AddReader(reader_);
  EXPECT_TRUE(c.Enabled());
  const std::uint64_t v = MeterProviderVersion();
  // Reading the version must not change it, or callers that cache instruments would rebuild them
  // every time.
  EXPECT_EQ(MeterProviderVersion(), v);
  SetMeterProvider(provider_);
  EXPECT_NE(MeterProviderVersion(), v) << "any Set counts, even of the same provider";
}

TEST_F(MeterTest, ConcurrentRecordingKeepsEveryPoint) {
  Int64Counter c = GetMeter("m").NewInt64Counter("c");
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 250; ++k) c.Add(1);
    });
  }
  for (auto& t : ts) t.join();
  // Four threads of 250 adds each share one instrument, giving 1000 points.
  EXPECT_EQ(reader_->Points("c").size(), 1000u);
}

}  // namespace
}  // namespace sylvane::metric
