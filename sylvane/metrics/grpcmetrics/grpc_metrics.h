#pragma once

// Metrics of the local RPC interface, all on the meter "grpc": time, failures
// and rate of every unary call, the keep-alive stream's liveness events and
// sign-in attempts. Recording never fails a caller. Thread-safe: called from
// every RPC handler at once.

#include <chrono>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::metrics::grpcmetrics {

inline constexpr std::string_view kMeterName = "grpc";

// "grpc_duration" (whole ms), "grpc_error" (only with an error), "grpc_qps";
// attributes "domain_id", "user_id", "method", and "Error" with an error.
void MeterGrpc(std::string_view domain_id, std::string_view user_id, std::string_view method,
               std::chrono::nanoseconds duration, const clienterror::Error& err);
void SystemHibernateCntMetrics(std::string_view domain_id, std::string_view user_id);
void KeepaliveExitMetrics(std::string_view domain_id, std::string_view user_id);
void LoginCntMetrics(std::string_view domain_id, std::string_view user_id);
void LoginFailedCntMetrics(std::string_view domain_id, std::string_view user_id, const clienterror::Error& err);

}  // namespace sylvane::metrics::grpcmetrics
