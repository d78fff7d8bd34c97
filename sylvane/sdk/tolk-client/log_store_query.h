#pragma once

// Log queries of one log store through its handle's retried request: logs
// and raw log lines over a time range, the JSON query with an optional LZ4
// reply (its announced size bounded as in the pulls), histograms, context
// logs, and the forms that repeat a query until the service reports it
// complete, waiting on the handle's clock (100 ms doubling to 10 s, at most
// MaxCompletedRetryCount tries within MaxCompletedRetryLatency). A reply
// without "X-Log-Progress" is an error value. One handle per thread.
//
//   tolk::GetLogsResponse r;
//   if (auto err = tolk::GetLogs(store, "", from, to, "level:error", 100, 0, false, r)) ...

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/sdk/tolk-client/log_store.h"
#include "sylvane/sdk/tolk-client/query.h"

namespace sylvane::sdk::tolk {

inline std::atomic<int> MaxCompletedRetryCount{20};
inline std::atomic<runtime::Duration> MaxCompletedRetryLatency{std::chrono::minutes(5)};

// The eleven query parameters in form encoding: from, fromNs, line, offset,
// powerSql, query, reverse, to, toNs, topic, type=log.
std::string QueryParams(const GetLogRequest& req);

using LogMaps = std::vector<std::map<std::string, std::string>>;

// A JSON list of objects with text members, read in one pass without a
// document; a null element is an empty map. Any other shape is an error.
[[nodiscard]] clienterror::Error DecodeLogMaps(std::string_view body, LogMaps& out);

struct GetLogsResponse {
  std::string Progress;    // "X-Log-Progress"
  std::int64_t Count = 0;  // "X-Log-Count"
  LogMaps Logs;
  std::string Contents;  // "X-Log-Query-Info"
  bool HasSQL = false;   // "x-log-has-sql" is "true"
  std::map<std::string, std::vector<std::string>> Header;

  bool IsComplete() const;
  // The texts of "keys" in Contents; an element that is not text is an error.
  Result<std::vector<std::string>> GetKeys() const;
};
struct GetLogLinesResponse : GetLogsResponse {
  std::vector<std::string> Lines;  // each element's raw JSON text
};
struct GetHistogramsResponse {
  std::string Progress;
  std::int64_t Count = 0;
  std::vector<SingleHistogram> Histograms;
  bool IsComplete() const;
};
bool IsComplete(const GetContextLogsResponse& r);

[[nodiscard]] clienterror::Error GetLogsV2(LogStore& store, const GetLogRequest& req, GetLogsResponse& out);
[[nodiscard]] clienterror::Error GetLogs(LogStore& store, const std::string& topic, std::int64_t from, std::int64_t to,
                                         const std::string& query, std::int64_t lines, std::int64_t offset,
                                         bool reverse, GetLogsResponse& out);
[[nodiscard]] clienterror::Error GetLogsByNano(LogStore& store, const std::string& topic, std::int64_t from_ns,
                                               std::int64_t to_ns, const std::string& query, std::int64_t lines,
                                               std::int64_t offset, bool reverse, GetLogsResponse& out);
[[nodiscard]] clienterror::Error GetLogLinesV2(LogStore& store, const GetLogRequest& req, GetLogLinesResponse& out);
[[nodiscard]] clienterror::Error GetLogLines(LogStore& store, const std::string& topic, std::int64_t from,
                                             std::int64_t to, const std::string& query, std::int64_t lines,
                                             std::int64_t offset, bool reverse, GetLogLinesResponse& out);
[[nodiscard]] clienterror::Error GetLogLinesByNano(LogStore& store, const std::string& topic, std::int64_t from_ns,
                                                   std::int64_t to_ns, const std::string& query, std::int64_t lines,
                                                   std::int64_t offset, bool reverse, GetLogLinesResponse& out);
[[nodiscard]] clienterror::Error GetLogsV3(LogStore& store, const GetLogRequest& req, GetLogsV3Response& out);
[[nodiscard]] clienterror::Error GetHistograms(LogStore& store, const std::string& topic, std::int64_t from,
                                               std::int64_t to, const std::string& query, GetHistogramsResponse& out);
[[nodiscard]] clienterror::Error GetContextLogs(LogStore& store, std::int32_t back_lines, std::int32_t forward_lines,
                                                const std::string& pack_id, const std::string& pack_meta,
                                                GetContextLogsResponse& out);
[[nodiscard]] clienterror::Error GetLogsToCompleted(LogStore& store, const std::string& topic, std::int64_t from,
                                                    std::int64_t to, const std::string& query, std::int64_t lines,
                                                    std::int64_t offset, bool reverse, GetLogsResponse& out);
[[nodiscard]] clienterror::Error GetLogsToCompletedV2(LogStore& store, const GetLogRequest& req, GetLogsResponse& out);
[[nodiscard]] clienterror::Error GetHistogramsToCompleted(LogStore& store, const std::string& topic, std::int64_t from,
                                                          std::int64_t to, const std::string& query,
                                                          GetHistogramsResponse& out);

}  // namespace sylvane::sdk::tolk
