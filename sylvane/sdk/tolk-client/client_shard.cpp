#include "sylvane/sdk/tolk-client/client_shard.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/utils/aes.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/json_kit.h"
#include "sylvane/sdk/tolk-client/log_project.h"

namespace sylvane::sdk::tolk {
namespace {

clienterror::Error DecodeShards(const std::string& body, std::vector<Shard>& out) {
  return DecodeTolkBody(body, [&out](const nlohmann::json& j, TolkDecode& st) { ReadTolkList(j, out, st, "[]Shard"); });
}

std::string ShardPath(const std::string& store, int shard, const std::string& query) {
  return "/logstores/" + EscapeName(store) + "/shards/" + std::to_string(shard) + "?" + query;
}

clienterror::Error ShardCall(const Client& c, const std::string& project, const std::string& method,
                             const std::string& path, std::string& body) {
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  auto r = c.Request(project, method, path, h, std::nullopt);
  if (!r) return r.error();
  body = std::move(r->body);
  return {};
}

clienterror::Error Split(const Client& c, const std::string& project, const std::string& store, int shard,
                         const std::string& key, int count, std::vector<Shard>& out) {
  out.clear();
  std::string query = "action=split";
  if (!key.empty()) query += "&key=" + kettu::FormEscape(key);
  if (count > 0) query += "&shardCount=" + std::to_string(count);
  std::string body;
  if (auto err = ShardCall(c, project, "POST", ShardPath(store, shard, query), body)) return err;
  return DecodeShards(body, out);
}

clienterror::Error InvalidCursor(const std::string& why) { return NewClientError("invalid cursor: " + why); }

}  // namespace

Result<std::vector<Shard>> ListShards(LogStore& store) {
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  auto r = Request(store.project, "GET", "/logstores/" + EscapeName(store.Name) + "/shards", h, std::nullopt);
  if (!r) return std::unexpected(NewClientError(r.error()));
  std::vector<Shard> shards;
  if (DecodeShards(r->body, shards)) {
    std::map<std::string, std::vector<std::string>> headers;
    for (const auto& [k, v] : r->header_lines) headers[k].push_back(v);
    return std::unexpected(MakeBadResponse(r->body, std::move(headers), r->status));
  }
  return shards;
}

clienterror::Error SplitShard(const Client& c, const std::string& project, const std::string& store, int shard,
                              const std::string& key, std::vector<Shard>& out) {
  return Split(c, project, store, shard, key, 0, out);
}

clienterror::Error SplitNumShard(const Client& c, const std::string& project, const std::string& store, int shard,
                                 int count, std::vector<Shard>& out) {
  return Split(c, project, store, shard, "", count, out);
}

clienterror::Error MergeShards(const Client& c, const std::string& project, const std::string& store, int shard,
                               std::vector<Shard>& out) {
  out.clear();
  std::string body;
  if (auto err = ShardCall(c, project, "POST", ShardPath(store, shard, "action=merge"), body)) return err;
  return DecodeShards(body, out);
}

clienterror::Error GetCursorTime(const Client& c, const std::string& project, const std::string& store, int shard,
                                 const std::string& cursor, CursorTime& out) {
  out = {};
  std::string body;
  const std::string query = "cursor=" + kettu::FormEscape(cursor) + "&type=cursor_time";
  if (auto err = ShardCall(c, project, "GET", ShardPath(store, shard, query), body)) return err;
  std::int64_t seconds = 0;
  auto err = DecodeTolkBody(body, [&seconds](const nlohmann::json& j, TolkDecode& st) {
    if (!BeginTolkObject(j, st, "getCursorResult")) return;
    static constexpr std::string_view kKeys[] = {"cursor_time"};
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (MatchTolkKey(kKeys, it.key()) == 0) ReadTolkValue(*it, seconds, st, "getCursorResult.cursor_time");
    }
  });
  out.unix_seconds = seconds;
  const std::time_t t = static_cast<std::time_t>(seconds);
  localtime_r(&t, &out.local);
  return err;
}

Result<std::string> PrevCursor(const std::string& cursor) {
  auto text = utils::Base64Decode(cursor);
  if (!text) return std::unexpected(InvalidCursor(text.error().Text()));
  const std::string& digits = *text;
  std::int64_t value = 0;
  const char* begin = digits.data();
  const char* end = digits.data() + digits.size();
  if (begin != end && *begin == '+') ++begin;  // from_chars takes "-" only
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (begin == end || ec != std::errc() || ptr != end || (*begin == '-' && begin + 1 == end)) {
    return std::unexpected(InvalidCursor("not a decimal integer"));
  }
  // The smallest integer has no predecessor: refuse it like any other bad cursor.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::unexpected(InvalidCursor("no cursor before it"));
  return utils::Base64Encode(std::to_string(value - 1));
}

clienterror::Error GetPrevCursorTime(const Client& c, const std::string& project, const std::string& store, int shard,
                                     const std::string& cursor, CursorTime& out) {
  out = {};
  auto prev = PrevCursor(cursor);
  if (!prev) return prev.error();
  return GetCursorTime(c, project, store, shard, *prev, out);
}

}  // namespace sylvane::sdk::tolk
