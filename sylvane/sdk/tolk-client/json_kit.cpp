#include "sylvane/sdk/tolk-client/json_kit.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <utility>
#include <nlohmann/json.hpp>
#include <string>

#include "sylvane/sdk/tolk-client/errors.h"

namespace sylvane::sdk::tolk {

void JsonWriter::Separate() {
  if (need_comma_) out_.push_back(',');
}

JsonWriter& JsonWriter::Begin() {
  Separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::End() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  if (!std::isfinite(value)) {
    if (error_.empty()) error_ = "json: unsupported value: " + std::to_string(value);
    return Raw("null");
  }
  const double mag = std::fabs(value);
  const bool exponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
  char buf[64];
  auto res =
      std::to_chars(buf, buf + sizeof(buf), value, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" -> "1e-7": no leading zero in a two-digit exponent.
    const auto e = text.find('e');
    if (e != std::string::npos && text.size() - e == 4 && text[e + 2] == '0') {
      text.erase(e + 2, 1);
    }
  }
  return Raw(text);
}

clienterror::Result<std::string> JsonWriter::Finish() {
  if (!error_.empty()) return std::unexpected(NewClientError(error_));
  return std::move(out_);
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJson(out_, key);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::Text(std::string_view value) {
  Separate();
  AppendJson(out_, value);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) { return Raw(std::to_string(value)); }
JsonWriter& JsonWriter::Bool(bool value) { return Raw(value ? "true" : "false"); }
JsonWriter& JsonWriter::Null() { return Raw("null"); }

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &*it;
  }
  return nullptr;
}

namespace {

// No text of the service begins with these two bytes; nlohmann holds a
// string's NUL as it came (written as "\u0000" in the rewritten reply).
constexpr std::string_view kOutOfRangeMark{"\0\1", 2};

bool IsOutOfRangeMark(const nlohmann::json& j) {
  const auto* s = j.get_ptr<const std::string*>();
  return s != nullptr && s->starts_with(kOutOfRangeMark);
}

// The number grammar of JSON: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

nlohmann::json ParseTolkJson(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_discarded()) return doc;
  // Only a number the parser could not hold is rewritten; what is malformed
  // stays malformed.
  std::string out;
  bool rewrote = false;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (i < body.size() && body[i] != '"') i += body[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, body.size());
      out.append(body.substr(start, i - start));
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      while (i < body.size() && IsNumberChar(body[i])) ++i;
      const std::string literal(body.substr(start, i - start));
      char* end = nullptr;
      const double v = std::strtod(literal.c_str(), &end);
      if (IsJsonNumber(literal) && end == literal.c_str() + literal.size() && !std::isfinite(v)) {
        out += "\"\\u0000\\u0001" + literal + "\"";
        rewrote = true;
      } else {
        out += literal;
      }
      continue;
    }
    out.push_back(c);
    ++i;
  }
  if (!rewrote) return doc;
  return nlohmann::json::parse(out, nullptr, false);
}

std::string OutOfRangeLiteral(const nlohmann::json& j) {
  if (IsOutOfRangeMark(j)) return j.get_ref<const std::string&>().substr(kOutOfRangeMark.size());
  // Nesting is bounded by the reply's depth check.
  if (j.is_structured()) {
    for (const auto& e : j) {
      if (auto literal = OutOfRangeLiteral(e); !literal.empty()) return literal;
    }
  }
  return {};
}

void ReadText(const nlohmann::json& obj, std::string_view key, std::string& out) {
  if (const auto* v = FindMember(obj, key); v && v->is_string() && !IsOutOfRangeMark(*v)) out = v->get<std::string>();
}

void ReadInt(const nlohmann::json& obj, std::string_view key, std::int64_t& out) {
  if (const auto* v = FindMember(obj, key); v && v->is_number_integer()) out = v->get<std::int64_t>();
}

void ReadBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  if (const auto* v = FindMember(obj, key); v && v->is_boolean()) out = v->get<bool>();
}

namespace {

const char* JsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

template <class Int>
void ReadTolkInt(const nlohmann::json& j, Int& out, TolkDecode& st, std::string_view where) {
  if (j.is_null()) return;
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    const auto v = j.get<std::int64_t>();
    if (std::in_range<Int>(v)) {
      out = static_cast<Int>(v);
      return;
    }
  } else if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (std::in_range<Int>(v)) {
      out = static_cast<Int>(v);
      return;
    }
  }
  out = 0;
  st.Fail(j, where);
}

}  // namespace

void TolkDecode::Fail(const nlohmann::json& value, std::string_view where) {
  if (first) return;
  if (auto literal = OutOfRangeLiteral(value); !literal.empty()) {
    first = clienterror::Plain("json: cannot decode number " + literal + " into " + std::string(where) +
                               ": value out of range");
    return;
  }
  first = clienterror::Plain("json: cannot decode " + std::string(JsonTypeName(value)) + " into " + std::string(where));
}

int MatchTolkKey(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (SameFolded(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

bool BeginTolkObject(const nlohmann::json& j, TolkDecode& st, std::string_view record) {
  if (j.is_object()) return true;
  if (!j.is_null()) st.Fail(j, record);
  return false;
}

void ReadTolkValue(const nlohmann::json& j, std::string& out, TolkDecode& st, std::string_view where) {
  if (j.is_null()) return;
  if (const auto* s = j.get_ptr<const std::string*>(); s && !IsOutOfRangeMark(j)) {
    out = *s;
    return;
  }
  out.clear();
  st.Fail(j, where);
}

void ReadTolkValue(const nlohmann::json& j, bool& out, TolkDecode& st, std::string_view where) {
  if (j.is_null()) return;
  if (j.is_boolean()) {
    out = j.get<bool>();
    return;
  }
  out = false;
  st.Fail(j, where);
}

void ReadTolkValue(const nlohmann::json& j, std::int32_t& out, TolkDecode& st, std::string_view where) {
  ReadTolkInt(j, out, st, where);
}
void ReadTolkValue(const nlohmann::json& j, std::int64_t& out, TolkDecode& st, std::string_view where) {
  ReadTolkInt(j, out, st, where);
}
void ReadTolkValue(const nlohmann::json& j, std::uint32_t& out, TolkDecode& st, std::string_view where) {
  ReadTolkInt(j, out, st, where);
}

void ReadTolkValue(const nlohmann::json& j, double& out, TolkDecode& st, std::string_view where) {
  if (j.is_null()) return;
  if (j.is_number()) {
    out = j.get<double>();
    return;
  }
  out = 0;
  st.Fail(j, where);
}

void ReadTolkValue(const nlohmann::json& j, std::vector<std::string>& out, TolkDecode& st, std::string_view where) {
  if (j.is_null()) return;
  out.clear();
  if (!j.is_array()) {
    st.Fail(j, where);
    return;
  }
  out.resize(j.size());
  std::size_t i = 0;
  for (const auto& e : j) ReadTolkValue(e, out[i++], st, where);
}

void ReadTolkValue(const nlohmann::json& j, std::vector<std::int64_t>& out, TolkDecode& st, std::string_view where) {
  if (j.is_null()) return;
  out.clear();
  if (!j.is_array()) {
    st.Fail(j, where);
    return;
  }
  out.resize(j.size());
  std::size_t i = 0;
  for (const auto& e : j) ReadTolkValue(e, out[i++], st, where);
}

void ReadTolkValue(const nlohmann::json& j, std::map<std::string, std::string>& out, TolkDecode& st,
                   std::string_view where) {
  if (j.is_null()) return;
  out.clear();
  if (!j.is_object()) {
    st.Fail(j, where);
    return;
  }
  for (auto it = j.begin(); it != j.end(); ++it) ReadTolkValue(*it, out[it.key()], st, where);
}

void ReadTolkValue(const nlohmann::json& j, nlohmann::json& out, TolkDecode& st, std::string_view where) {
  // A value taken as it stands cannot hold a number no double holds.
  if (!OutOfRangeLiteral(j).empty()) {
    out = nullptr;
    st.Fail(j, where);
    return;
  }
  out = j;
}

void ReadTolkValue(const nlohmann::json& j, std::map<std::string, nlohmann::json>& out, TolkDecode& st,
                   std::string_view where) {
  if (j.is_null()) return;
  out.clear();
  if (!j.is_object()) {
    st.Fail(j, where);
    return;
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!OutOfRangeLiteral(*it).empty()) {
      st.Fail(*it, where);
      continue;
    }
    out.emplace(it.key(), *it);
  }
}

void ReadTolk(const nlohmann::json& j, std::map<std::string, std::string>& out, TolkDecode& st) {
  ReadTolkValue(j, out, st, "map[string]string");
}

bool JsonDepthWithin(std::string_view body, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char ch = body[i];
    if (in_string) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > max_depth) return false;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return true;
}

clienterror::Error TolkReplyNotJson(std::string_view body) {
  if (!JsonDepthWithin(body, kMaxTolkJsonDepth)) return NewClientError("json: exceeded max depth");
  if (!ParseTolkJson(body).is_discarded()) return {};
  return NewClientError(body.empty() ? "unexpected end of JSON input" : "json: reply is not well-formed JSON");
}

clienterror::Error DecodeTolkBody(std::string_view body,
                                  const std::function<void(const nlohmann::json&, TolkDecode&)>& read) {
  if (!JsonDepthWithin(body, kMaxTolkJsonDepth)) return clienterror::Plain("json: exceeded max depth");
  auto doc = ParseTolkJson(body);
  if (doc.is_discarded()) {
    return clienterror::Plain(body.empty() ? "unexpected end of JSON input" : "json: reply is not well-formed JSON");
  }
  TolkDecode st;
  read(doc, st);
  return st.first;
}

void WriteJsonValue(JsonWriter& w, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      w.Begin();
      for (const auto& [k, v] : j.items()) {
        w.Key(k);
        WriteJsonValue(w, v);
      }
      w.End();
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& v : j) WriteJsonValue(w, v);
      w.EndArray();
      break;
    case nlohmann::json::value_t::string:
      w.Text(j.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(j.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.Int(j.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.Raw(std::to_string(j.get<std::uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float:
      w.Double(j.get<double>());
      break;
    default:
      w.Null();
  }
}

}  // namespace sylvane::sdk::tolk
