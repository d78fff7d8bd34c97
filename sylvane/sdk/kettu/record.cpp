#include "sylvane/sdk/kettu/record.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/record_kind.h"

namespace sylvane::sdk::kettu {

namespace {

// Header names whose values are credentials; a header map's text form leaves
// them out.
bool RecIsCredentialHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "authorization", "proxy-authorization", "x-vorn-bearer-token", "x-vorn-security-token", "x-share-token",
      "cookie",        "set-cookie"};
  for (auto n : kNames) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        })) {
      return true;
    }
  }
  return false;
}

// A signed URL's query carries its signature: the text form keeps only what
// comes before "?".
std::string RecMaskUrl(const std::string& url) {
  const auto q = url.find('?');
  if (q == std::string::npos) return url;
  return url.substr(0, q) + "?<hidden>";
}

// ---------- text form ----------

void RecWriteText(JsonWriter& w, const RecordInfo& info, const void* rec);

void RecWriteNestedText(JsonWriter& w, const RecordOps& ops, const void* slot) {
  const void* nested = ops.get(slot);
  if (nested == nullptr) {
    w.Null();
  } else {
    RecWriteText(w, ops.info(), nested);
  }
}

template <class T>
void RecWriteScalarText(JsonWriter& w, const FieldInfo& f, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String((f.flags & kFieldSignedUrl) != 0 ? RecMaskUrl(v) : v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.NumberLiteral(std::to_string(v));
  } else {
    w.NumberLiteral(*Json(v).NumberLiteral());
  }
}

// One field of the text form. Absent fields are left out (or null when
// nullable); empty lists and maps are left out.
void RecWriteFieldText(JsonWriter& w, const FieldInfo& f, const void* rec) {
  auto absent = [&] {
    if ((f.flags & kFieldNullable) != 0) {
      w.Key(f.key);
      w.Null();
    }
  };
  VisitKind(f.kind, [&]<FieldKind K>(KindTag<K>) {
    using Traits = KindTraits<K>;
    if constexpr (Traits::kGroup == KindGroup::kScalar || Traits::kGroup == KindGroup::kJson) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v) return absent();
      w.Key(f.key);
      if constexpr (Traits::kGroup == KindGroup::kJson) {
        w.Value(*v);
      } else {
        RecWriteScalarText(w, f, *v);
      }
    } else if constexpr (Traits::kGroup == KindGroup::kScalarList || Traits::kGroup == KindGroup::kTextMap ||
                         Traits::kGroup == KindGroup::kJsonMap) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v) return absent();
      if (v->empty()) return;
      w.Key(f.key);
      if constexpr (Traits::kGroup == KindGroup::kScalarList) {
        w.BeginArray();
        for (const auto& e : *v) RecWriteScalarText(w, f, e);
        w.EndArray();
      } else {
        w.BeginObject();
        for (const auto& [k, val] : *v) {
          if constexpr (Traits::kGroup == KindGroup::kTextMap) {
            if ((f.flags & kFieldHeaders) != 0 && RecIsCredentialHeader(k)) continue;
            w.Key(k);
            if (val) {
              w.String(*val);
            } else {
              w.Null();
            }
          } else {
            w.Key(k);
            w.Value(val);
          }
        }
        w.EndObject();
      }
    } else if constexpr (Traits::kGroup == KindGroup::kBytes) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v) return absent();
      w.Key(f.key);
      w.String(KindBase64(*v));
    } else if constexpr (Traits::kGroup == KindGroup::kJsonMapList) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v) return absent();
      if (v->empty()) return;
      w.Key(f.key);
      w.BeginArray();
      for (const auto& e : *v) {
        if (e) {
          w.Value(Json(*e));
        } else {
          w.Null();
        }
      }
      w.EndArray();
    } else if constexpr (Traits::kGroup == KindGroup::kRecord) {
      const void* slot = f.access(const_cast<void*>(rec));
      const RecordOps& ops = f.ops();
      if (ops.get(slot) == nullptr) return absent();
      w.Key(f.key);
      RecWriteNestedText(w, ops, slot);
    } else if constexpr (Traits::kGroup == KindGroup::kRecordList) {
      const void* slot = f.access(const_cast<void*>(rec));
      const RecordOps& ops = f.ops();
      const std::size_t n = ops.list_size(slot);
      if (n == 0) {
        if (!ops.list_present(slot)) absent();
        return;
      }
      w.Key(f.key);
      w.BeginArray();
      for (std::size_t i = 0; i < n; ++i) RecWriteNestedText(w, ops, ops.list_at(slot, i));
      w.EndArray();
    } else if constexpr (Traits::kGroup == KindGroup::kRecordMap) {
      const void* slot = f.access(const_cast<void*>(rec));
      const RecordOps& ops = f.ops();
      if (ops.map_size(slot) == 0) {
        if (!ops.map_present(slot)) absent();
        return;
      }
      w.Key(f.key);
      w.BeginObject();
      struct Ctx {
        JsonWriter* w;
        const RecordOps* ops;
      } ctx{&w, &ops};
      ops.map_for_each(slot, &ctx, [](void* c, const std::string& k, const void* elem) {
        auto* cx = static_cast<Ctx*>(c);
        cx->w->Key(k);
        RecWriteNestedText(*cx->w, *cx->ops, elem);
      });
      w.EndObject();
    }
  });
}

void RecWriteText(JsonWriter& w, const RecordInfo& info, const void* rec) {
  w.BeginObject();
  // Too deep (the writer has failed): the nested records below are not
  // walked, so the stack stays bounded.
  if (!w.ok()) {
    w.EndObject();
    return;
  }
  for (const FieldInfo& f : info.fields) {
    if (f.kind == FieldKind::kOpaque || (f.flags & kFieldSecret) != 0) continue;
    RecWriteFieldText(w, f, rec);
  }
  w.EndObject();
}

// ---------- JSON form (request bodies) ----------

// Returns false when a number cannot be written or the records nest too
// deep.
bool RecToJson(const RecordInfo& info, const void* rec, bool top, Json::Object& out);

// Records nested in the one being written on this thread: a caller can
// build a tree of any depth, and one deeper than a reader takes cannot be
// sent, so it fails before it costs a stack frame per level.
thread_local int rec_nesting = 0;

bool RecNestedJson(const RecordOps& ops, const void* slot, Json& out) {
  const void* nested = ops.get(slot);
  if (nested == nullptr) {
    out = Json();
    return true;
  }
  if (rec_nesting >= kMaxJsonDepth) return false;
  ++rec_nesting;
  Json::Object obj;
  const bool ok = RecToJson(ops.info(), nested, false, obj);
  --rec_nesting;
  if (!ok) return false;
  out = Json(std::move(obj));
  return true;
}

bool RecFiniteNumber(const Json& n) { return WriteJson(n).has_value(); }

// One set field of the JSON form under its key; false when a number cannot
// be written. Empty lists and maps count only at the top (`top`).
bool RecFieldToJson(const FieldInfo& f, const void* rec, bool top, Json::Object& out) {
  return VisitKind(f.kind, [&]<FieldKind K>(KindTag<K>) -> bool {
    using Traits = KindTraits<K>;
    if constexpr (Traits::kGroup == KindGroup::kScalar || Traits::kGroup == KindGroup::kJson) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v) return true;
      Json n(*v);
      if constexpr (K == FieldKind::kFloat32 || K == FieldKind::kFloat64 || K == FieldKind::kJson) {
        if (!RecFiniteNumber(n)) return false;
      }
      out.insert_or_assign(f.key, std::move(n));
      return true;
    } else if constexpr (Traits::kGroup == KindGroup::kScalarList) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v || (!top && v->empty())) return true;
      Json::Array arr;
      arr.reserve(v->size());
      for (const auto& e : *v) arr.emplace_back(e);
      out.insert_or_assign(f.key, Json(std::move(arr)));
      return true;
    } else if constexpr (Traits::kGroup == KindGroup::kTextMap) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v || (!top && v->empty())) return true;
      Json::Object obj;
      for (const auto& [k, val] : *v) obj.emplace_hint(obj.end(), k, val ? Json(*val) : Json());
      out.insert_or_assign(f.key, Json(std::move(obj)));
      return true;
    } else if constexpr (Traits::kGroup == KindGroup::kJsonMap) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v || (!top && v->empty())) return true;
      Json obj(*v);
      if (!RecFiniteNumber(obj)) return false;
      out.insert_or_assign(f.key, std::move(obj));
      return true;
    } else if constexpr (Traits::kGroup == KindGroup::kBytes) {
      const auto& v = SlotOf<K>(f, rec);
      if (v) out.insert_or_assign(f.key, Json(KindBase64(*v)));
      return true;
    } else if constexpr (Traits::kGroup == KindGroup::kJsonMapList) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v || (!top && v->empty())) return true;
      Json::Array arr;
      arr.reserve(v->size());
      for (const auto& e : *v) arr.push_back(e ? Json(*e) : Json());
      Json list(std::move(arr));
      if (!RecFiniteNumber(list)) return false;
      out.insert_or_assign(f.key, std::move(list));
      return true;
    } else if constexpr (Traits::kGroup == KindGroup::kRecord) {
      const void* slot = f.access(const_cast<void*>(rec));
      const RecordOps& ops = f.ops();
      if (ops.get(slot) == nullptr) return true;
      Json nested;
      if (!RecNestedJson(ops, slot, nested)) return false;
      out.insert_or_assign(f.key, std::move(nested));
      return true;
    } else if constexpr (Traits::kGroup == KindGroup::kRecordList) {
      const void* slot = f.access(const_cast<void*>(rec));
      const RecordOps& ops = f.ops();
      if (!ops.list_present(slot)) return true;
      const std::size_t n = ops.list_size(slot);
      if (!top && n == 0) return true;
      Json::Array arr(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (!RecNestedJson(ops, ops.list_at(slot, i), arr[i])) return false;
      }
      out.insert_or_assign(f.key, Json(std::move(arr)));
      return true;
    } else if constexpr (Traits::kGroup == KindGroup::kRecordMap) {
      const void* slot = f.access(const_cast<void*>(rec));
      const RecordOps& ops = f.ops();
      if (!ops.map_present(slot) || (!top && ops.map_size(slot) == 0)) return true;
      struct Ctx {
        const RecordOps* ops;
        Json::Object obj;
        bool ok = true;
      } ctx{&ops, {}, true};
      ops.map_for_each(slot, &ctx, [](void* c, const std::string& k, const void* elem) {
        auto* cx = static_cast<Ctx*>(c);
        Json nested;
        if (!RecNestedJson(*cx->ops, elem, nested)) cx->ok = false;
        cx->obj.emplace_hint(cx->obj.end(), k, std::move(nested));
      });
      if (!ctx.ok) return false;
      out.insert_or_assign(f.key, Json(std::move(ctx.obj)));
      return true;
    } else {
      return true;  // opaque: never sent
    }
  });
}

bool RecToJson(const RecordInfo& info, const void* rec, bool top, Json::Object& out) {
  for (const FieldInfo& f : info.fields) {
    if (!RecFieldToJson(f, rec, top, out)) return false;
  }
  return true;
}

}  // namespace

std::string RecordString(const RecordInfo& info, const void* record) {
  JsonWriter w({.escape_html = true, .indent = 3});
  RecWriteText(w, info, record);
  if (!w.ok()) return {};
  return std::move(w).Take();
}

std::optional<Json> RecordBody(const RecordInfo& info, const void* record) {
  Json::Object obj;
  if (!RecToJson(info, record, true, obj)) return std::nullopt;
  return Json(std::move(obj));
}

std::optional<Json> RecordJson(const RecordInfo& info, const void* record) {
  Json::Object obj;
  if (!RecToJson(info, record, false, obj)) return std::nullopt;
  return Json(std::move(obj));
}

}  // namespace sylvane::sdk::kettu
