/*
 * Drives the recording functions and reads the points back through the fixture's reader, checking
 * values, units and attributes. The cases cover truncation, a failed call with empty ids, and the
 * counters outside MeterGrpc.
 */
#include "sylvane/metrics/grpcmetrics/grpc_metrics.h"

#include <gtest/gtest.h>

#include "sylvane/common/testing/meter_capture.h"

namespace sylvane::metrics::grpcmetrics {
namespace {

using namespace std::chrono_literals;

// Returns "<absent>" for a missing key so that it can be told from an attribute whose text is
// empty, which the failed-call test needs for the ids.
std::string AttrText(const metric::DataPoint& p, std::string_view key) {
  for (const auto& a : p.attributes) {
    if (a.key == key) return std::get<std::string>(a.value);
  }
  return "<absent>";
}

class GrpcMetricsTest : public testutil::MeterCaptureTest {};

TEST_F(GrpcMetricsTest, DurationIsTruncatedToWholeMilliseconds) {
  MeterGrpc("d", "u", "/proto.ConfigurationService/GetConfig", 1'999'999ns, {});
  // Just under 1 ms: the call must still leave a duration point, with value 0, and count in the
  // rate.
  MeterGrpc("d", "u", "/proto.ConfigurationService/GetConfig", 999'999ns, {});
  auto points = reader_->Points("grpc_duration");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(points[0].value), 1);
  EXPECT_EQ(std::get<std::int64_t>(points[1].value), 0);
  EXPECT_EQ(points[0].unit, "ms");
  EXPECT_EQ(points[0].meter, "grpc");
  EXPECT_EQ(AttrText(points[0], "method"), "/proto.ConfigurationService/GetConfig");
  EXPECT_EQ(AttrText(points[0], "Error"), "<absent>");
  EXPECT_TRUE(reader_->Points("grpc_error").empty());
  EXPECT_EQ(reader_->Points("grpc_qps").size(), 2u);
}

TEST_F(GrpcMetricsTest, FailedCallCountsOnceInErrorsAndRate) {
  // Empty ids are sent as empty attributes, and the one failure has to show in both counters, not
  // in the error counter alone.
  MeterGrpc("", "", "/proto.HistoryService/ListHistory", 5ms, clienterror::Plain("ErrUserIDIsEmpty"));
  auto errors = reader_->Points("grpc_error");
  auto qps = reader_->Points("grpc_qps");
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_EQ(qps.size(), 1u);
  EXPECT_EQ(AttrText(errors[0], "Error"), "ErrUserIDIsEmpty");
  EXPECT_EQ(AttrText(qps[0], "domain_id"), "");
  EXPECT_EQ(AttrText(qps[0], "user_id"), "");
  EXPECT_EQ(qps[0].unit, "1");
}

TEST_F(GrpcMetricsTest, StreamCountersCarryTheirAttributes) {
  SystemHibernateCntMetrics("d", "u");
  KeepaliveExitMetrics("d", "u");
  LoginCntMetrics("d", "u");
  LoginFailedCntMetrics("d", "u", clienterror::Plain("bad code"));
  ASSERT_EQ(reader_->Points("hibernate_cnt").size(), 1u);
  ASSERT_EQ(reader_->Points("keepalive_exit").size(), 1u);
  ASSERT_EQ(reader_->Points("login_metrics_cnt").size(), 1u);
  auto failed = reader_->Points("login_failed_cnt");
  ASSERT_EQ(failed.size(), 1u);
  // AttrText compares keys exactly, so this also pins the lower-case "error", where MeterGrpc uses
  // "Error".
  EXPECT_EQ(AttrText(failed[0], "error"), "bad code");
  EXPECT_EQ(AttrText(failed[0], "user_id"), "u");
}

}  // namespace
}  // namespace sylvane::metrics::grpcmetrics
