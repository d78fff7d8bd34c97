#include "sylvane/sdk/kettu/record.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/lenient.h"

namespace sylvane::sdk::kettu {

namespace {

template <class T>
const T& RecSlot(const FieldInfo& f, const void* rec) {
  return *static_cast<const T*>(f.access(const_cast<void*>(rec)));
}

template <class T>
T& RecSlotMut(const FieldInfo& f, void* rec) {
  return *static_cast<T*>(f.access(rec));
}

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

void RecWriteText(JsonWriter& w, const RecordInfo& info, const void* rec) {
  w.BeginObject();
  for (const FieldInfo& f : info.fields) {
    if (f.kind == FieldKind::kOpaque || (f.flags & kFieldSecret) != 0) continue;
    const bool nullable = (f.flags & kFieldNullable) != 0;
    auto absent = [&] {
      if (nullable) {
        w.Key(f.key);
        w.Null();
      }
    };
    switch (f.kind) {
      case FieldKind::kText: {
        const auto& v = RecSlot<std::optional<std::string>>(f, rec);
        if (!v) {
          absent();
          break;
        }
        w.Key(f.key);
        w.String((f.flags & kFieldSignedUrl) != 0 ? RecMaskUrl(*v) : *v);
        break;
      }
      case FieldKind::kBool: {
        const auto& v = RecSlot<std::optional<bool>>(f, rec);
        if (!v) {
          absent();
          break;
        }
        w.Key(f.key);
        w.Bool(*v);
        break;
      }
      case FieldKind::kInt32: {
        const auto& v = RecSlot<std::optional<std::int32_t>>(f, rec);
        if (!v) {
          absent();
          break;
        }
        w.Key(f.key);
        w.NumberLiteral(std::to_string(*v));
        break;
      }
      case FieldKind::kInt64: {
        const auto& v = RecSlot<std::optional<std::int64_t>>(f, rec);
        if (!v) {
          absent();
          break;
        }
        w.Key(f.key);
        w.NumberLiteral(std::to_string(*v));
        break;
      }
      case FieldKind::kFloat32: {
        const auto& v = RecSlot<std::optional<float>>(f, rec);
        if (!v) {
          absent();
          break;
        }
        w.Key(f.key);
        w.NumberLiteral(*Json(*v).NumberLiteral());
        break;
      }
      case FieldKind::kFloat64: {
        const auto& v = RecSlot<std::optional<double>>(f, rec);
        if (!v) {
          absent();
          break;
        }
        w.Key(f.key);
        w.NumberLiteral(*Json(*v).NumberLiteral());
        break;
      }
      case FieldKind::kRecord: {
        const void* slot = f.access(const_cast<void*>(rec));
        const RecordOps& ops = f.ops();
        if (ops.get(slot) == nullptr) {
          absent();
          break;
        }
        w.Key(f.key);
        RecWriteNestedText(w, ops, slot);
        break;
      }
      case FieldKind::kTextList: {
        const auto& v = RecSlot<std::shared_ptr<TextList>>(f, rec);
        if (!v || v->empty()) {
          if (!v) absent();
          break;
        }
        w.Key(f.key);
        w.BeginArray();
        for (const auto& s : *v) w.String((f.flags & kFieldSignedUrl) != 0 ? RecMaskUrl(s) : s);
        w.EndArray();
        break;
      }
      case FieldKind::kInt64List: {
        const auto& v = RecSlot<std::shared_ptr<Int64List>>(f, rec);
        if (!v || v->empty()) {
          if (!v) absent();
          break;
        }
        w.Key(f.key);
        w.BeginArray();
        for (auto n : *v) w.NumberLiteral(std::to_string(n));
        w.EndArray();
        break;
      }
      case FieldKind::kRecordList: {
        const void* slot = f.access(const_cast<void*>(rec));
        const RecordOps& ops = f.ops();
        const std::size_t n = ops.list_size(slot);
        if (n == 0) {
          if (!ops.list_present(slot)) absent();
          break;
        }
        w.Key(f.key);
        w.BeginArray();
        for (std::size_t i = 0; i < n; ++i) RecWriteNestedText(w, ops, ops.list_at(slot, i));
        w.EndArray();
        break;
      }
      case FieldKind::kTextMap: {
        const auto& v = RecSlot<std::shared_ptr<StringMap>>(f, rec);
        if (!v || v->empty()) {
          if (!v) absent();
          break;
        }
        w.Key(f.key);
        w.BeginObject();
        for (const auto& [k, val] : *v) {
          if ((f.flags & kFieldHeaders) != 0 && RecIsCredentialHeader(k)) continue;
          w.Key(k);
          if (val) {
            w.String(*val);
          } else {
            w.Null();
          }
        }
        w.EndObject();
        break;
      }
      case FieldKind::kRecordMap: {
        const void* slot = f.access(const_cast<void*>(rec));
        const RecordOps& ops = f.ops();
        if (ops.map_size(slot) == 0) {
          if (!ops.map_present(slot)) absent();
          break;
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
        break;
      }
      case FieldKind::kJsonMap: {
        const auto& v = RecSlot<std::shared_ptr<Json::Object>>(f, rec);
        if (!v || v->empty()) {
          if (!v) absent();
          break;
        }
        w.Key(f.key);
        w.BeginObject();
        for (const auto& [k, val] : *v) {
          w.Key(k);
          w.Value(val);
        }
        w.EndObject();
        break;
      }
      case FieldKind::kJson: {
        const auto& v = RecSlot<std::optional<Json>>(f, rec);
        if (!v) {
          absent();
          break;
        }
        w.Key(f.key);
        w.Value(*v);
        break;
      }
      case FieldKind::kOpaque:
        break;
    }
  }
  w.EndObject();
}

// ---------- JSON form (request bodies) ----------

// Returns false when a number cannot be written.
bool RecToJson(const RecordInfo& info, const void* rec, bool top, Json::Object& out);

bool RecNestedJson(const RecordOps& ops, const void* slot, Json& out) {
  const void* nested = ops.get(slot);
  if (nested == nullptr) {
    out = Json();
    return true;
  }
  Json::Object obj;
  if (!RecToJson(ops.info(), nested, false, obj)) return false;
  out = Json(std::move(obj));
  return true;
}

bool RecFiniteNumber(const Json& n) { return WriteJson(n).has_value(); }

bool RecToJson(const RecordInfo& info, const void* rec, bool top, Json::Object& out) {
  for (const FieldInfo& f : info.fields) {
    switch (f.kind) {
      case FieldKind::kText: {
        const auto& v = RecSlot<std::optional<std::string>>(f, rec);
        if (v) out.insert_or_assign(f.key, Json(*v));
        break;
      }
      case FieldKind::kBool: {
        const auto& v = RecSlot<std::optional<bool>>(f, rec);
        if (v) out.insert_or_assign(f.key, Json(*v));
        break;
      }
      case FieldKind::kInt32: {
        const auto& v = RecSlot<std::optional<std::int32_t>>(f, rec);
        if (v) out.insert_or_assign(f.key, Json(*v));
        break;
      }
      case FieldKind::kInt64: {
        const auto& v = RecSlot<std::optional<std::int64_t>>(f, rec);
        if (v) out.insert_or_assign(f.key, Json(*v));
        break;
      }
      case FieldKind::kFloat32: {
        const auto& v = RecSlot<std::optional<float>>(f, rec);
        if (!v) break;
        Json n(*v);
        if (!RecFiniteNumber(n)) return false;
        out.insert_or_assign(f.key, std::move(n));
        break;
      }
      case FieldKind::kFloat64: {
        const auto& v = RecSlot<std::optional<double>>(f, rec);
        if (!v) break;
        Json n(*v);
        if (!RecFiniteNumber(n)) return false;
        out.insert_or_assign(f.key, std::move(n));
        break;
      }
      case FieldKind::kRecord: {
        const void* slot = f.access(const_cast<void*>(rec));
        const RecordOps& ops = f.ops();
        if (ops.get(slot) == nullptr) break;
        Json nested;
        if (!RecNestedJson(ops, slot, nested)) return false;
        out.insert_or_assign(f.key, std::move(nested));
        break;
      }
      case FieldKind::kTextList: {
        const auto& v = RecSlot<std::shared_ptr<TextList>>(f, rec);
        if (!v || (!top && v->empty())) break;
        Json::Array arr;
        arr.reserve(v->size());
        for (const auto& s : *v) arr.emplace_back(s);
        out.insert_or_assign(f.key, Json(std::move(arr)));
        break;
      }
      case FieldKind::kInt64List: {
        const auto& v = RecSlot<std::shared_ptr<Int64List>>(f, rec);
        if (!v || (!top && v->empty())) break;
        Json::Array arr;
        arr.reserve(v->size());
        for (auto n : *v) arr.emplace_back(n);
        out.insert_or_assign(f.key, Json(std::move(arr)));
        break;
      }
      case FieldKind::kRecordList: {
        const void* slot = f.access(const_cast<void*>(rec));
        const RecordOps& ops = f.ops();
        if (!ops.list_present(slot)) break;
        const std::size_t n = ops.list_size(slot);
        if (!top && n == 0) break;
        Json::Array arr(n);
        for (std::size_t i = 0; i < n; ++i) {
          if (!RecNestedJson(ops, ops.list_at(slot, i), arr[i])) return false;
        }
        out.insert_or_assign(f.key, Json(std::move(arr)));
        break;
      }
      case FieldKind::kTextMap: {
        const auto& v = RecSlot<std::shared_ptr<StringMap>>(f, rec);
        if (!v || (!top && v->empty())) break;
        Json::Object obj;
        for (const auto& [k, val] : *v) obj.emplace_hint(obj.end(), k, val ? Json(*val) : Json());
        out.insert_or_assign(f.key, Json(std::move(obj)));
        break;
      }
      case FieldKind::kRecordMap: {
        const void* slot = f.access(const_cast<void*>(rec));
        const RecordOps& ops = f.ops();
        if (!ops.map_present(slot) || (!top && ops.map_size(slot) == 0)) break;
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
        break;
      }
      case FieldKind::kJsonMap: {
        const auto& v = RecSlot<std::shared_ptr<Json::Object>>(f, rec);
        if (!v || (!top && v->empty())) break;
        Json obj(*v);
        if (!RecFiniteNumber(obj)) return false;
        out.insert_or_assign(f.key, std::move(obj));
        break;
      }
      case FieldKind::kJson: {
        const auto& v = RecSlot<std::optional<Json>>(f, rec);
        if (!v) break;
        if (!RecFiniteNumber(*v)) return false;
        out.insert_or_assign(f.key, *v);
        break;
      }
      case FieldKind::kOpaque:
        break;
    }
  }
  return true;
}

// ---------- lenient decoding ----------

class RecDecoder {
 public:
  // With `movable`, the source belongs to the decoder: texts and JSON values
  // are moved out of it rather than copied.
  explicit RecDecoder(bool movable) : movable_(movable) {}

  clienterror::Error Record(const RecordInfo& info, const Json& src, void* rec) {
    const Json::Object* obj = src.AsObject();
    if (obj == nullptr) {
      if (src.IsNull()) return {};
      return Fail("readObjectStart", ExpectMessage('{', src));
    }
    for (const auto& [key, value] : *obj) {
      const FieldInfo* f = Lookup(info, key);
      if (f == nullptr) continue;
      const std::size_t mark = path_.size();
      if (!path_.empty()) path_ += '.';
      path_ += f->name;
      clienterror::Error err = Field(*f, value, rec);
      if (err) return err;
      path_.resize(mark);
    }
    return {};
  }

 private:
  static const FieldInfo* Lookup(const RecordInfo& info, std::string_view key) {
    auto it = std::lower_bound(info.by_key.begin(), info.by_key.end(), key,
                               [](const FieldKey& e, std::string_view k) { return e.key < k; });
    if (it == info.by_key.end() || it->key != key) return nullptr;
    return &info.fields[it->index];
  }

  static std::string ExpectMessage(char open, const Json& got) {
    char c = '?';
    switch (got.kind()) {
      case Json::Kind::kString:
        c = '"';
        break;
      case Json::Kind::kNumber:
        c = got.NumberLiteral()->front();
        break;
      case Json::Kind::kBool:
        c = *got.AsBool() ? 't' : 'f';
        break;
      case Json::Kind::kArray:
        c = '[';
        break;
      case Json::Kind::kObject:
        c = '{';
        break;
      case Json::Kind::kNull:
        c = 'n';
        break;
    }
    return std::string("expect ") + open + " or n, but found " + c;
  }

  clienterror::Error Fail(const std::string& op, const std::string& msg) const {
    std::string text = path_.empty() ? std::string() : path_ + ": ";
    text += op;
    text += ": ";
    text += msg;
    return MakeDecodeError(std::move(text));
  }
  clienterror::Error Fail(const DecodeFailure& f) const { return Fail(f.operation, f.message); }

  clienterror::Error Nested(const RecordOps& ops, const Json& value, void* slot) {
    if (value.IsNull()) {
      ops.reset(slot);
      return {};
    }
    if (!value.IsObject()) return Fail("readObjectStart", ExpectMessage('{', value));
    void* nested = ops.get(slot) ? const_cast<void*>(ops.get(slot)) : ops.make(slot);
    return Record(ops.info(), value, nested);
  }

  // A text taken out of the source when it may be.
  bool TakeText(const Json& value, std::optional<std::string>& slot) {
    if (!movable_ || !value.IsString()) return false;
    slot = std::move(*const_cast<Json&>(value).AsString());
    return true;
  }

  template <class T, class Dec>
  clienterror::Error Scalar(const FieldInfo& f, const Json& value, void* rec, Dec dec) {
    auto& slot = RecSlotMut<std::optional<T>>(f, rec);
    if (value.IsNull()) {
      slot.reset();
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (TakeText(value, slot)) return {};
    }
    auto v = dec(value);
    if (!v) return Fail(v.error());
    slot = static_cast<T>(*v);
    return {};
  }

  void Index(std::size_t i) {
    path_ += '[';
    path_ += std::to_string(i);
    path_ += ']';
  }
  void MapKey(const std::string& k) {
    path_ += '[';
    path_ += k;
    path_ += ']';
  }

  clienterror::Error Field(const FieldInfo& f, const Json& value, void* rec) {
    switch (f.kind) {
      case FieldKind::kText:
        return Scalar<std::string>(f, value, rec, FuzzyString);
      case FieldKind::kBool:
        return Scalar<bool>(f, value, rec, FuzzyBool);
      case FieldKind::kInt32:
        return Scalar<std::int32_t>(f, value, rec, [](const Json& j) { return FuzzySigned(j, IntKind::kInt32); });
      case FieldKind::kInt64:
        return Scalar<std::int64_t>(f, value, rec, [](const Json& j) { return FuzzySigned(j, IntKind::kInt64); });
      case FieldKind::kFloat32:
        return Scalar<float>(f, value, rec, FuzzyFloat32);
      case FieldKind::kFloat64:
        return Scalar<double>(f, value, rec, FuzzyFloat64);
      case FieldKind::kRecord:
        return Nested(f.ops(), value, f.access(rec));
      case FieldKind::kTextList:
        return List<std::string>(f, value, rec, FuzzyString);
      case FieldKind::kInt64List:
        return List<std::int64_t>(f, value, rec, [](const Json& j) { return FuzzySigned(j, IntKind::kInt64); });
      case FieldKind::kRecordList: {
        const RecordOps& ops = f.ops();
        void* slot = f.access(rec);
        if (value.IsNull()) {
          ops.list_reset(slot);
          return {};
        }
        const Json::Array* arr = value.AsArray();
        if (arr == nullptr) return Fail("ReadArray", ExpectMessage('[', value));
        auto* data = static_cast<char*>(ops.list_make(slot, arr->size()));
        for (std::size_t i = 0; i < arr->size(); ++i) {
          const std::size_t mark = path_.size();
          Index(i);
          clienterror::Error err = Nested(ops, (*arr)[i], data + i * ops.element_size);
          if (err) return err;
          path_.resize(mark);
        }
        return {};
      }
      case FieldKind::kTextMap: {
        auto& slot = RecSlotMut<std::shared_ptr<StringMap>>(f, rec);
        if (value.IsNull()) {
          slot.reset();
          return {};
        }
        const Json::Object* obj = value.AsObject();
        if (obj == nullptr) return Fail("ReadMapCB", ExpectMessage('{', value));
        auto map = std::make_shared<StringMap>();
        slot = map;
        for (const auto& [k, v] : *obj) {
          if (v.IsNull()) {
            map->emplace_hint(map->end(), k, std::nullopt);
            continue;
          }
          auto s = FuzzyString(v);
          if (!s) {
            MapKey(k);
            return Fail(s.error());
          }
          map->emplace_hint(map->end(), k, std::move(*s));
        }
        return {};
      }
      case FieldKind::kRecordMap: {
        const RecordOps& ops = f.ops();
        void* slot = f.access(rec);
        if (value.IsNull()) {
          ops.map_reset(slot);
          return {};
        }
        const Json::Object* obj = value.AsObject();
        if (obj == nullptr) return Fail("ReadMapCB", ExpectMessage('{', value));
        ops.map_make(slot);
        for (const auto& [k, v] : *obj) {
          const std::size_t mark = path_.size();
          MapKey(k);
          clienterror::Error err = Nested(ops, v, ops.map_insert(slot, k));
          if (err) return err;
          path_.resize(mark);
        }
        return {};
      }
      case FieldKind::kJsonMap: {
        auto& slot = RecSlotMut<std::shared_ptr<Json::Object>>(f, rec);
        if (value.IsNull()) {
          slot.reset();
          return {};
        }
        const Json::Object* obj = value.AsObject();
        if (obj == nullptr) return Fail("ReadMapCB", ExpectMessage('{', value));
        slot = movable_ ? std::make_shared<Json::Object>(std::move(*const_cast<Json&>(value).AsObject()))
                        : std::make_shared<Json::Object>(*obj);
        return {};
      }
      case FieldKind::kJson: {
        auto& slot = RecSlotMut<std::optional<Json>>(f, rec);
        if (value.IsNull()) {
          slot.reset();
        } else if (movable_) {
          slot = std::move(const_cast<Json&>(value));
        } else {
          slot = value;
        }
        return {};
      }
      case FieldKind::kOpaque:
        return {};
    }
    return {};
  }

  template <class T, class Dec>
  clienterror::Error List(const FieldInfo& f, const Json& value, void* rec, Dec dec) {
    auto& slot = RecSlotMut<std::shared_ptr<std::vector<T>>>(f, rec);
    if (value.IsNull()) {
      slot.reset();
      return {};
    }
    const Json::Array* arr = value.AsArray();
    if (arr == nullptr) return Fail("ReadArray", ExpectMessage('[', value));
    auto list = std::make_shared<std::vector<T>>();
    list->reserve(arr->size());
    slot = list;
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if constexpr (std::is_same_v<T, std::string>) {
        if (movable_ && (*arr)[i].IsString()) {
          list->push_back(std::move(*const_cast<Json&>((*arr)[i]).AsString()));
          continue;
        }
      }
      auto v = dec((*arr)[i]);
      if (!v) {
        Index(i);
        return Fail(v.error());
      }
      list->push_back(static_cast<T>(*v));
    }
    return {};
  }

  std::string path_;
  bool movable_;
};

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

clienterror::Error RecordDecode(const RecordInfo& info, const Json& source, void* record) {
  RecDecoder dec(false);
  return dec.Record(info, source, record);
}

clienterror::Error RecordDecodeMove(const RecordInfo& info, Json& source, void* record) {
  RecDecoder dec(true);
  return dec.Record(info, source, record);
}

}  // namespace sylvane::sdk::kettu
