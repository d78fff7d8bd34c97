#include "sylvane/sdk/tolk-client/client_consumer.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {
namespace {

std::string GroupsPath(const std::string& logstore) { return "/logstores/" + EscapeName(logstore) + "/consumergroups"; }

// One exchange: the body size header is "0" whatever the body, and the
// type header goes only with a body.
Result<Reply> ConsumerCall(const Client& c, const std::string& project, const std::string& method,
                           const std::string& path, const std::optional<std::string>& body) {
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  if (body) h["Content-Type"] = "application/json";
  auto r = c.Request(project, method, path, h, body);
  if (!r) return std::unexpected(NewClientError(r.error()));
  return r;
}

clienterror::Error ConsumerWrite(const Client& c, const std::string& project, const std::string& method,
                                 const std::string& path, const std::optional<std::string>& body) {
  auto r = ConsumerCall(c, project, method, path, body);
  return r ? clienterror::Error() : r.error();
}

}  // namespace

std::string ToString(const ConsumerGroup& group) {
  return "[ConsumerGroupName: " + group.ConsumerGroupName + ", Timeout: " + std::to_string(group.Timeout) +
         ", InOrder: " + (group.InOrder ? "true" : "false") + "]";
}

clienterror::Error CreateConsumerGroup(const Client& c, const std::string& project, const std::string& logstore,
                                       ConsumerGroup group) {
  JsonWriter w;
  WriteTolk(w, group);
  auto body = w.Finish();
  if (!body) return body.error();
  return ConsumerWrite(c, project, "POST", GroupsPath(logstore), *body);
}

clienterror::Error UpdateConsumerGroup(const Client& c, const std::string& project, const std::string& logstore,
                                       ConsumerGroup group) {
  JsonWriter w;
  w.Begin().Key("order").Bool(group.InOrder);
  if (group.Timeout > 0) w.Key("timeout").Int(group.Timeout);
  w.End();
  auto body = w.Finish();
  if (!body) return body.error();
  return ConsumerWrite(c, project, "PUT", GroupsPath(logstore) + "/" + EscapeName(group.ConsumerGroupName), *body);
}

clienterror::Error DeleteConsumerGroup(const Client& c, const std::string& project, const std::string& logstore,
                                       const std::string& group) {
  return ConsumerWrite(c, project, "DELETE", GroupsPath(logstore) + "/" + EscapeName(group), std::nullopt);
}

clienterror::Error ListConsumerGroup(const Client& c, const std::string& project, const std::string& logstore,
                                     ConsumerGroups& out) {
  out.clear();
  auto r = ConsumerCall(c, project, "GET", GroupsPath(logstore), std::nullopt);
  if (!r) return r.error();
  return DecodeTolkBody(r->body, [&out](const nlohmann::json& j, TolkDecode& st) {
    if (j.is_null()) return;
    if (!j.is_array()) {
      st.Fail(j, "[]ConsumerGroup");
      return;
    }
    for (const auto& e : j) {
      // A null entry names no group: an error, and the entries after it stay out.
      if (!e.is_object()) {
        if (!st.first)
          st.first = clienterror::Plain("consumer group entry " + std::to_string(out.size()) + " is not an object");
        return;
      }
      ConsumerGroupEntry entry;
      ReadTolk(e, entry, st);
      out.push_back(ConsumerGroup{entry.Name, entry.Timeout, entry.Order});
    }
  });
}

clienterror::Error HeartBeat(const Client& c, const std::string& project, const std::string& logstore,
                             const std::string& group, const std::string& consumer, const ShardIds& held,
                             ShardIds& granted) {
  granted.clear();
  JsonWriter w;
  w.BeginArray();
  for (int id : held) w.Int(id);
  w.EndArray();
  auto body = w.Finish();
  if (!body) return NewClientError(body.error());
  const std::string path =
      GroupsPath(logstore) + "/" + EscapeName(group) + "?consumer=" + kettu::FormEscape(consumer) + "&type=heartbeat";
  auto r = ConsumerCall(c, project, "POST", path, *body);
  if (!r) return r.error();
  // A reply that is not JSON is no grant of nothing: the caller keeps what
  // it holds. Entries that are not shard ids are skipped.
  if (auto err = TolkReplyNotJson(r->body)) return err;
  (void)DecodeTolkBody(r->body, [&granted](const nlohmann::json& j, TolkDecode&) {
    if (!j.is_array()) return;
    for (const auto& e : j) {
      if (e.is_number_integer() && std::in_range<int>(e.get<std::int64_t>())) granted.push_back(e.get<int>());
    }
  });
  return {};
}

clienterror::Error UpdateCheckpoint(const Client& c, const std::string& project, const std::string& logstore,
                                    const std::string& group, const std::string& consumer, int shard,
                                    const std::string& checkpoint, bool force_success) {
  JsonWriter w;
  w.Begin().Key("checkpoint").Text(checkpoint).Key("shard").Int(shard).End();
  auto body = w.Finish();
  if (!body) return NewClientError(body.error());
  const std::string path = GroupsPath(logstore) + "/" + EscapeName(group) + "?consumer=" + kettu::FormEscape(consumer) +
                           "&forceSuccess=" + (force_success ? "true" : "false") + "&type=checkpoint";
  return ConsumerWrite(c, project, "POST", path, *body);
}

clienterror::Error GetCheckpoint(const Client& c, const std::string& project, const std::string& logstore,
                                 const std::string& group, CheckPoints& out) {
  out.clear();
  auto r = ConsumerCall(c, project, "GET", GroupsPath(logstore) + "/" + EscapeName(group), std::nullopt);
  if (!r) return r.error();
  return DecodeTolkBody(r->body, [&out](const nlohmann::json& j, TolkDecode& st) {
    ReadTolkList(j, out, st, "[]ConsumerGroupCheckPoint");
  });
}

}  // namespace sylvane::sdk::tolk
