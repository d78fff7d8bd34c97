// Lenient decoding into records. One handler of parser events fills the
// records: a JSON text is parsed straight into it (no JSON value built on
// the way), and a JSON value already at hand is walked into it as the same
// events, so both forms decode alike and fail with the same texts.

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/json_sax.h"
#include "sylvane/sdk/kettu/lenient.h"
#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/kettu/record_kind.h"

namespace sylvane::sdk::kettu {

namespace {

// One value as the parser hands it out. A container start has the kind
// kObject or kArray; `owned` is a text the handler may take over.
struct DecEvent {
  Json::Kind kind = Json::Kind::kNull;
  std::string_view text;
  bool b = false;
  std::string* owned = nullptr;

  static DecEvent Of(Json::Kind k, std::string_view t = {}, bool v = false, std::string* o = nullptr) {
    DecEvent ev;
    ev.kind = k;
    ev.text = t;
    ev.b = v;
    ev.owned = o;
    return ev;
  }
  JsonScalar Scalar() const {
    JsonScalar s;
    s.kind = kind;
    s.text = text;
    s.b = b;
    return s;
  }
  // The first character of the value, as the messages name it.
  char First() const {
    switch (kind) {
      case Json::Kind::kString:
        return '"';
      case Json::Kind::kNumber:
        return text.empty() ? '?' : text.front();
      case Json::Kind::kBool:
        return b ? 't' : 'f';
      case Json::Kind::kArray:
        return '[';
      case Json::Kind::kObject:
        return '{';
      case Json::Kind::kNull:
        return 'n';
    }
    return '?';
  }
  bool IsContainer() const { return kind == Json::Kind::kArray || kind == Json::Kind::kObject; }
  std::string Take() const { return owned != nullptr ? std::move(*owned) : std::string(text); }
  // The value itself, for untyped fields (scalars only).
  Json ToJson() const {
    switch (kind) {
      case Json::Kind::kBool:
        return Json(b);
      case Json::Kind::kNumber:
        return Json::NumberUnchecked(std::string(text));
      case Json::Kind::kString:
        return Json(Take());
      default:
        return Json();
    }
  }
};

constexpr std::size_t kDecListReserve = 4;

std::string DecExpect(char open, const DecEvent& got) {
  return std::string("expect ") + open + " or n, but found " + got.First();
}

class RecDecodeHandler {
 public:
  // The whole value is a record (Convert): an object fills it, null leaves
  // it as it is.
  RecDecodeHandler(const RecordInfo& info, void* rec) : root_info_(&info), root_rec_(rec) {}
  // The whole value is one field of a record.
  RecDecodeHandler(const FieldInfo& field, void* rec) : root_field_(&field), root_rec_(rec) {}

  void SetMended(JsonMendedText* mended) { mended_ = mended; }

  // The parser's events (through RecDecodeEvents).
  bool Null() { return Value(DecEvent{}); }
  bool Bool(bool b) { return Value(DecEvent::Of(Json::Kind::kBool, {}, b)); }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    return Value(DecEvent::Of(Json::Kind::kNumber, std::string_view(str, len)));
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    if (mended_ != nullptr && !failed_ && mended_->Holds(str)) mended_->Note(LogPath(""));
    return Value(DecEvent::Of(Json::Kind::kString, std::string_view(str, len)));
  }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    if (!Enter()) return true;
    const std::string_view key(str, len);
    Frame& f = frames_.back();
    if (f.type == FrameType::kRecord) {
      f.field = LookupPredicted(f, key);
      if (f.field != nullptr) {
        if (f.field->kind == FieldKind::kRecord && SeenBefore(f)) {
          // A key given twice: the last one alone counts, as when the text
          // is read into a JSON value first.
          f.field->ops().reset(f.field->access(f.target));
        }
      }
    } else {
      f.key.assign(key);
    }
    if (mended_ != nullptr && mended_->Holds(str)) mended_->Note(LogPath(key));
    return true;
  }
  bool StartObject() { return Open(DecEvent::Of(Json::Kind::kObject)); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(DecEvent::Of(Json::Kind::kArray)); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  // A text of a JSON value that is no longer needed: taken, not copied.
  bool StringOwned(std::string& s) { return Value(DecEvent::Of(Json::Kind::kString, s, false, &s)); }

  bool failed() const { return failed_; }
  bool too_deep() const { return too_deep_; }
  const clienterror::Error& error() const { return error_; }

 private:
  enum class FrameType : std::uint8_t {
    kRecord,
    kRecordList,
    kRecordMap,
    kTextList,
    kInt64List,
    kTextMap,
    kSkip,
    kJson
  };
  struct Frame {
    FrameType type;
    std::string key;       // maps: the key of the current member
    std::size_t keys = 0;  // kRecord: keys read so far
    const RecordInfo* info = nullptr;
    void* target = nullptr;            // the record, or the slot of the field
    const FieldInfo* field = nullptr;  // kRecord: the field of the current key; kJson: the field filled
    const RecordOps* ops = nullptr;
    std::size_t count = 0;   // elements so far; kSkip: open containers
    std::uint64_t seen = 0;  // kRecord: nested-record fields met so far (the first 64)
    std::vector<bool> seen_more;
    std::unique_ptr<Json> built;
    std::unique_ptr<JsonDomBuilder> builder;
  };

  static bool SeenBefore(Frame& f) {
    const auto i = static_cast<std::size_t>(f.field - f.info->fields.data());
    if (i < 64) {
      const bool seen = (f.seen >> i) & 1;
      f.seen |= std::uint64_t{1} << i;
      return seen;
    }
    if (f.seen_more.size() <= i - 64) f.seen_more.resize(i - 63);
    const bool seen = f.seen_more[i - 64];
    f.seen_more[i - 64] = true;
    return seen;
  }

  // The field of a key, tried first where the record read last at this
  // depth had its key of the same position.
  const FieldInfo* LookupPredicted(Frame& f, std::string_view key) {
    const std::size_t depth = frames_.size() - 1;
    if (seen_keys_.size() <= depth) seen_keys_.resize(depth + 1);
    auto& seq = seen_keys_[depth];
    const std::size_t pos = f.keys++;
    const std::span<const FieldKey> keys = f.info->by_key;
    if (pos < seq.size()) {
      const FieldKey* guess = seq[pos];
      if (guess != nullptr && guess >= keys.data() && guess < keys.data() + keys.size() && guess->key == key) {
        return &f.info->fields[guess->index];
      }
    }
    auto it = std::lower_bound(keys.begin(), keys.end(), key,
                               [](const FieldKey& e, std::string_view k) { return e.key < k; });
    const FieldKey* found = it == keys.end() || it->key != key ? nullptr : &*it;
    if (pos == 0) seq.clear();
    if (pos < seq.size()) {
      seq[pos] = found;
    } else if (pos == seq.size()) {
      seq.push_back(found);
    }
    return found == nullptr ? nullptr : &f.info->fields[found->index];
  }

  // Where the value now read goes, as error texts name it:
  // "Body.Items[0].Size"; with `positions` false, list positions are left
  // out ("Body.Items[].Size"), so that a field of many elements is named
  // once.
  std::string Path(bool positions = true) const {
    std::string out = root_field_ != nullptr ? root_field_->name : "";
    for (const Frame& f : frames_) {
      switch (f.type) {
        case FrameType::kRecord:
          if (f.field != nullptr) {
            if (!out.empty()) out += '.';
            out += f.field->name;
          }
          break;
        case FrameType::kRecordList:
        case FrameType::kTextList:
        case FrameType::kInt64List:
          out += '[';
          if (positions) out += std::to_string(f.count - 1);
          out += ']';
          break;
        case FrameType::kRecordMap:
        case FrameType::kTextMap:
          out += '[';
          out += f.key;
          out += ']';
          break;
        case FrameType::kSkip:
        case FrameType::kJson:
          break;
      }
    }
    return out;
  }

  std::string LogPath(std::string_view key) const {
    std::string out = Path(false);
    if (!key.empty() && !frames_.empty() && frames_.back().type == FrameType::kRecord) {
      const Frame& f = frames_.back();
      if (f.field == nullptr) {
        out += out.empty() ? "" : ".";
        out += key;
      }
    }
    return out;
  }

  bool Fail(const std::string& op, const std::string& msg) {
    const std::string path = Path();
    std::string text = path.empty() ? std::string() : path + ": ";
    text += op;
    text += ": ";
    text += msg;
    error_ = MakeDecodeError(std::move(text));
    failed_ = true;
    return true;  // the rest is still read, for its syntax
  }
  bool Fail(const DecodeFailure& f) { return Fail(f.operation, f.message); }

  // False once failed: events then only keep the depth.
  bool Enter() const { return !failed_; }

  bool Open(const DecEvent& ev) {
    if (++depth_ > static_cast<std::size_t>(kMaxJsonDepth)) {
      too_deep_ = true;
      return false;
    }
    return Value(ev);
  }

  bool Close() {
    --depth_;
    if (failed_) return true;
    Frame& f = frames_.back();
    if (f.type == FrameType::kSkip) {
      if (--f.count == 0) frames_.pop_back();
      return true;
    }
    if (f.type == FrameType::kJson) {
      f.builder->EndObject(0);  // closing an array or an object is the same to it
      if (f.builder->done()) FinishJson();
      return true;
    }
    frames_.pop_back();
    return true;
  }

  // Routes one value (a container start included) to where it goes.
  bool Value(const DecEvent& ev) {
    if (failed_) return true;
    if (frames_.empty()) {
      if (root_done_) return true;
      root_done_ = true;
      if (root_field_ != nullptr) return FieldValue(*root_field_, root_rec_, ev);
      return NestedRecord(*root_info_, root_rec_, ev);
    }
    Frame& f = frames_.back();
    switch (f.type) {
      case FrameType::kRecord:
        if (f.field == nullptr) return Skip(ev);
        return FieldValue(*f.field, f.target, ev);
      case FrameType::kRecordList: {
        ++f.count;
        const RecordOps& ops = *f.ops;
        return NestedSlot(ops, ops.list_append(f.target), ev);
      }
      case FrameType::kRecordMap: {
        const RecordOps& ops = *f.ops;
        return NestedSlot(ops, ops.map_insert(f.target, f.key), ev);
      }
      case FrameType::kTextList:
        return ListElement<std::string>(f, ev);
      case FrameType::kInt64List:
        return ListElement<std::int64_t>(f, ev);
      case FrameType::kTextMap:
        return MapElement(f, ev);
      case FrameType::kSkip:
        if (ev.IsContainer()) ++f.count;
        return true;
      case FrameType::kJson:
        return JsonEvent(f, ev);
    }
    return true;
  }

  bool Skip(const DecEvent& ev) {
    if (ev.IsContainer()) Push(FrameType::kSkip).count = 1;
    return true;
  }

  Frame& Push(FrameType type) {
    Frame& f = frames_.emplace_back();
    f.type = type;
    return f;
  }

  // An object fills the record; null leaves it as it is.
  bool NestedRecord(const RecordInfo& info, void* rec, const DecEvent& ev) {
    if (ev.kind == Json::Kind::kNull) return true;
    if (ev.kind != Json::Kind::kObject) return Fail("readObjectStart", DecExpect('{', ev));
    Frame& f = Push(FrameType::kRecord);
    f.info = &info;
    f.target = rec;
    return true;
  }

  // A slot holding one record: null empties it, an object fills the record
  // there (made when there is none).
  bool NestedSlot(const RecordOps& ops, void* slot, const DecEvent& ev) {
    if (ev.kind == Json::Kind::kNull) {
      ops.reset(slot);
      return true;
    }
    if (ev.kind != Json::Kind::kObject) return Fail("readObjectStart", DecExpect('{', ev));
    void* nested = ops.get(slot) ? const_cast<void*>(ops.get(slot)) : ops.make(slot);
    return NestedRecord(ops.info(), nested, ev);
  }

  template <class T>
  static Decoded<T> DecodeScalar(const DecEvent& ev) {
    const JsonScalar v = ev.Scalar();
    if constexpr (std::is_same_v<T, std::string>) {
      return FuzzyString(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      return FuzzyBool(v);
    } else if constexpr (std::is_same_v<T, float>) {
      return FuzzyFloat32(v);
    } else if constexpr (std::is_same_v<T, double>) {
      return FuzzyFloat64(v);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      auto n = FuzzySigned(v, IntKind::kInt32);
      if (!n) return std::unexpected(n.error());
      return static_cast<std::int32_t>(*n);
    } else {
      return FuzzySigned(v, IntKind::kInt64);
    }
  }

  bool FieldValue(const FieldInfo& f, void* rec, const DecEvent& ev) {
    const bool null = ev.kind == Json::Kind::kNull;
    return VisitKind(f.kind, [&]<FieldKind K>(KindTag<K>) -> bool {
      using Traits = KindTraits<K>;
      if constexpr (Traits::kGroup == KindGroup::kScalar) {
        using T = typename Traits::Value;
        auto& slot = SlotOf<K>(f, rec);
        if (null) {
          slot.reset();
          return true;
        }
        if constexpr (std::is_same_v<T, std::string>) {
          if (ev.kind == Json::Kind::kString) {
            // Built in place: no text made first and moved in.
            if (ev.owned != nullptr) {
              slot = std::move(*ev.owned);
            } else {
              slot.emplace(ev.text);
            }
            return true;
          }
        }
        auto v = DecodeScalar<T>(ev);
        if (!v) return Fail(v.error());
        slot = std::move(*v);
        return true;
      } else if constexpr (Traits::kGroup == KindGroup::kScalarList) {
        auto& slot = SlotOf<K>(f, rec);
        if (null) {
          slot.reset();
          return true;
        }
        if (ev.kind != Json::Kind::kArray) return Fail("ReadArray", DecExpect('[', ev));
        slot = std::make_shared<typename Traits::Slot::element_type>();
        // Lists in answers are mostly short: room for a few from the start
        // saves the first reallocations.
        slot->reserve(kDecListReserve);
        Frame& fr = Push(K == FieldKind::kTextList ? FrameType::kTextList : FrameType::kInt64List);
        fr.target = slot.get();
        return true;
      } else if constexpr (Traits::kGroup == KindGroup::kRecord) {
        return NestedSlot(f.ops(), f.access(rec), ev);
      } else if constexpr (Traits::kGroup == KindGroup::kRecordList) {
        const RecordOps& ops = f.ops();
        void* slot = f.access(rec);
        if (null) {
          ops.list_reset(slot);
          return true;
        }
        if (ev.kind != Json::Kind::kArray) return Fail("ReadArray", DecExpect('[', ev));
        ops.list_make(slot);
        Frame& fr = Push(FrameType::kRecordList);
        fr.ops = &ops;
        fr.target = slot;
        return true;
      } else if constexpr (Traits::kGroup == KindGroup::kRecordMap) {
        const RecordOps& ops = f.ops();
        void* slot = f.access(rec);
        if (null) {
          ops.map_reset(slot);
          return true;
        }
        if (ev.kind != Json::Kind::kObject) return Fail("ReadMapCB", DecExpect('{', ev));
        ops.map_make(slot);
        Frame& fr = Push(FrameType::kRecordMap);
        fr.ops = &ops;
        fr.target = slot;
        return true;
      } else if constexpr (Traits::kGroup == KindGroup::kTextMap) {
        auto& slot = SlotOf<K>(f, rec);
        if (null) {
          slot.reset();
          return true;
        }
        if (ev.kind != Json::Kind::kObject) return Fail("ReadMapCB", DecExpect('{', ev));
        slot = std::make_shared<StringMap>();
        Push(FrameType::kTextMap).target = slot.get();
        return true;
      } else if constexpr (Traits::kGroup == KindGroup::kBytes) {
        auto& slot = SlotOf<K>(f, rec);
        if (null) {
          slot.reset();
          return true;
        }
        if (ev.kind != Json::Kind::kString) return Fail("decodeBytes", "expect a Base64 string");
        auto bytes = KindUnbase64(ev.text);
        if (!bytes) return Fail("decodeBytes", "invalid Base64");
        slot = std::move(*bytes);
        return true;
      } else if constexpr (Traits::kGroup == KindGroup::kJsonMap || Traits::kGroup == KindGroup::kJson ||
                           Traits::kGroup == KindGroup::kJsonMapList) {
        auto& slot = SlotOf<K>(f, rec);
        if (null) {
          slot.reset();
          return true;
        }
        if constexpr (Traits::kGroup == KindGroup::kJsonMap) {
          if (ev.kind != Json::Kind::kObject) return Fail("ReadMapCB", DecExpect('{', ev));
        } else if constexpr (Traits::kGroup == KindGroup::kJsonMapList) {
          if (ev.kind != Json::Kind::kArray) return Fail("ReadArray", DecExpect('[', ev));
        } else {
          if (!ev.IsContainer()) {
            slot = ev.ToJson();
            return true;
          }
        }
        Frame& fr = Push(FrameType::kJson);
        fr.field = &f;
        fr.target = rec;
        fr.built = std::make_unique<Json>();
        fr.builder = std::make_unique<JsonDomBuilder>(*fr.built);
        return JsonEvent(fr, ev);
      } else {
        return Skip(ev);  // opaque: never decoded
      }
    });
  }

  template <class T>
  bool ListElement(Frame& f, const DecEvent& ev) {
    auto& list = *static_cast<std::vector<T>*>(f.target);
    ++f.count;
    if constexpr (std::is_same_v<T, std::string>) {
      if (ev.kind == Json::Kind::kString) {
        if (ev.owned != nullptr) {
          list.push_back(std::move(*ev.owned));
        } else {
          list.emplace_back(ev.text);
        }
        return true;
      }
    }
    auto v = DecodeScalar<T>(ev);
    if (!v) return Fail(v.error());
    list.push_back(std::move(*v));
    return true;
  }

  bool MapElement(Frame& f, const DecEvent& ev) {
    auto& map = *static_cast<StringMap*>(f.target);
    if (ev.kind == Json::Kind::kNull) {
      map.insert_or_assign(f.key, std::nullopt);
      return true;
    }
    if (ev.kind == Json::Kind::kString) {
      map.insert_or_assign(f.key, ev.Take());
      return true;
    }
    auto s = FuzzyString(ev.Scalar());
    if (!s) return Fail(s.error());
    map.insert_or_assign(f.key, std::move(*s));
    return true;
  }

  // Values of an untyped field go to a JSON value builder until it closes.
  bool JsonEvent(Frame& f, const DecEvent& ev) {
    JsonDomBuilder& b = *f.builder;
    switch (ev.kind) {
      case Json::Kind::kObject:
        b.StartObject();
        break;
      case Json::Kind::kArray:
        b.StartArray();
        break;
      case Json::Kind::kNull:
        b.Null();
        break;
      case Json::Kind::kBool:
        b.Bool(ev.b);
        break;
      case Json::Kind::kNumber:
        b.RawNumber(ev.text.data(), static_cast<rapidjson::SizeType>(ev.text.size()), true);
        break;
      case Json::Kind::kString:
        b.String(ev.text.data(), static_cast<rapidjson::SizeType>(ev.text.size()), true);
        break;
    }
    return true;
  }

  bool JsonKey(std::string_view key) {
    frames_.back().builder->Key(key.data(), static_cast<rapidjson::SizeType>(key.size()), true);
    return true;
  }

  void FinishJson() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    VisitKind(f.field->kind, [&]<FieldKind K>(KindTag<K>) {
      if constexpr (KindTraits<K>::kGroup == KindGroup::kJsonMap) {
        SlotOf<K>(*f.field, f.target) = std::make_shared<Json::Object>(std::move(*f.built->AsObject()));
      } else if constexpr (KindTraits<K>::kGroup == KindGroup::kJson) {
        SlotOf<K>(*f.field, f.target) = std::move(*f.built);
      } else if constexpr (KindTraits<K>::kGroup == KindGroup::kJsonMapList) {
        auto list = std::make_shared<JsonMapList>();
        for (auto& e : *f.built->AsArray()) {
          if (e.IsNull()) {
            list->emplace_back();
          } else if (auto* obj = e.AsObject()) {
            list->push_back(std::make_shared<Json::Object>(std::move(*obj)));
          } else {
            frames_.push_back(std::move(f));  // names the field in the error
            Fail("ReadMapCB", "expect { or n in a list of maps");
            frames_.pop_back();
            return;
          }
        }
        SlotOf<K>(*f.field, f.target) = std::move(list);
      }
    });
  }

 public:
  // Keys inside an untyped field go to its builder.
  bool KeyEvent(const char* str, rapidjson::SizeType len, bool copy) {
    if (!failed_ && !frames_.empty() && frames_.back().type == FrameType::kJson) return JsonKey({str, len});
    return Key(str, len, copy);
  }

 private:
  const RecordInfo* root_info_ = nullptr;
  const FieldInfo* root_field_ = nullptr;
  void* root_rec_;
  bool root_done_ = false;
  std::vector<Frame> frames_;
  // Per nesting depth, the fields of the keys of the last record read there,
  // in order: the elements of a list mostly repeat them.
  std::vector<std::vector<const FieldKey*>> seen_keys_;
  std::size_t depth_ = 0;
  bool failed_ = false;
  bool too_deep_ = false;
  clienterror::Error error_;
  JsonMendedText* mended_ = nullptr;
};

// rapidjson calls Key for member names; untyped fields take them as their
// own.
class RecDecodeEvents {
 public:
  explicit RecDecodeEvents(RecDecodeHandler& h, const JsonBigNumbers* big = nullptr) : h_(h), big_(big) {}
  bool Null() { return h_.Null(); }
  bool Bool(bool b) { return h_.Bool(b); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool c) {
    if (big_ == nullptr) return h_.RawNumber(s, n, c);
    const std::string_view lit = big_->Literal(s, std::string_view(s, n));
    return h_.RawNumber(lit.data(), static_cast<rapidjson::SizeType>(lit.size()), c);
  }
  bool String(const char* s, rapidjson::SizeType n, bool c) { return h_.String(s, n, c); }
  bool Key(const char* s, rapidjson::SizeType n, bool c) { return h_.KeyEvent(s, n, c); }
  bool StartObject() { return h_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) { return h_.EndObject(n); }
  bool StartArray() { return h_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { return h_.EndArray(n); }

 private:
  RecDecodeHandler& h_;
  const JsonBigNumbers* big_;  // numbers kept past a double's range, or null
};

// Walks a JSON value into the handler as the parser would hand it out; with
// `owned`, its texts are taken rather than copied.
void RecReplay(const Json& v, RecDecodeEvents& ev, RecDecodeHandler& h, bool owned) {
  if (h.failed()) return;
  switch (v.kind()) {
    case Json::Kind::kNull:
      ev.Null();
      break;
    case Json::Kind::kBool:
      ev.Bool(*v.AsBool());
      break;
    case Json::Kind::kNumber: {
      const std::string& lit = *v.NumberLiteral();
      ev.RawNumber(lit.data(), static_cast<rapidjson::SizeType>(lit.size()), true);
      break;
    }
    case Json::Kind::kString: {
      const std::string& s = *v.AsString();
      if (owned) {
        h.StringOwned(const_cast<std::string&>(s));
      } else {
        ev.String(s.data(), static_cast<rapidjson::SizeType>(s.size()), true);
      }
      break;
    }
    case Json::Kind::kArray:
      ev.StartArray();
      for (const auto& e : *v.AsArray()) RecReplay(e, ev, h, owned);
      ev.EndArray(0);
      break;
    case Json::Kind::kObject:
      ev.StartObject();
      for (const auto& [k, e] : *v.AsObject()) {
        ev.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()), true);
        RecReplay(e, ev, h, owned);
        if (h.failed()) return;
      }
      ev.EndObject(0);
      break;
  }
}

clienterror::Error RecDecodeValue(RecDecodeHandler& h, const Json& source, bool owned) {
  RecDecodeEvents ev(h);
  RecReplay(source, ev, h, owned);
  return h.error();
}

// One parse of `text` into `h`; with `big`, numbers too big for a double
// are kept (JsonBigNumbers). Sets `refused_big` when the parse failed on one.
clienterror::Error RecDecodeTextOnce(RecDecodeHandler& h, std::string_view text, bool* syntax, bool big,
                                     bool& refused_big) {
  // Parsed in place in a copy, as ParseJson does.
  std::string buffer;
  buffer.reserve(text.size() + 1);
  buffer.append(text);
  buffer.push_back('\0');
  const std::vector<std::size_t> offsets = MendLoneSurrogates(buffer.data(), text.size());
  std::optional<JsonBigNumbers> kept;
  if (big) kept.emplace(buffer.data(), text.size());
  std::optional<JsonMendedText> mended;
  if (!offsets.empty()) {
    mended.emplace(buffer.data(), text, &offsets);
    h.SetMended(&*mended);
  }
  rapidjson::InsituStringStream stream(buffer.data());
  rapidjson::Reader reader;
  RecDecodeEvents ev(h, kept ? &*kept : nullptr);
  // The recursive parser: the handler refuses a container past
  // kMaxJsonDepth, so its calls nest no deeper than that (about 180 bytes of
  // stack a level when optimised), and it reads a page of items in about 7%
  // fewer instructions than the iterative one.
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;
  rapidjson::ParseResult res = reader.Parse<kFlags>(stream, ev);
  h.SetMended(nullptr);
  if (syntax != nullptr) *syntax = res.IsError() || stream.Tell() < text.size();
  if (res.IsError()) {
    refused_big = JsonRefusedBigNumber(res.Code());
    if (h.too_deep()) {
      return MakeDecodeError("invalid JSON: exceeded max depth of " + std::to_string(kMaxJsonDepth));
    }
    return MakeDecodeError(std::string("invalid JSON at offset ") + std::to_string(res.Offset()) + ": " +
                           rapidjson::GetParseError_En(res.Code()));
  }
  if (stream.Tell() < text.size()) {
    return MakeDecodeError("invalid JSON at offset " + std::to_string(stream.Tell()) + ": unexpected NUL byte");
  }
  if (mended) mended->Log();
  return h.error();
}

// A text decoded into a fresh handler made by `make`; a parse refused on a
// number too big for a double is done again, keeping such numbers (the
// record is filled afresh: every container the decoder fills is new).
template <class Make>
clienterror::Error RecDecodeText(Make make, std::string_view text, bool* syntax) {
  bool refused_big = false;
  {
    RecDecodeHandler h = make();
    clienterror::Error err = RecDecodeTextOnce(h, text, syntax, false, refused_big);
    if (!refused_big) return err;
  }
  RecDecodeHandler again = make();
  return RecDecodeTextOnce(again, text, syntax, true, refused_big);
}

}  // namespace

clienterror::Error RecordDecode(const RecordInfo& info, const Json& source, void* record) {
  RecDecodeHandler h(info, record);
  return RecDecodeValue(h, source, false);
}

clienterror::Error RecordDecodeMove(const RecordInfo& info, Json& source, void* record) {
  RecDecodeHandler h(info, record);
  return RecDecodeValue(h, source, true);
}

clienterror::Error RecordDecodeText(const RecordInfo& info, std::string_view text, void* record) {
  return RecDecodeText([&] { return RecDecodeHandler(info, record); }, text, nullptr);
}

clienterror::Error FieldDecodeText(const FieldInfo& field, std::string_view text, void* record, bool* syntax) {
  if (syntax != nullptr) *syntax = false;
  if (text.empty()) return {};
  return RecDecodeText([&] { return RecDecodeHandler(field, record); }, text, syntax);
}

}  // namespace sylvane::sdk::kettu
