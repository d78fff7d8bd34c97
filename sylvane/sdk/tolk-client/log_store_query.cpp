#include "sylvane/sdk/tolk-client/log_store_query.h"

#include <lz4.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/json_kit.h"
#include "sylvane/sdk/tolk-client/log_store_pull.h"

namespace sylvane::sdk::tolk {
namespace {

clienterror::Error BadQueryReply(const Reply& reply, std::string body) {
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [k, v] : reply.header_lines) headers[k].push_back(v);
  return MakeBadResponse(std::move(body), std::move(headers), reply.status);
}

const std::string* QueryHeader(const Reply& reply, const std::string& lower) {
  auto it = reply.headers.find(lower);
  return it == reply.headers.end() ? nullptr : &it->second;
}

bool LowerIs(std::string text, std::string_view word) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == word;
}

template <class Int>
clienterror::Error ParseCount(const Reply& reply, std::int64_t& out) {
  const std::string* h = QueryHeader(reply, "x-log-count");
  const std::string text = h ? *h : "";
  Int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return clienterror::Plain("invalid count \"" + text + "\"");
  }
  out = v;
  return {};
}

Result<Reply> QueryGet(LogStore& store, const std::string& query) {
  HeaderMap h{{"x-log-bodyrawsize", "0"}, {"Accept", "application/json"}};
  auto r = Request(store.project, "GET", "/logstores/" + EscapeName(store.Name) + "?" + query, h, std::nullopt);
  if (!r) return std::unexpected(NewClientError(r.error()));
  return r;
}

// Steps shared by the log queries: the count, query info, SQL flag,
// progress and headers of the reply.
Result<Reply> SharedLogQuery(LogStore& store, const GetLogRequest& req, GetLogsResponse& out) {
  SYLVANE_TRY(auto reply, QueryGet(store, QueryParams(req)));
  if (auto err = ParseCount<std::int32_t>(reply, out.Count)) return std::unexpected(err);
  if (const auto* info = QueryHeader(reply, "x-log-query-info")) out.Contents = *info;
  const auto* sql = QueryHeader(reply, "x-log-has-sql");
  out.HasSQL = sql != nullptr && *sql == "true";
  const auto* progress = QueryHeader(reply, "x-log-progress");
  if (progress == nullptr) return std::unexpected(clienterror::Plain("can't find 'x-log-progress' header"));
  out.Progress = *progress;
  for (const auto& [k, v] : reply.header_lines) out.Header[k].push_back(v);
  return reply;
}

GetLogRequest MakeRequest(const std::string& topic, std::int64_t from, std::int64_t to, const std::string& query,
                          std::int64_t lines, std::int64_t offset, bool reverse) {
  GetLogRequest r;
  r.Topic = topic;
  r.From = from;
  r.To = to;
  r.Query = query;
  r.Lines = lines;
  r.Offset = offset;
  r.Reverse = reverse;
  return r;
}

GetLogRequest MakeNanoRequest(const std::string& topic, std::int64_t from_ns, std::int64_t to_ns,
                              const std::string& query, std::int64_t lines, std::int64_t offset, bool reverse) {
  GetLogRequest r = MakeRequest(topic, from_ns / 1000000000, to_ns / 1000000000, query, lines, offset, reverse);
  r.FromNsPart = static_cast<std::int32_t>(from_ns % 1000000000);
  r.ToNsPart = static_cast<std::int32_t>(to_ns % 1000000000);
  return r;
}

// Repeats attempt until it fails or reports complete, waiting 100 ms doubled
// up to 10 s between tries, within the settings' count and latency.
template <class Response>
clienterror::Error ToCompleted(LogStore& store, Response& out,
                               const std::function<clienterror::Error(Response&)>& attempt) {
  runtime::Clock& clock = store.project.clock ? *store.project.clock : *runtime::SystemClock();
  int left = MaxCompletedRetryCount.load();
  const auto deadline = clock.SteadyNow() + MaxCompletedRetryLatency.load();
  runtime::Duration wait = std::chrono::milliseconds(100);
  clienterror::Error err;
  while (left > 0 && deadline > clock.SteadyNow()) {
    err = attempt(out);
    if (err || out.IsComplete()) break;
    clock.SleepFor(wait);
    if (wait < std::chrono::seconds(10)) wait = std::min<runtime::Duration>(wait * 2, std::chrono::seconds(10));
    --left;
  }
  return err;
}

// Builds the maps straight from the parser's events: a list, then objects
// whose members are texts (or null elements), nothing deeper.
class LogMapsSax {
 public:
  explicit LogMapsSax(LogMaps& out) : out_(out) {}

  bool null() {
    if (depth_ == 1) {
      out_.emplace_back();
      return true;
    }
    return Fail();
  }
  bool boolean(bool) { return Fail(); }
  bool number_integer(nlohmann::json::number_integer_t) { return Fail(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return Fail(); }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return Fail(); }
  bool string(std::string& v) {
    if (depth_ != 2) return Fail();
    out_.back()[std::move(key_)] = std::move(v);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return Fail(); }
  bool start_object(std::size_t) {
    if (depth_ != 1) return Fail();
    out_.emplace_back();
    ++depth_;
    return true;
  }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ != 0) return Fail();
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return Fail(); }
  bool failed() const { return failed_; }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }
  LogMaps& out_;
  std::string key_;
  int depth_ = 0;
  bool failed_ = false;
};

}  // namespace

clienterror::Error DecodeLogMaps(std::string_view body, LogMaps& out) {
  out.clear();
  LogMapsSax sax(out);
  const bool ok = nlohmann::json::sax_parse(body, &sax, nlohmann::json::input_format_t::json, false);
  if (!ok || sax.failed()) return clienterror::Plain("json: reply is not a list of text maps");
  return {};
}

std::string QueryParams(const GetLogRequest& req) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return "from=" + std::to_string(req.From) + "&fromNs=" + std::to_string(req.FromNsPart) +
         "&line=" + std::to_string(req.Lines) + "&offset=" + std::to_string(req.Offset) +
         "&powerSql=" + flag(req.PowerSQL) + "&query=" + kettu::FormEscape(req.Query) +
         "&reverse=" + flag(req.Reverse) + "&to=" + std::to_string(req.To) + "&toNs=" + std::to_string(req.ToNsPart) +
         "&topic=" + kettu::FormEscape(req.Topic) + "&type=log";
}

bool GetLogsResponse::IsComplete() const { return LowerIs(Progress, "complete"); }
bool GetHistogramsResponse::IsComplete() const { return LowerIs(Progress, "complete"); }
bool IsComplete(const GetContextLogsResponse& r) { return LowerIs(r.Progress, "complete"); }

Result<std::vector<std::string>> GetLogsResponse::GetKeys() const {
  std::vector<std::string> keys;
  clienterror::Error bad;
  auto err = DecodeTolkBody(Contents, [&](const nlohmann::json& j, TolkDecode& st) {
    if (!j.is_object()) {
      st.Fail(j, "Content");
      return;
    }
    const auto* list = FindMember(j, "keys");
    if (list == nullptr || list->is_null()) return;
    if (!list->is_array()) {
      st.Fail(*list, "Content.keys");
      return;
    }
    for (const auto& k : *list) {
      // A key that is not text has no name to give: the call fails.
      if (!k.is_string()) {
        st.Fail(k, "Content.keys[]");
        return;
      }
      keys.push_back(k.get<std::string>());
    }
  });
  if (err) return std::unexpected(err);
  return keys;
}

clienterror::Error GetLogsV2(LogStore& store, const GetLogRequest& req, GetLogsResponse& out) {
  out = {};
  auto reply = SharedLogQuery(store, req, out);
  if (!reply) return reply.error();
  if (reply->body.empty()) return {};
  if (DecodeLogMaps(reply->body, out.Logs)) return BadQueryReply(*reply, reply->body);
  return {};
}

clienterror::Error GetLogs(LogStore& store, const std::string& topic, std::int64_t from, std::int64_t to,
                           const std::string& query, std::int64_t lines, std::int64_t offset, bool reverse,
                           GetLogsResponse& out) {
  return GetLogsV2(store, MakeRequest(topic, from, to, query, lines, offset, reverse), out);
}

clienterror::Error GetLogsByNano(LogStore& store, const std::string& topic, std::int64_t from_ns, std::int64_t to_ns,
                                 const std::string& query, std::int64_t lines, std::int64_t offset, bool reverse,
                                 GetLogsResponse& out) {
  return GetLogsV2(store, MakeNanoRequest(topic, from_ns, to_ns, query, lines, offset, reverse), out);
}

clienterror::Error GetLogLinesV2(LogStore& store, const GetLogRequest& req, GetLogLinesResponse& out) {
  out = {};
  auto reply = SharedLogQuery(store, req, out);
  if (!reply) return reply.error();
  auto err = DecodeTolkBody(reply->body, [&out](const nlohmann::json& j, TolkDecode& st) {
    if (!j.is_array()) {
      st.Fail(j, "[]json.RawMessage");
      return;
    }
    for (const auto& e : j) out.Lines.push_back(e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
  if (err) return BadQueryReply(*reply, reply->body);
  return {};
}

clienterror::Error GetLogLines(LogStore& store, const std::string& topic, std::int64_t from, std::int64_t to,
                               const std::string& query, std::int64_t lines, std::int64_t offset, bool reverse,
                               GetLogLinesResponse& out) {
  return GetLogLinesV2(store, MakeRequest(topic, from, to, query, lines, offset, reverse), out);
}

clienterror::Error GetLogLinesByNano(LogStore& store, const std::string& topic, std::int64_t from_ns,
                                     std::int64_t to_ns, const std::string& query, std::int64_t lines,
                                     std::int64_t offset, bool reverse, GetLogLinesResponse& out) {
  return GetLogLinesV2(store, MakeNanoRequest(topic, from_ns, to_ns, query, lines, offset, reverse), out);
}

clienterror::Error GetLogsV3(LogStore& store, const GetLogRequest& req, GetLogsV3Response& out) {
  out = {};
  auto body = EncodeTolk(req);
  if (!body) return body.error();
  HeaderMap h{{"Content-Type", "application/json"},
              {"Accept-Encoding", "lz4"},
              {"x-log-bodyrawsize", std::to_string(body->size())}};
  auto reply = Request(store.project, "POST", "/logstores/" + EscapeName(store.Name) + "/logs", h, *body);
  if (!reply) return NewClientError(reply.error());
  std::string text = reply->body;
  if (const auto* raw = QueryHeader(*reply, "x-log-bodyrawsize"); raw != nullptr && !raw->empty()) {
    std::int64_t size = 0;
    auto [ptr, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), size);
    // The size comes from the peer: bounded before the buffer is made.
    if (ec != std::errc() || ptr != raw->data() + raw->size() || size < 0 ||
        static_cast<std::uint64_t>(size) > MaxPullRawSize(reply->body.size())) {
      return BadQueryReply(*reply, reply->body);
    }
    text.assign(static_cast<std::size_t>(size), '\0');
    if (size > 0) {
      const int n = LZ4_decompress_safe(reply->body.data(), text.data(), static_cast<int>(reply->body.size()),
                                        static_cast<int>(size));
      if (n != size) return BadQueryReply(*reply, reply->body);
    }
  }
  if (DecodeTolk(text, out)) return BadQueryReply(*reply, text);
  return {};
}

clienterror::Error GetHistograms(LogStore& store, const std::string& topic, std::int64_t from, std::int64_t to,
                                 const std::string& query, GetHistogramsResponse& out) {
  out = {};
  const std::string params = "from=" + std::to_string(from) + "&query=" + kettu::FormEscape(query) +
                             "&to=" + std::to_string(to) + "&topic=" + kettu::FormEscape(topic) + "&type=histogram";
  SYLVANE_TRY(auto reply, QueryGet(store, params));
  auto err = DecodeTolkBody(reply.body, [&out](const nlohmann::json& j, TolkDecode& st) {
    if (!j.is_array()) {
      st.Fail(j, "[]SingleHistogram");
      return;
    }
    ReadTolkList(j, out.Histograms, st, "[]SingleHistogram");
  });
  if (err) {
    out.Histograms.clear();
    return BadQueryReply(reply, reply.body);
  }
  if (auto count_err = ParseCount<std::int64_t>(reply, out.Count)) return count_err;
  const auto* progress = QueryHeader(reply, "x-log-progress");
  if (progress == nullptr) return clienterror::Plain("can't find 'x-log-progress' header");
  out.Progress = *progress;
  return {};
}

clienterror::Error GetContextLogs(LogStore& store, std::int32_t back_lines, std::int32_t forward_lines,
                                  const std::string& pack_id, const std::string& pack_meta,
                                  GetContextLogsResponse& out) {
  out = {};
  const std::string params =
      "back_lines=" + std::to_string(back_lines) + "&forward_lines=" + std::to_string(forward_lines) +
      "&pack_id=" + kettu::FormEscape(pack_id) + "&pack_meta=" + kettu::FormEscape(pack_meta) + "&type=context_log";
  SYLVANE_TRY(auto reply, QueryGet(store, params));
  if (DecodeTolk(reply.body, out)) return BadQueryReply(reply, reply.body);
  return {};
}

clienterror::Error GetLogsToCompleted(LogStore& store, const std::string& topic, std::int64_t from, std::int64_t to,
                                      const std::string& query, std::int64_t lines, std::int64_t offset, bool reverse,
                                      GetLogsResponse& out) {
  return GetLogsToCompletedV2(store, MakeRequest(topic, from, to, query, lines, offset, reverse), out);
}

clienterror::Error GetLogsToCompletedV2(LogStore& store, const GetLogRequest& req, GetLogsResponse& out) {
  out = {};
  return ToCompleted<GetLogsResponse>(store, out, [&](GetLogsResponse& r) { return GetLogsV2(store, req, r); });
}

clienterror::Error GetHistogramsToCompleted(LogStore& store, const std::string& topic, std::int64_t from,
                                            std::int64_t to, const std::string& query, GetHistogramsResponse& out) {
  out = {};
  return ToCompleted<GetHistogramsResponse>(
      store, out, [&](GetHistogramsResponse& r) { return GetHistograms(store, topic, from, to, query, r); });
}

}  // namespace sylvane::sdk::tolk
