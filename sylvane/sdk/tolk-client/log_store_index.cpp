#include "sylvane/sdk/tolk-client/log_store_index.h"

#include <string>
#include <utility>

#include "sylvane/sdk/tolk-client/errors.h"
#include "sylvane/sdk/tolk-client/json_kit.h"

namespace sylvane::sdk::tolk {
namespace {

// JSON set: the body headers, sent with or without a body.
Result<Reply> StoreRequest(LogStore& s, const std::string& method, const std::string& suffix,
                           const std::optional<std::string>& body, bool json_set) {
  HeaderMap h{{"x-log-bodyrawsize", body ? std::to_string(body->size()) : "0"}};
  if (json_set) {
    h["Content-Type"] = "application/json";
    h["Accept-Encoding"] = "deflate";
  }
  return Request(s.project, method, "/logstores/" + EscapeName(s.Name) + suffix, h, body);
}

clienterror::Error StoreErrorCall(LogStore& s, const std::string& method, const std::string& suffix,
                                  const std::optional<std::string>& body, bool json_set) {
  auto r = StoreRequest(s, method, suffix, body, json_set);
  return r ? clienterror::Error() : r.error();
}

clienterror::Error BadReply(const Reply& reply) {
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [k, v] : reply.header_lines) headers[k].push_back(v);
  return MakeBadResponse(reply.body, std::move(headers), reply.status);
}

void WriteTexts(JsonWriter& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& e : list) w.Text(e);
  w.EndArray();
}

void WriteToken(JsonWriter& w, const std::optional<std::vector<std::string>>& token) {
  w.Key("token");
  if (token) {
    WriteTexts(w, *token);
  } else {
    w.Null();
  }
}

void WriteKey(JsonWriter& w, const IndexKey& k) {
  w.Begin();
  WriteToken(w, k.Token);
  w.Key("caseSensitive").Bool(k.CaseSensitive).Key("type").Text(k.Type);
  if (k.DocValue) w.Key("doc_value").Bool(true);
  if (!k.Alias.empty()) w.Key("alias").Text(k.Alias);
  w.Key("chn").Bool(k.Chn);
  if (!k.JsonKeys.empty()) {
    w.Key("json_keys").Begin();
    for (const auto& [name, sub] : k.JsonKeys) {
      w.Key(name);
      if (!sub) {
        w.Null();
        continue;
      }
      w.Begin().Key("type").Text(sub->Type);
      if (!sub->Alias.empty()) w.Key("alias").Text(sub->Alias);
      if (sub->DocValue) w.Key("doc_value").Bool(true);
      w.End();
    }
    w.End();
  }
  w.End();
}

// Reads of one object's members: a missing member leaves the field, a
// wrong type is the decoding failure.
struct Members {
  const nlohmann::json& j;
  TolkDecode& st;
  template <class T>
  void Read(std::string_view key, T& field) {
    if (const auto* v = FindMember(j, key)) ReadTolkValue(*v, field, st, key);
  }
  void Token(std::optional<std::vector<std::string>>& field) {
    const auto* v = FindMember(j, "token");
    if (!v) return;
    if (v->is_null()) {
      field.reset();
      return;
    }
    field.emplace();
    ReadTolkValue(*v, *field, st, "token");
  }
  const nlohmann::json* Object(std::string_view key) {
    const auto* v = FindMember(j, key);
    return v && BeginTolkObject(*v, st, key) ? v : nullptr;
  }
};

void ReadKey(const nlohmann::json& j, IndexKey& k, TolkDecode& st) {
  if (!BeginTolkObject(j, st, "IndexKey")) return;
  Members m{j, st};
  m.Token(k.Token);
  m.Read("caseSensitive", k.CaseSensitive);
  m.Read("type", k.Type);
  m.Read("doc_value", k.DocValue);
  m.Read("alias", k.Alias);
  m.Read("chn", k.Chn);
  if (const auto* subs = m.Object("json_keys")) {
    for (const auto& [name, v] : subs->items()) {
      auto& sub = k.JsonKeys[name];
      if (v.is_null()) continue;
      if (!BeginTolkObject(v, st, "JsonKey")) continue;
      sub.emplace();
      Members s{v, st};
      s.Read("type", sub->Type);
      s.Read("alias", sub->Alias);
      s.Read("doc_value", sub->DocValue);
    }
  }
}

void ReadPelk(const nlohmann::json& j, PELKShipperConfig& c, TolkDecode& st) {
  if (!BeginTolkObject(j, st, "PELKShipperConfig")) return;
  Members m{j, st};
  m.Read("pelkBucket", c.PelkBucket);
  m.Read("pelkPrefix", c.PelkPrefix);
  m.Read("roleArn", c.RoleArn);
  m.Read("bufferInterval", c.BufferInterval);
  m.Read("bufferSize", c.BufferSize);
  m.Read("compressType", c.CompressType);
  m.Read("pathFormat", c.PathFormat);
  m.Read("format", c.Format);
  if (const auto* s = m.Object("storage")) {
    Members sm{*s, st};
    sm.Read("format", c.Storage.Format);
    if (const auto* d = FindMember(*s, "detail")) c.Storage.Detail = *d;
  }
}

}  // namespace

clienterror::Result<std::string> EncodeTolk(const Index& index) {
  JsonWriter w;
  w.Begin();
  if (!index.Keys.empty()) {
    w.Key("keys").Begin();
    for (const auto& [name, key] : index.Keys) {
      w.Key(name);
      WriteKey(w, key);
    }
    w.End();
  }
  if (index.Line) {
    const IndexLine& l = *index.Line;
    w.Key("line").Begin();
    WriteToken(w, l.Token);
    w.Key("caseSensitive").Bool(l.CaseSensitive);
    if (!l.IncludeKeys.empty()) WriteTexts(w.Key("include_keys"), l.IncludeKeys);
    if (!l.ExcludeKeys.empty()) WriteTexts(w.Key("exclude_keys"), l.ExcludeKeys);
    w.Key("chn").Bool(l.Chn).End();
  }
  if (index.Ttl != 0) w.Key("ttl").Int(index.Ttl);
  if (index.MaxTextLen != 0) w.Key("max_text_len").Int(index.MaxTextLen);
  w.Key("log_reduce").Bool(index.LogReduce);
  if (!index.LogReduceWhiteListDict.empty()) {
    WriteTexts(w.Key("log_reduce_white_list"), index.LogReduceWhiteListDict);
  }
  if (!index.LogReduceBlackListDict.empty()) {
    WriteTexts(w.Key("log_reduce_black_list"), index.LogReduceBlackListDict);
  }
  w.End();
  return w.Finish();
}

clienterror::Error DecodeTolk(std::string_view body, Index& out) {
  auto err = DecodeTolkBody(body, [&](const nlohmann::json& j, TolkDecode& st) {
    if (!BeginTolkObject(j, st, "Index")) return;
    Members m{j, st};
    if (const auto* keys = m.Object("keys")) {
      for (const auto& [name, v] : keys->items()) ReadKey(v, out.Keys[name], st);
    }
    if (const auto* line = m.Object("line")) {
      IndexLine l;
      Members lm{*line, st};
      lm.Token(l.Token);
      lm.Read("caseSensitive", l.CaseSensitive);
      lm.Read("include_keys", l.IncludeKeys);
      lm.Read("exclude_keys", l.ExcludeKeys);
      lm.Read("chn", l.Chn);
      out.Line = std::move(l);
    }
    m.Read("ttl", out.Ttl);
    m.Read("max_text_len", out.MaxTextLen);
    m.Read("log_reduce", out.LogReduce);
    m.Read("log_reduce_white_list", out.LogReduceWhiteListDict);
    m.Read("log_reduce_black_list", out.LogReduceBlackListDict);
  });
  return err ? NewClientError(err) : err;
}

clienterror::Result<std::string> EncodeTolk(const Shipper& shipper) {
  JsonWriter w;
  w.Begin().Key("shipperName").Text(shipper.ShipperName).Key("targetType").Text(shipper.TargetType);
  w.Key("targetConfiguration");
  if (const auto& c = shipper.TargetConfiguration) {
    w.Begin().Key("pelkBucket").Text(c->PelkBucket).Key("pelkPrefix").Text(c->PelkPrefix);
    w.Key("roleArn").Text(c->RoleArn).Key("bufferInterval").Int(c->BufferInterval);
    w.Key("bufferSize").Int(c->BufferSize).Key("compressType").Text(c->CompressType);
    w.Key("pathFormat").Text(c->PathFormat).Key("format").Text(c->Format);
    w.Key("storage").Begin().Key("format").Text(c->Storage.Format).Key("detail");
    WriteJsonValue(w, c->Storage.Detail);
    w.End().End();
  } else {
    w.Null();
  }
  w.End();
  return w.Finish();
}

clienterror::Error DecodeTolk(std::string_view body, Shipper& out) {
  Shipper scratch;
  nlohmann::json config;
  auto err = DecodeTolkBody(body, [&](const nlohmann::json& j, TolkDecode& st) {
    if (!BeginTolkObject(j, st, "Shipper")) return;
    Members m{j, st};
    m.Read("shipperName", scratch.ShipperName);
    m.Read("targetType", scratch.TargetType);
    if (const auto* c = FindMember(j, "targetConfiguration")) {
      config = *c;
      scratch.RawTargetConfiguration = c->dump();
    }
  });
  if (err) return NewClientError(err);
  if (scratch.TargetType != "pelk") return NewClientError("unknown target type " + scratch.TargetType);
  PELKShipperConfig pelk;
  TolkDecode st;
  ReadPelk(config, pelk, st);
  if (st.first) return NewClientError(st.first);
  scratch.TargetConfiguration = std::move(pelk);
  out = std::move(scratch);
  return {};
}

clienterror::Error CreateIndex(LogStore& store, Index index) {
  auto body = EncodeTolk(index);
  if (!body) return body.error();
  return StoreErrorCall(store, "POST", "/index", *body, true);
}

clienterror::Error UpdateIndex(LogStore& store, Index index) {
  auto body = EncodeTolk(index);
  if (!body) return body.error();
  return StoreErrorCall(store, "PUT", "/index", *body, true);
}

clienterror::Error CreateIndexString(LogStore& store, const std::string& index_json) {
  return StoreErrorCall(store, "POST", "/index", index_json, true);
}

clienterror::Error UpdateIndexString(LogStore& store, const std::string& index_json) {
  return StoreErrorCall(store, "PUT", "/index", index_json, true);
}

clienterror::Error DeleteIndex(LogStore& store) {
  return StoreErrorCall(store, "DELETE", "/index", std::nullopt, true);
}

Result<Index> GetIndex(LogStore& store) {
  SYLVANE_TRY(auto reply, StoreRequest(store, "GET", "/index", std::nullopt, true));
  Index index;
  if (DecodeTolk(reply.body, index)) return std::unexpected(BadReply(reply));
  return index;
}

Result<std::string> GetIndexString(LogStore& store) {
  SYLVANE_TRY(auto reply, StoreRequest(store, "GET", "/index", std::nullopt, true));
  return std::move(reply.body);
}

Result<bool> CheckIndexExist(LogStore& store) {
  auto index = GetIndex(store);
  if (index) return true;
  if (const auto* e = AsServiceError(index.error()); e && e->Code == "IndexConfigNotExist") return false;
  return std::unexpected(index.error());
}

clienterror::Error CreateShipper(LogStore& store, const Shipper& shipper) {
  auto body = EncodeTolk(shipper);
  if (!body) return NewClientError(body.error());
  return StoreErrorCall(store, "POST", "/shipper", *body, true);
}

clienterror::Error UpdateShipper(LogStore& store, const Shipper& shipper) {
  auto body = EncodeTolk(shipper);
  if (!body) return NewClientError(body.error());
  return StoreErrorCall(store, "PUT", "/shipper/" + EscapeName(shipper.ShipperName), *body, true);
}

clienterror::Error DeleteShipper(LogStore& store, const std::string& name) {
  return StoreErrorCall(store, "DELETE", "/shipper/" + EscapeName(name), std::nullopt, false);
}

Result<Shipper> GetShipper(LogStore& store, const std::string& name) {
  SYLVANE_TRY(auto reply, StoreRequest(store, "GET", "/shipper/" + EscapeName(name), std::nullopt, false));
  Shipper shipper;
  if (DecodeTolk(reply.body, shipper)) return std::unexpected(BadReply(reply));
  return shipper;
}

Result<std::vector<std::string>> ListShipper(LogStore& store) {
  SYLVANE_TRY(auto reply, StoreRequest(store, "GET", "/shipper", std::nullopt, false));
  std::vector<std::string> names;
  (void)DecodeTolkBody(reply.body, [&](const nlohmann::json& j, TolkDecode& st) {
    if (!j.is_object()) return;
    if (const auto* v = FindMember(j, "shipper")) ReadTolkValue(*v, names, st, "shipper");
  });
  return names;
}

}  // namespace sylvane::sdk::tolk
