#include "sylvane/sdk/tolk-client/log_store_pull.h"

#include <lz4.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {
namespace {

constexpr std::size_t kMaxPullBytes = std::size_t{256} << 20;

clienterror::Error BadPullReply(const Reply& reply) {
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [k, v] : reply.header_lines) headers[k].push_back(v);
  return MakeBadResponse(reply.body, std::move(headers), reply.status);
}

const std::string* ReplyHeader(const Reply& reply, const std::string& lower_name) {
  auto it = reply.headers.find(lower_name);
  return it == reply.headers.end() || it->second.empty() ? nullptr : &it->second;
}

// The pull reply's headers in their order, then the block.
clienterror::Error DecodePullReply(const Reply& reply, PulledBytes& out) {
  const std::string* type = ReplyHeader(reply, "x-log-compresstype");
  if (type == nullptr) return clienterror::Plain("can't find 'x-log-compresstype' header");
  if (*type != "lz4") return clienterror::Plain("unexpected compress type:" + *type);
  const std::string* cursor = ReplyHeader(reply, "x-log-cursor");
  if (cursor == nullptr) return clienterror::Plain("can't find 'x-log-cursor' header");
  out.next_cursor = *cursor;
  const std::string* raw = ReplyHeader(reply, "x-log-bodyrawsize");
  if (raw == nullptr) return clienterror::Plain("can't find 'x-log-bodyrawsize' header");
  std::int64_t size = 0;
  const char* end = raw->data() + raw->size();
  auto [ptr, ec] = std::from_chars(raw->data(), end, size);
  if (ec != std::errc() || ptr != end) {
    out.next_cursor.clear();
    return clienterror::Plain("invalid raw size \"" + *raw + "\"");
  }
  // A size the block cannot hold is a hostile or broken reply: refused
  // before the buffer is made.
  if (size < 0 || static_cast<std::uint64_t>(size) > MaxPullRawSize(reply.body.size())) return BadPullReply(reply);
  if (size == 0) return {};
  out.bytes.assign(static_cast<std::size_t>(size), '\0');
  const int n = LZ4_decompress_safe(reply.body.data(), out.bytes.data(), static_cast<int>(reply.body.size()),
                                    static_cast<int>(size));
  if (n < 0) {
    out.bytes.clear();
    return clienterror::Plain("lz4: invalid source or destination buffer too short");
  }
  if (n != size) {
    out.bytes.clear();
    return BadPullReply(reply);
  }
  return {};
}

}  // namespace

std::size_t MaxPullRawSize(std::size_t compressed) {
  if (compressed > (kMaxPullBytes - 16) / 255) return kMaxPullBytes;
  return std::min(kMaxPullBytes, compressed * 255 + 16);
}

std::string PullLogRequest::ToURLParams() const {
  std::string q = "count=" + std::to_string(LogGroupMaxCount) + "&cursor=" + kettu::FormEscape(Cursor);
  if (!EndCursor.empty()) q += "&end_cursor=" + kettu::FormEscape(EndCursor);
  if (!PullMode.empty()) q += "&pullMode=" + kettu::FormEscape(PullMode);
  if (!Query.empty()) q += "&query=" + kettu::FormEscape(Query);
  return q + "&type=logs";
}

Result<std::string> GetCursor(LogStore& store, int shard, const std::string& from) {
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  const std::string path = "/logstores/" + EscapeName(store.Name) + "/shards/" + std::to_string(shard) +
                           "?type=cursor&from=" + EscapeName(from);
  SYLVANE_TRY(auto reply, Request(store.project, "GET", path, h, std::nullopt));
  std::string cursor;
  auto err = DecodeTolkBody(reply.body, [&cursor](const nlohmann::json& j, TolkDecode& st) {
    static constexpr std::string_view kKeys[] = {"cursor"};
    if (!BeginTolkObject(j, st, "cursor reply")) return;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (MatchTolkKey(kKeys, it.key()) == 0) ReadTolkValue(*it, cursor, st, "cursor reply.cursor");
    }
  });
  if (err) return std::unexpected(BadPullReply(reply));
  return cursor;
}

clienterror::Error GetLogsBytesV2(LogStore& store, const PullLogRequest& req, PulledBytes& out) {
  out = {};
  HeaderMap h{{"x-log-bodyrawsize", "0"}, {"Accept", "application/x-protobuf"}, {"Accept-Encoding", "lz4"}};
  const std::string path =
      "/logstores/" + EscapeName(store.Name) + "/shards/" + std::to_string(req.ShardID) + "?" + req.ToURLParams();
  auto reply = Request(store.project, "GET", path, h, std::nullopt);
  if (!reply) return reply.error();
  return DecodePullReply(*reply, out);
}

clienterror::Error GetLogsBytes(LogStore& store, int shard, const std::string& cursor, const std::string& end_cursor,
                                int max_count, PulledBytes& out) {
  PullLogRequest req;
  req.ShardID = shard;
  req.Cursor = cursor;
  req.EndCursor = end_cursor;
  req.LogGroupMaxCount = max_count;
  return GetLogsBytesV2(store, req, out);
}

clienterror::Error PullLogsV2(LogStore& store, const PullLogRequest& req, PulledLogs& out) {
  out = {};
  PulledBytes raw;
  if (auto err = GetLogsBytesV2(store, req, raw)) return err;
  auto groups = DecodeLogGroupList(raw.bytes);
  if (!groups) return groups.error();
  out.groups = std::move(*groups);
  out.next_cursor = std::move(raw.next_cursor);
  return {};
}

clienterror::Error PullLogs(LogStore& store, int shard, const std::string& cursor, const std::string& end_cursor,
                            int max_count, PulledLogs& out) {
  PullLogRequest req;
  req.ShardID = shard;
  req.Cursor = cursor;
  req.EndCursor = end_cursor;
  req.LogGroupMaxCount = max_count;
  return PullLogsV2(store, req, out);
}

}  // namespace sylvane::sdk::tolk
