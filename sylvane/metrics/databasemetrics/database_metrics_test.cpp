/*
 * Checks the points that one DatabaseActionMetrics call leaves in the fixture's reader, once for a
 * success with a bare context and once for a failure with all three ids set.
 */
#include "sylvane/metrics/databasemetrics/database_metrics.h"

#include <gtest/gtest.h>

#include "sylvane/common/metric/meter.h"
#include "sylvane/common/testing/meter_capture.h"
#include "sylvane/common/utils/ctx_keys.h"

namespace dm = sylvane::databasemetrics;
namespace metric = sylvane::metric;
namespace rt = sylvane::runtime;

namespace {

using DatabaseMetricsTest = sylvane::testutil::MeterCaptureTest;

// Keeps the order and any repeats, so comparing the result also pins the order in which attributes
// are added.
std::vector<std::string> Keys(const metric::DataPoint& p) {
  std::vector<std::string> keys;
  for (const auto& a : p.attributes) keys.push_back(a.key);
  return keys;
}

TEST_F(DatabaseMetricsTest, SuccessCountsActionOnlyAndTruncatesMillis) {
  // 1,999,999 ns is one nanosecond short of 2 ms, so rounding would give 2 where truncation gives
  // 1.
  dm::DatabaseActionMetrics(rt::Context::Background(), "history_entries", "insert", std::chrono::nanoseconds(1999999),
                            {});
  auto dur = reader_->Points("database_duration");
  // Stops the test here on a wrong count, since the lines below index dur[0].
  ASSERT_EQ(dur.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(dur[0].value), 1);
  EXPECT_EQ(dur[0].meter, "database");
  EXPECT_EQ(dur[0].unit, "ms");
  EXPECT_EQ(Keys(dur[0]), (std::vector<std::string>{"table_name", "action"}));
  EXPECT_EQ(reader_->Points("database_action_cnt").size(), 1u);
  EXPECT_TRUE(reader_->Points("database_err_cnt").empty());
}

TEST_F(DatabaseMetricsTest, FailureAddsErrorAttributeAndCounter) {
  auto ctx = rt::WithValue(rt::Context::Background(), sylvane::utils::kDomainIDCtxKey, std::string("d"));
  ctx = rt::WithValue(ctx, sylvane::utils::kUserIDCtxKey, std::string("u"));
  ctx = rt::WithValue(ctx, sylvane::utils::kSyncMappingIDCtxKey, std::string("se-1"));
  dm::DatabaseActionMetrics(ctx, "sqlite", "Clear", std::chrono::milliseconds(3), sylvane::clienterror::Plain("boom"));
  auto errs = reader_->Points("database_err_cnt");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(Keys(errs[0]),
            (std::vector<std::string>{"domain_id", "user_id", "mapping_id", "table_name", "action", "error"}));
  // The error is appended after all other attributes, which is why back() finds it.
  EXPECT_EQ(std::get<std::string>(errs[0].attributes.back().value), "boom");
  EXPECT_EQ(reader_->Points("database_action_cnt").size(), 1u);
}

}  // namespace
