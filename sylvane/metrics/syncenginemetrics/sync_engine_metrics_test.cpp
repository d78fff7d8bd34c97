/*
 * Calls each recording function and checks the points it leaves in the fixture's reader: values,
 * units, attribute order and number of points. The scan test with a changed provider exercises the
 * per-thread instrument cache, and the progress test adds up the points per direction to compare
 * the sum with the last values.
 */
#include "sylvane/common/utils/ctx_keys.h"
#include "sylvane/metrics/syncenginemetrics/sync_engine_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "sylvane/common/metric/meter.h"
#include "sylvane/common/testing/meter_capture.h"

namespace sylvane::syncenginemetrics {
namespace {

using runtime::StringAttr;

using EngineMetricsTest = testutil::MeterCaptureTest;

std::int64_t IntValue(const metric::DataPoint& p) { return std::get<std::int64_t>(p.value); }

TEST_F(EngineMetricsTest, ScanWithoutContextKeysHasOnlyScanType) {
  // 2,500,000 ns is 2.5 ms and has to come out as 2; the zero item count still leaves a point.
  SingleLevelScanMetrics(runtime::Context::Background(), "local", 0, std::chrono::nanoseconds(2'500'000));
  auto d = reader_->Points("sub_scan_duration");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].meter, "sync_engine");
  EXPECT_EQ(d[0].unit, "ms");
  EXPECT_EQ(d[0].kind, metric::InstrumentKind::kHistogram);
  EXPECT_EQ(IntValue(d[0]), 2);
  EXPECT_EQ(d[0].attributes, (runtime::Attributes{StringAttr("scan_type", "local")}));
  auto c = reader_->Points("sub_scan_item_cnt");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].unit, "1");
}

// The scan instruments are kept between calls: a provider installed later
// (or a reader added later) still gets the next points.
TEST_F(EngineMetricsTest, ScanPointsFollowTheInstalledProvider) {
  SingleLevelScanMetrics(runtime::Context::Background(), "local", 0, std::chrono::milliseconds(1));
  auto next = std::make_shared<metric::MeterProvider>(clock_);
  metric::SetMeterProvider(next);
  // This call remakes the cached instruments for the new provider, which has no reader yet, so no
  // point is kept from it.
  SingleLevelScanMetrics(runtime::Context::Background(), "local", 0, std::chrono::milliseconds(1));
  auto late = std::make_shared<metric::RecordingReader>();
  next->AddReader(late);
  // No provider was installed since the previous call, so a reader added after that call's
  // instruments were made must still get this point.
  SingleLevelScanMetrics(runtime::Context::Background(), "local", 0, std::chrono::milliseconds(1));
  EXPECT_EQ(reader_->Points("sub_scan_duration").size(), 1u) << "the replaced provider gets no more";
  EXPECT_EQ(late->Points("sub_scan_duration").size(), 1u);
  EXPECT_EQ(late->Points("sub_scan_item_cnt").size(), 1u);
}

TEST_F(EngineMetricsTest, ContextAttributesInOrder) {
  // The mapping id is set before the domain id, and the user id not at all. The expected list
  // still has the domain first, following the table in ContextAttrs rather than the order of
  // setting.
  auto ctx = runtime::WithValue(runtime::Context::Background(), utils::kSyncMappingIDCtxKey, std::string("m1"));
  ctx = runtime::WithValue(ctx, utils::kDomainIDCtxKey, std::string("d1"));
  SingleLevelScanMetrics(ctx, "combine", 3, std::chrono::milliseconds(1));
  auto c = reader_->Points("sub_scan_item_cnt");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(IntValue(c[0]), 3);
  EXPECT_EQ(c[0].attributes, (runtime::Attributes{StringAttr("domain_id", "d1"), StringAttr("mapping_id", "m1"),
                                                  StringAttr("scan_type", "combine")}));
}

TEST_F(EngineMetricsTest, TurnDurationTruncatesAndCountsBothDirections) {
  const auto ctx = runtime::Context::Background();
  SyncByTurnDurationMetrics(ctx, "d", "u", "m", std::chrono::nanoseconds(1'999'999), 3, 0);
  SyncByTurnDurationMetrics(ctx, "d", "u", "m", std::chrono::nanoseconds(999'999), 0, 0);
  auto d = reader_->Points("sync_by_turn_duration");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(IntValue(d[0]), 1);
  EXPECT_EQ(IntValue(d[1]), 0);
  auto ops = reader_->Points("sync_by_turn_operation_cnt");
  // Two turns with two directions each give four points, zeros included, with upload before
  // download.
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(IntValue(ops[0]), 3);
  EXPECT_EQ(ops[0].attributes.back(), StringAttr("direction", "upload"));
  EXPECT_EQ(IntValue(ops[1]), 0);
  EXPECT_EQ(ops[1].attributes.back(), StringAttr("direction", "download"));
}

TEST_F(EngineMetricsTest, StateChangeAddsErrorOnlyToTheStateEntered) {
  const auto ctx = runtime::Context::Background();
  SyncEngineStateCntMetrics(ctx, "d", "u", "m", "Sync", "Completed", {});
  // Leaves the state that the first call entered, so p[2] must carry the same attributes as p[1];
  // only p[3] gets the error.
  SyncEngineStateCntMetrics(ctx, "d", "u", "m", "Completed", "Abnormal", clienterror::Plain("SyncByTurnPanic"));
  auto p = reader_->Points("engine_state_cnt");
  ASSERT_EQ(p.size(), 4u);
  const runtime::Attributes ids = {StringAttr("domain_id", "d"), StringAttr("user_id", "u"),
                                   StringAttr("mapping_id", "m")};
  auto with = [&](const char* state) {
    auto a = ids;
    a.push_back(StringAttr("state", state));
    return a;
  };
  EXPECT_EQ(IntValue(p[0]), -1);
  EXPECT_EQ(p[0].attributes, with("Sync"));
  EXPECT_EQ(IntValue(p[1]), 1);
  EXPECT_EQ(p[1].attributes, with("Completed"));
  EXPECT_EQ(p[2].attributes, with("Completed"));
  auto abnormal = with("Abnormal");
  abnormal.push_back(StringAttr("error", "SyncByTurnPanic"));
  EXPECT_EQ(p[3].attributes, abnormal);
}

// Each tick adds the change since the previous one, so the exported sum
// equals the current value rather than growing every second.
TEST_F(EngineMetricsTest, ProgressAddsOnlyTheChangeSinceTheLastTick) {
  ProgressMetricsTally::Values up, down;
  ProgressMetricsTally tally;
  const auto ctx = runtime::Context::Background();
  up.transferredCnt = 2;
  up.queueLength = 5;
  down.transferredSize = 100;
  // The same values three times: the first tick adds 2, 5 and 100, and the next two add 0.
  for (int tick = 0; tick < 3; ++tick) SyncProgressMetrics(ctx, up, down, tally);
  up.transferredCnt += 1;
  // The queue shrinks from 5 to 1, so the next tick adds -4 to it.
  up.queueLength = 1;
  SyncProgressMetrics(ctx, up, down, tally);

  // Relies on the direction being the last attribute of each progress point.
  auto sum = [&](const char* instrument, const char* direction) {
    std::int64_t s = 0;
    for (const auto& p : reader_->Points(instrument))
      if (p.attributes.back() == StringAttr("direction", direction)) s += IntValue(p);
    return s;
  };
  EXPECT_EQ(sum("file_transfer_done_cnt", "upload"), 3);
  EXPECT_EQ(sum("evt_queue", "upload"), 1);
  EXPECT_EQ(sum("file_transfer_Size", "download"), 100);
  EXPECT_EQ(sum("file_transfer_done_cnt", "download"), 0);
  // Four ticks with two directions give eight points although the speed stays 0 throughout: an
  // unchanged value is still added, as 0.
  EXPECT_EQ(reader_->Points("file_transfer_speed").size(), 8u);
}

}  // namespace
}  // namespace sylvane::syncenginemetrics
