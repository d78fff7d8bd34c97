#include "sylvane/sdk/kettu/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/json_sax.h"

namespace sylvane::sdk::kettu {

namespace {

// Go-style float text: plain notation for [1e-6, 1e21), else exponent form
// with the exponent's leading zero dropped ("1e-07" -> "1e-7").
template <class F>
std::string JsonFloatText(F value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  char buf[64];
  const F abs = std::fabs(value);
  const bool exp_form = abs != 0 && (abs < F(1e-6) || abs >= F(1e21));
  auto res =
      std::to_chars(buf, buf + sizeof buf, value, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exp_form) {
    const std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
  }
  return out;
}

bool JsonNumberIsFinite(std::string_view literal) {
  if (literal.empty()) return false;
  const char c = literal[0] == '-' && literal.size() > 1 ? literal[1] : literal[0];
  return c >= '0' && c <= '9';
}

int JsonHex4(const char* p) {
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = p[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::vector<std::size_t> MendLoneSurrogates(char* text, std::size_t size) {
  std::vector<std::size_t> mended;
  std::size_t i = 0;
  while (i < size) {
    const void* hit = std::memchr(text + i, '\\', size - i);
    if (hit == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - text);
    if (i + 1 >= size || text[i + 1] != 'u' || i + 6 > size) {
      i += 2;  // another escape; a broken one is the parser's to report
      continue;
    }
    const int cp = JsonHex4(text + i + 2);
    bool lone = cp >= 0xDC00 && cp <= 0xDFFF;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const bool pair = i + 12 <= size && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                        JsonHex4(text + i + 8) >= 0xDC00 && JsonHex4(text + i + 8) <= 0xDFFF;
      if (pair) {
        i += 12;
        continue;
      }
      lone = true;
    }
    if (lone) {
      std::memcpy(text + i + 2, "fffd", 4);
      mended.push_back(i);
    }
    i += 6;
  }
  return mended;
}

bool JsonMendedText::Holds(const char* str) {
  const auto begin = static_cast<std::size_t>(str - base_);
  const std::vector<std::size_t>& offs = *offsets_;
  while (next_ < offs.size() && offs[next_] < begin) ++next_;
  if (next_ == offs.size()) return false;
  // The parser wrote over its source: find where the text ended there.
  std::size_t end = begin;
  while (end < source_.size() && source_[end] != '"') end += source_[end] == '\\' ? 2 : 1;
  const bool held = offs[next_] < end;
  while (next_ < offs.size() && offs[next_] < end) ++next_;
  return held;
}

void JsonMendedText::Note(std::string path) {
  if (fields_.size() < 64) fields_.insert(std::move(path));
}

void JsonMendedText::Log() const {
  // Once per field and answer, however many elements carry it.
  for (const auto& f : fields_) {
    log::GetDefaultLogger().Warnf("JsonLoneSurrogateReplaced", log::String("Field", f));
  }
}

JsonObject::JsonObject(std::initializer_list<value_type> members) {
  for (const auto& m : members) insert_or_assign(m.first, m.second);
}

JsonObject::iterator JsonObject::LowerBound(std::string_view key) {
  return std::lower_bound(items_.begin(), items_.end(), key,
                          [](const value_type& m, std::string_view k) { return std::string_view(m.first) < k; });
}

JsonObject::const_iterator JsonObject::LowerBound(std::string_view key) const {
  return std::lower_bound(items_.begin(), items_.end(), key,
                          [](const value_type& m, std::string_view k) { return std::string_view(m.first) < k; });
}

JsonObject::iterator JsonObject::find(std::string_view key) {
  auto it = LowerBound(key);
  return it != items_.end() && it->first == key ? it : items_.end();
}

JsonObject::const_iterator JsonObject::find(std::string_view key) const {
  auto it = LowerBound(key);
  return it != items_.end() && it->first == key ? it : items_.end();
}

Json& JsonObject::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("JsonObject::at: no member " + std::string(key));
  return it->second;
}

const Json& JsonObject::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("JsonObject::at: no member " + std::string(key));
  return it->second;
}

Json& JsonObject::operator[](std::string_view key) {
  auto it = LowerBound(key);
  if (it == items_.end() || it->first != key) it = items_.emplace(it, std::string(key), Json());
  return it->second;
}

std::pair<JsonObject::iterator, bool> JsonObject::emplace(std::string key, Json value) {
  auto it = LowerBound(key);
  if (it != items_.end() && it->first == key) return {it, false};
  return {items_.emplace(it, std::move(key), std::move(value)), true};
}

JsonObject::iterator JsonObject::emplace_hint(const_iterator hint, std::string key, Json value) {
  const bool fits =
      (hint == items_.end() || key < hint->first) && (hint == items_.begin() || std::prev(hint)->first < key);
  if (fits) return items_.emplace(hint, std::move(key), std::move(value));
  return emplace(std::move(key), std::move(value)).first;
}

std::pair<JsonObject::iterator, bool> JsonObject::insert(value_type member) {
  return emplace(std::move(member.first), std::move(member.second));
}

std::pair<JsonObject::iterator, bool> JsonObject::insert_or_assign(std::string key, Json value) {
  auto it = LowerBound(key);
  if (it != items_.end() && it->first == key) {
    it->second = std::move(value);
    return {it, false};
  }
  return {items_.emplace(it, std::move(key), std::move(value)), true};
}

JsonObject::size_type JsonObject::erase(std::string_view key) {
  auto it = find(key);
  if (it == items_.end()) return 0;
  items_.erase(it);
  return 1;
}

JsonObject::iterator JsonObject::erase(const_iterator pos) { return items_.erase(pos); }

JsonObject JsonObject::FromMembers(std::vector<value_type>& members, std::vector<std::uint32_t>& order) {
  JsonObject obj;
  const std::size_t n = members.size();
  bool sorted = true;
  for (std::size_t i = 1; i < n && sorted; ++i) sorted = members[i - 1].first < members[i].first;
  obj.items_.reserve(n);
  if (sorted) {
    for (auto& m : members) obj.items_.push_back(std::move(m));
    return obj;
  }
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  // By key, then by position: of equal keys the last one read wins.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = members[a].first.compare(members[b].first);
    return c != 0 ? c < 0 : a < b;
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && members[order[i + 1]].first == members[order[i]].first) continue;
    obj.items_.push_back(std::move(members[order[i]]));
  }
  return obj;
}

bool operator==(const JsonObject& a, const JsonObject& b) { return a.items_ == b.items_; }

Json::Json(const Json& other) = default;
Json::Json(Json&& other) noexcept = default;
Json& Json::operator=(const Json& other) = default;
Json& Json::operator=(Json&& other) noexcept = default;
namespace {

bool JsonIsFilledContainer(const Json& v) {
  if (const auto* a = v.AsArray()) return !a->empty();
  if (const auto* o = v.AsObject()) return !o->empty();
  return false;
}

// Moves the filled containers among v's members out to `out`; what stays in
// v then destroys without descending further.
bool JsonTakeNested(Json& v, std::vector<Json>& out) {
  bool took = false;
  auto take = [&](Json& member) {
    if (!JsonIsFilledContainer(member)) return;
    out.push_back(std::move(member));
    took = true;
  };
  if (auto* a = v.AsArray()) {
    for (auto& e : *a) take(e);
  } else if (auto* o = v.AsObject()) {
    for (auto& m : *o) take(m.second);
  }
  return took;
}

}  // namespace

// A caller can build a tree of any depth by moving values into each other:
// it is taken apart a level at a time here, not one stack frame per level.
Json::~Json() {
  if (!JsonIsFilledContainer(*this)) return;
  std::vector<Json> pending;
  if (!JsonTakeNested(*this, pending)) return;
  while (!pending.empty()) {
    Json next = std::move(pending.back());
    pending.pop_back();
    JsonTakeNested(next, pending);
  }
}

std::size_t JsonDepth(const Json& value, std::size_t limit) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    const auto [v, above] = stack.back();
    stack.pop_back();
    if (!v->IsArray() && !v->IsObject()) continue;
    const std::size_t depth = above + 1;
    if (depth > limit) return limit + 1;
    deepest = std::max(deepest, depth);
    if (const auto* a = v->AsArray()) {
      for (const auto& e : *a) stack.emplace_back(&e, depth);
    } else {
      for (const auto& m : *v->AsObject()) stack.emplace_back(&m.second, depth);
    }
  }
  return deepest;
}

std::string Json::SignedText(std::int64_t n) { return std::to_string(n); }
std::string Json::UnsignedText(std::uint64_t n) { return std::to_string(n); }
std::string Json::DoubleText(double d) { return JsonFloatText(d); }
std::string Json::FloatText(float f) { return JsonFloatText(f); }

std::optional<Json> Json::Number(std::string_view literal) {
  if (!IsJsonNumberLiteral(literal)) return std::nullopt;
  return Json(NumberText{std::string(literal)});
}

const Json* Json::Find(std::string_view key) const noexcept {
  const auto* obj = AsObject();
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

Json* Json::Find(std::string_view key) noexcept {
  auto* obj = AsObject();
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

Json& Json::operator[](std::string_view key) {
  if (!IsObject()) v_ = Object{};
  auto& obj = std::get<Object>(v_);
  auto it = obj.find(key);
  if (it == obj.end()) it = obj.emplace(std::string(key), Json()).first;
  return it->second;
}

std::optional<std::int64_t> Json::Int64() const noexcept {
  const auto* lit = NumberLiteral();
  if (!lit) return std::nullopt;
  std::int64_t v;
  auto [p, ec] = std::from_chars(lit->data(), lit->data() + lit->size(), v);
  if (ec != std::errc() || p != lit->data() + lit->size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Json::Uint64() const noexcept {
  const auto* lit = NumberLiteral();
  if (!lit) return std::nullopt;
  std::uint64_t v;
  auto [p, ec] = std::from_chars(lit->data(), lit->data() + lit->size(), v);
  if (ec != std::errc() || p != lit->data() + lit->size()) return std::nullopt;
  return v;
}

std::optional<double> Json::Double() const noexcept {
  const auto* lit = NumberLiteral();
  if (!lit || !JsonNumberIsFinite(*lit)) return std::nullopt;
  double v;
  auto [p, ec] = std::from_chars(lit->data(), lit->data() + lit->size(), v);
  if (ec != std::errc() || p != lit->data() + lit->size()) return std::nullopt;
  return v;
}

std::string Json::DefaultText() const {
  switch (kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return *AsBool() ? "true" : "false";
    case Kind::kNumber:
      return *NumberLiteral();
    case Kind::kString:
      return *AsString();
    case Kind::kArray: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : *AsArray()) {
        if (!first) out += ' ';
        first = false;
        out += e.DefaultText();
      }
      return out + "]";
    }
    case Kind::kObject: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : *AsObject()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += e.DefaultText();
      }
      return out + "]";
    }
  }
  return {};
}

bool IsJsonNumberLiteral(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == n;
}

namespace {

// Whether a number token may be refused by the parser as too big for a
// double: 300 or more integer digits, or a positive exponent of 300 or
// more (the parser's own limits lie a little above both).
bool JsonMayBeTooBig(std::string_view t) {
  std::size_t i = t.starts_with('-') ? 1 : 0;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (digits >= 300) return true;
  const std::size_t e = t.find_first_of("eE", i);
  if (e == std::string_view::npos) return false;
  std::size_t j = e + 1;
  if (j < t.size() && t[j] == '-') return false;
  if (j < t.size() && t[j] == '+') ++j;
  long long exp = 0;
  for (; j < t.size() && t[j] >= '0' && t[j] <= '9'; ++j) {
    exp = exp * 10 + (t[j] - '0');
    if (exp >= 300) return true;
  }
  return false;
}

}  // namespace

JsonBigNumbers::JsonBigNumbers(char* text, std::size_t size) : base_(text) {
  auto number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  std::size_t i = 0;
  while (i < size) {
    const char c = text[i];
    if (c == '"') {
      // Strings are passed over whole; an escape never ends one.
      for (++i; i < size && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < size && number_char(text[end])) ++end;
      const std::string_view token(text + i, end - i);
      // Only a valid literal: rewriting a broken one would make it pass.
      if (JsonMayBeTooBig(token) && IsJsonNumberLiteral(token)) {
        kept_.emplace_back(i, std::string(token));
        text[i] = '0';
        std::fill(text + i + 1, text + end, ' ');
      }
      i = end;
    } else {
      ++i;
    }
  }
}

std::string_view JsonBigNumbers::Literal(const char* str, std::string_view parsed) const {
  const auto at = static_cast<std::size_t>(str - base_);
  auto it =
      std::lower_bound(kept_.begin(), kept_.end(), at,
                       [](const std::pair<std::size_t, std::string>& k, std::size_t off) { return k.first < off; });
  if (it == kept_.end() || it->first != at) return parsed;
  return it->second;
}

bool JsonRefusedBigNumber(int parse_error_code) { return parse_error_code == rapidjson::kParseErrorNumberTooBig; }

namespace {

// One parse of `text`; with `big`, numbers too big for a double are kept
// (JsonBigNumbers). Sets `refused_big` when the parse failed on one.
clienterror::Result<Json> JsonParseText(std::string_view text, bool big, bool& refused_big) {
  Json root;
  // Parsed in place in a copy: rapidjson then hands out texts without
  // copying them through its own stack first.
  std::string buffer;
  buffer.reserve(text.size() + 1);
  buffer.append(text);
  buffer.push_back('\0');
  const std::vector<std::size_t> offsets = MendLoneSurrogates(buffer.data(), text.size());
  std::optional<JsonBigNumbers> kept;
  if (big) kept.emplace(buffer.data(), text.size());
  rapidjson::InsituStringStream stream(buffer.data());
  std::optional<JsonMendedText> mended;
  if (!offsets.empty()) mended.emplace(buffer.data(), text, &offsets);
  JsonDomBuilder builder(root, mended ? &*mended : nullptr, kept ? &*kept : nullptr);
  rapidjson::Reader reader;
  // The recursive parser: the handler refuses a container past
  // kMaxJsonDepth, so its calls nest no deeper than that (about 180 bytes of
  // stack a level when optimised), and it reads a page of items in about 7%
  // fewer instructions than the iterative one.
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;
  rapidjson::ParseResult res = reader.Parse<kFlags>(stream, builder);
  if (res.IsError()) {
    refused_big = JsonRefusedBigNumber(res.Code());
    if (builder.too_deep()) {
      return std::unexpected(MakeDecodeError("invalid JSON: exceeded max depth of " + std::to_string(kMaxJsonDepth)));
    }
    return std::unexpected(MakeDecodeError(std::string("invalid JSON at offset ") + std::to_string(res.Offset()) +
                                           ": " + rapidjson::GetParseError_En(res.Code())));
  }
  // rapidjson stops at a NUL byte; anything after it is not JSON.
  if (stream.Tell() < text.size()) {
    return std::unexpected(
        MakeDecodeError("invalid JSON at offset " + std::to_string(stream.Tell()) + ": unexpected NUL byte"));
  }
  if (mended) mended->Log();
  return root;
}

}  // namespace

clienterror::Result<Json> ParseJson(std::string_view text) {
  bool refused_big = false;
  auto parsed = JsonParseText(text, false, refused_big);
  if (parsed || !refused_big) return parsed;
  return JsonParseText(text, true, refused_big);
}

void AppendJsonQuoted(std::string& out, std::string_view s, bool escape_html) {
  clienterror::AppendJsonString(out, s, escape_html, true);
}

void JsonWriter::NewLine(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<std::size_t>(options_.indent), ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  if (options_.indent > 0) NewLine(has_members_.size());
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_members_.push_back(false);
  // Deeper than a reader takes: fail rather than write what cannot be read.
  if (has_members_.size() > static_cast<std::size_t>(kMaxJsonDepth)) ok_ = false;
}

void JsonWriter::EndObject() {
  const bool had = has_members_.back();
  has_members_.pop_back();
  if (had && options_.indent > 0) NewLine(has_members_.size());
  out_ += '}';
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_members_.push_back(false);
  if (has_members_.size() > static_cast<std::size_t>(kMaxJsonDepth)) ok_ = false;
}

void JsonWriter::EndArray() {
  EndObject();
  out_.back() = ']';
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonQuoted(out_, key, options_.escape_html);
  out_ += options_.indent > 0 ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonQuoted(out_, text, options_.escape_html);
}

void JsonWriter::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::NumberLiteral(std::string_view literal) {
  BeforeValue();
  if (!JsonNumberIsFinite(literal)) ok_ = false;
  out_ += literal;
}

void JsonWriter::Value(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::kNull:
      Null();
      break;
    case Json::Kind::kBool:
      Bool(*v.AsBool());
      break;
    case Json::Kind::kNumber:
      NumberLiteral(*v.NumberLiteral());
      break;
    case Json::Kind::kString:
      String(*v.AsString());
      break;
    case Json::Kind::kArray:
      BeginArray();
      // Past the depth bound the output is lost anyway: stop descending,
      // so a tree of any depth costs a bounded stack.
      if (ok_) {
        for (const auto& e : *v.AsArray()) Value(e);
      }
      EndArray();
      break;
    case Json::Kind::kObject:
      BeginObject();
      if (!ok_) {
        EndObject();
        break;
      }
      for (const auto& [k, e] : *v.AsObject()) {
        Key(k);
        Value(e);
      }
      EndObject();
      break;
  }
}

std::optional<std::string> WriteJson(const Json& value, const JsonWriteOptions& options) {
  JsonWriter w(options);
  w.Value(value);
  if (!w.ok()) return std::nullopt;
  return std::move(w).Take();
}

}  // namespace sylvane::sdk::kettu
