/*
 * Builds the paths and bodies of the sub-store calls and hands them to the caller's Client. Reads
 * go through SubStoreGet and then DecodeSubStoreReply; writes go through SubStoreWrite, which
 * reduces the outcome to success or an error. The two IsValid checks stand apart: the calls here
 * do not run them, so a caller who wants the rules checked first does so itself.
 */
#include "sylvane/sdk/tolk-client/sub_store_ops.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {
namespace {

std::string SubStoresPath(const std::string& logstore) { return "/logstores/" + EscapeName(logstore) + "/substores"; }

Result<Reply> SubStoreGet(const Client& c, const std::string& project, const std::string& path) {
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  return c.Request(project, "GET", path, h, std::nullopt);
}

clienterror::Error SubStoreWrite(const Client& c, const std::string& project, const std::string& method,
                                 const std::string& path, const std::optional<std::string>& body) {
  // The size is that of the body as passed in; without one, as for DELETE and the TTL update, it
  // is "0" and no content type is set.
  HeaderMap h{{"x-log-bodyrawsize", body ? std::to_string(body->size()) : std::string("0")}};
  if (body) {
    h["Content-Type"] = "application/json";
    h["Accept-Encoding"] = "deflate";
  }
  auto r = c.Request(project, method, path, h, body);
  // A default Error means success; the content of a good reply is not looked at.
  return r ? clienterror::Error() : NewClientError(r.error());
}

// The record's type picks the ReadTolk overload, so the list, a single sub store and the TTL share
// one decoding path.
template <class Record>
clienterror::Error DecodeSubStoreReply(const std::string& body, Record& out) {
  return DecodeTolkBody(body, [&out](const nlohmann::json& j, TolkDecode& st) { ReadTolk(j, out, st); });
}

}  // namespace

bool IsValid(const SubStoreKey& key) {
  return !key.Name.empty() && (key.Type == "text" || key.Type == "long" || key.Type == "double");
}

bool IsValid(const SubStore& sub) {
  const auto n = static_cast<std::int64_t>(sub.Keys.size());
  // Requires at least one sorted key and at least one key after the sorted ones, so a valid sub
  // store has two or more keys.
  if (sub.SortedKeyCount <= 0 || sub.SortedKeyCount >= n) return false;
  // The time key lies outside the sorted prefix: with 4 keys and SortedKeyCount 2, TimeIndex may
  // be 2 or 3. The lower bound also rejects negative values.
  if (sub.TimeIndex >= n || sub.TimeIndex < sub.SortedKeyCount) return false;
  if (sub.TTL < 1 || sub.TTL > 3650) return false;
  for (std::int64_t i = 0; i < n; ++i) {
    const auto& key = sub.Keys[static_cast<std::size_t>(i)];
    if (!IsValid(key)) return false;
    if (i == sub.TimeIndex && key.Type != "long") return false;
    if (i < sub.SortedKeyCount && key.Type == "double") return false;
  }
  return true;
}

Result<std::vector<std::string>> ListSubStore(const Client& c, const std::string& project,
                                              const std::string& logstore) {
  SYLVANE_TRY(auto reply, SubStoreGet(c, project, SubStoresPath(logstore)));
  SortedSubStoreList list;
  if (auto err = DecodeSubStoreReply(reply.body, list)) return std::unexpected(err);
  // A member is not moved implicitly on return, so without std::move the vector would be copied.
  return std::move(list.SubStores);
}

Result<SubStore> GetSubStore(const Client& c, const std::string& project, const std::string& logstore,
                             const std::string& name) {
  SYLVANE_TRY(auto reply, SubStoreGet(c, project, SubStoresPath(logstore) + "/" + EscapeName(name)));
  SubStore sub;
  if (auto err = DecodeSubStoreReply(reply.body, sub)) return std::unexpected(err);
  return sub;
}

clienterror::Error CreateSubStore(const Client& c, const std::string& project, const std::string& logstore,
                                  const SubStore& sub) {
  // An encoding failure returns before anything is sent.
  auto body = EncodeTolk(sub);
  if (!body) return body.error();
  return SubStoreWrite(c, project, "POST", SubStoresPath(logstore), *body);
}

clienterror::Error UpdateSubStore(const Client& c, const std::string& project, const std::string& logstore,
                                  const SubStore& sub) {
  auto body = EncodeTolk(sub);
  if (!body) return body.error();
  return SubStoreWrite(c, project, "PUT", SubStoresPath(logstore) + "/" + EscapeName(sub.Name), *body);
}

clienterror::Error DeleteSubStore(const Client& c, const std::string& project, const std::string& logstore,
                                  const std::string& name) {
  return SubStoreWrite(c, project, "DELETE", SubStoresPath(logstore) + "/" + EscapeName(name), std::nullopt);
}

Result<std::int64_t> GetSubStoreTTL(const Client& c, const std::string& project, const std::string& logstore) {
  SYLVANE_TRY(auto reply, SubStoreGet(c, project, SubStoresPath(logstore) + "/storage/ttl"));
  TtlDef ttl;
  if (auto err = DecodeSubStoreReply(reply.body, ttl)) return std::unexpected(err);
  return ttl.TTL;
}

clienterror::Error UpdateSubStoreTTL(const Client& c, const std::string& project, const std::string& logstore,
                                     int ttl) {
  // The value travels in the query, not in a body: a ttl of 30 ends the path with
  // "/storage/ttl?ttl=30". The path names the log store but no single sub store.
  return SubStoreWrite(c, project, "PUT", SubStoresPath(logstore) + "/storage/ttl?ttl=" + std::to_string(ttl),
                       std::nullopt);
}

}  // namespace sylvane::sdk::tolk
