#pragma once

// Cursors and log pulls of one log store through its handle's retried
// request: a cursor at a position, and the log groups between two cursors as
// decompressed bytes or decoded. The pull reply is one raw LZ4 block whose
// size the reply announces; a size that is negative or beyond what the block
// could hold (255 bytes per byte plus 16, at most 256 MB) is refused before
// anything is allocated. Results come in an out-record so a failure can keep
// the next cursor. Any thread, one handle per thread.
//
//   tolk::PulledLogs got;
//   if (auto err = tolk::PullLogs(store, 0, cursor, "", 100, got)) ...

#include <cstddef>
#include <cstdint>
#include <string>

#include "sylvane/sdk/tolk-client/log_store.h"
#include "sylvane/sdk/tolk-client/model.h"

namespace sylvane::sdk::tolk {

struct PullLogRequest {
  std::string Project;
  std::string Logstore;
  int ShardID = 0;
  std::string Cursor;     // always sent
  std::string EndCursor;  // sent when set
  int LogGroupMaxCount = 0;
  std::string Query;     // sent when set
  std::string PullMode;  // sent when set

  // The query in form encoding: count, cursor, end_cursor, pullMode, query, type=logs.
  std::string ToURLParams() const;
};

struct PulledBytes {
  std::string bytes;
  std::string next_cursor;
};
struct PulledLogs {
  LogGroupList groups;
  std::string next_cursor;
};

// The largest raw size a pull reply of `compressed` bytes may announce.
std::size_t MaxPullRawSize(std::size_t compressed);

Result<std::string> GetCursor(LogStore& store, int shard, const std::string& from);
[[nodiscard]] clienterror::Error GetLogsBytesV2(LogStore& store, const PullLogRequest& req, PulledBytes& out);
[[nodiscard]] clienterror::Error GetLogsBytes(LogStore& store, int shard, const std::string& cursor,
                                              const std::string& end_cursor, int max_count, PulledBytes& out);
[[nodiscard]] clienterror::Error PullLogsV2(LogStore& store, const PullLogRequest& req, PulledLogs& out);
[[nodiscard]] clienterror::Error PullLogs(LogStore& store, int shard, const std::string& cursor,
                                          const std::string& end_cursor, int max_count, PulledLogs& out);

}  // namespace sylvane::sdk::tolk
