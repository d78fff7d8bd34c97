#pragma once

// Shards of a log store: the list (through the log-store handle and its
// retried path), and split, merge and cursor time, which the Client sends
// itself once through `request` with only "x-log-bodyrawsize". Reads return
// what decoded beside the decoder's own error; any thread.
//
//   std::vector<tolk::Shard> shards;
//   if (auto err = tolk::SplitNumShard(client, "proj", "app", 0, 2, shards)) ...

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/log_store.h"
#include "sylvane/sdk/tolk-client/shard.h"

namespace sylvane::sdk::tolk {

// GET "/logstores/<name>/shards": a body that is not a list of shards is a
// BadResponseError.
Result<std::vector<Shard>> ListShards(LogStore& store);

[[nodiscard]] clienterror::Error SplitShard(const Client& c, const std::string& project, const std::string& store,
                                            int shard, const std::string& key, std::vector<Shard>& out);
[[nodiscard]] clienterror::Error SplitNumShard(const Client& c, const std::string& project, const std::string& store,
                                               int shard, int count, std::vector<Shard>& out);
[[nodiscard]] clienterror::Error MergeShards(const Client& c, const std::string& project, const std::string& store,
                                             int shard, std::vector<Shard>& out);

// A cursor's time: seconds since the epoch and their local calendar form.
struct CursorTime {
  std::int64_t unix_seconds = 0;
  std::tm local{};
};
[[nodiscard]] clienterror::Error GetCursorTime(const Client& c, const std::string& project, const std::string& store,
                                               int shard, const std::string& cursor, CursorTime& out);
// The time of the cursor before `cursor` (Base64 of a decimal integer, less
// one); a cursor that is not one, or holds the smallest 64-bit integer, is a
// client error and nothing is sent.
[[nodiscard]] clienterror::Error GetPrevCursorTime(const Client& c, const std::string& project,
                                                   const std::string& store, int shard, const std::string& cursor,
                                                   CursorTime& out);
// The cursor before `cursor`, as GetPrevCursorTime asks for it.
Result<std::string> PrevCursor(const std::string& cursor);

}  // namespace sylvane::sdk::tolk
