#include "sylvane/sdk/kettu/record.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/record_impl.h"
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

// Why a record has no JSON form.
enum class RecordWriteFailure : std::uint8_t {
  kNone,
  kNotFinite,  // a number that is not finite
  kTooDeep,    // records or free JSON nested deeper than kMaxJsonDepth
};

// Why a record has no JSON form, and the field (top level) that holds it.
struct RecUnwritable {
  RecordWriteFailure why = RecordWriteFailure::kNone;
  const char* field = nullptr;
  explicit operator bool() const { return why != RecordWriteFailure::kNone; }
};

RecUnwritable RecToJson(const RecordInfo& info, const void* rec, bool top, Json::Object& out);

// Records nested in the one being written on this thread: a caller can
// build a tree of any depth, and one deeper than a reader takes cannot be
// sent, so it fails before it costs a stack frame per level.
thread_local int rec_nesting = 0;

RecordWriteFailure RecNestedJson(const RecordOps& ops, const void* slot, Json& out) {
  const void* nested = ops.get(slot);
  if (nested == nullptr) {
    out = Json();
    return RecordWriteFailure::kNone;
  }
  if (rec_nesting >= kMaxJsonDepth) return RecordWriteFailure::kTooDeep;
  ++rec_nesting;
  Json::Object obj;
  const RecUnwritable failed = RecToJson(ops.info(), nested, false, obj);
  --rec_nesting;
  if (failed) return failed.why;
  out = Json(std::move(obj));
  return RecordWriteFailure::kNone;
}

// A free JSON value of the caller, measured before it is copied: copying
// recurses, and a value deeper than a reader takes could not be sent anyway.
// `around` counts the containers it would sit in: the objects of the
// records on the way down, and a free map's own object or list.
RecordWriteFailure RecFreeValue(const Json& v, int around) {
  const int room = kMaxJsonDepth - rec_nesting - 1 - around;
  if (room < 0 || JsonDepth(v, static_cast<std::size_t>(room)) > static_cast<std::size_t>(room)) {
    return RecordWriteFailure::kTooDeep;
  }
  if (!WriteJson(v).has_value()) return RecordWriteFailure::kNotFinite;
  return RecordWriteFailure::kNone;
}

// One set field of the JSON form under its key. Empty lists and maps count
// only at the top (`top`).
RecordWriteFailure RecFieldToJson(const FieldInfo& f, const void* rec, bool top, Json::Object& out) {
  using enum RecordWriteFailure;
  return VisitKind(f.kind, [&]<FieldKind K>(KindTag<K>) -> RecordWriteFailure {
    using Traits = KindTraits<K>;
    if constexpr (Traits::kGroup == KindGroup::kScalar || Traits::kGroup == KindGroup::kJson) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v) return kNone;
      if constexpr (K == FieldKind::kJson) {
        if (auto why = RecFreeValue(*v, 0); why != kNone) return why;
      }
      Json n(*v);
      if constexpr (K == FieldKind::kFloat32 || K == FieldKind::kFloat64) {
        if (!WriteJson(n).has_value()) return kNotFinite;
      }
      out.insert_or_assign(f.key, std::move(n));
      return kNone;
    } else if constexpr (Traits::kGroup == KindGroup::kScalarList) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v || (!top && v->empty())) return kNone;
      Json::Array arr;
      arr.reserve(v->size());
      for (const auto& e : *v) arr.emplace_back(e);
      out.insert_or_assign(f.key, Json(std::move(arr)));
      return kNone;
    } else if constexpr (Traits::kGroup == KindGroup::kTextMap) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v || (!top && v->empty())) return kNone;
      Json::Object obj;
      for (const auto& [k, val] : *v) obj.emplace_hint(obj.end(), k, val ? Json(*val) : Json());
      out.insert_or_assign(f.key, Json(std::move(obj)));
      return kNone;
    } else if constexpr (Traits::kGroup == KindGroup::kJsonMap) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v || (!top && v->empty())) return kNone;
      for (const auto& [k, val] : *v) {
        if (auto why = RecFreeValue(val, 1); why != kNone) return why;
      }
      out.insert_or_assign(f.key, Json(*v));
      return kNone;
    } else if constexpr (Traits::kGroup == KindGroup::kBytes) {
      const auto& v = SlotOf<K>(f, rec);
      if (v) out.insert_or_assign(f.key, Json(KindBase64(*v)));
      return kNone;
    } else if constexpr (Traits::kGroup == KindGroup::kJsonMapList) {
      const auto& v = SlotOf<K>(f, rec);
      if (!v || (!top && v->empty())) return kNone;
      for (const auto& e : *v) {
        if (!e) continue;
        for (const auto& [k, val] : *e) {
          if (auto why = RecFreeValue(val, 2); why != kNone) return why;
        }
      }
      Json::Array arr;
      arr.reserve(v->size());
      for (const auto& e : *v) arr.push_back(e ? Json(*e) : Json());
      out.insert_or_assign(f.key, Json(std::move(arr)));
      return kNone;
    } else if constexpr (Traits::kGroup == KindGroup::kRecord) {
      const void* slot = f.access(const_cast<void*>(rec));
      const RecordOps& ops = f.ops();
      if (ops.get(slot) == nullptr) return kNone;
      Json nested;
      if (auto why = RecNestedJson(ops, slot, nested); why != kNone) return why;
      out.insert_or_assign(f.key, std::move(nested));
      return kNone;
    } else if constexpr (Traits::kGroup == KindGroup::kRecordList) {
      const void* slot = f.access(const_cast<void*>(rec));
      const RecordOps& ops = f.ops();
      if (!ops.list_present(slot)) return kNone;
      const std::size_t n = ops.list_size(slot);
      if (!top && n == 0) return kNone;
      Json::Array arr(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (auto why = RecNestedJson(ops, ops.list_at(slot, i), arr[i]); why != kNone) return why;
      }
      out.insert_or_assign(f.key, Json(std::move(arr)));
      return kNone;
    } else if constexpr (Traits::kGroup == KindGroup::kRecordMap) {
      const void* slot = f.access(const_cast<void*>(rec));
      const RecordOps& ops = f.ops();
      if (!ops.map_present(slot) || (!top && ops.map_size(slot) == 0)) return kNone;
      struct Ctx {
        const RecordOps* ops;
        Json::Object obj;
        RecordWriteFailure why = kNone;
      } ctx{&ops, {}, kNone};
      ops.map_for_each(slot, &ctx, [](void* c, const std::string& k, const void* elem) {
        auto* cx = static_cast<Ctx*>(c);
        if (cx->why != kNone) return;
        Json nested;
        cx->why = RecNestedJson(*cx->ops, elem, nested);
        cx->obj.emplace_hint(cx->obj.end(), k, std::move(nested));
      });
      if (ctx.why != kNone) return ctx.why;
      out.insert_or_assign(f.key, Json(std::move(ctx.obj)));
      return kNone;
    } else {
      return kNone;  // opaque: never sent
    }
  });
}

RecUnwritable RecToJson(const RecordInfo& info, const void* rec, bool top, Json::Object& out) {
  for (const FieldInfo& f : info.fields) {
    if (auto why = RecFieldToJson(f, rec, top, out); why != RecordWriteFailure::kNone) return {why, f.name};
  }
  return {};
}

clienterror::Result<Json> RecJsonForm(const RecordInfo& info, const void* record, bool top) {
  Json::Object obj;
  if (const RecUnwritable failed = RecToJson(info, record, top, obj)) {
    const std::string what = failed.why == RecordWriteFailure::kTooDeep
                                 ? "nests deeper than " + std::to_string(kMaxJsonDepth) + " levels"
                                 : std::string("holds a number that is not finite");
    return std::unexpected(
        MakeBadRequestError("the request cannot be written: " + std::string(failed.field) + " " + what));
  }
  return Json(std::move(obj));
}

}  // namespace

std::string RecordString(const RecordInfo& info, const void* record) {
  JsonWriter w({.escape_html = true, .indent = 3});
  RecWriteText(w, info, record);
  if (!w.ok()) return {};
  return std::move(w).Take();
}

std::optional<Json> RecordBody(const RecordInfo& info, const void* record) {
  auto body = RecJsonForm(info, record, true);
  if (!body) return std::nullopt;
  return std::move(*body);
}

clienterror::Result<Json> RecordBodyOrError(const RecordInfo& info, const void* record) {
  return RecJsonForm(info, record, true);
}

std::optional<Json> RecordJson(const RecordInfo& info, const void* record) {
  auto form = RecJsonForm(info, record, false);
  if (!form) return std::nullopt;
  return std::move(*form);
}

void AssignText(std::optional<std::string>& slot, std::string&& v) { slot = std::move(v); }

}  // namespace sylvane::sdk::kettu
