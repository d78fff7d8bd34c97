#pragma once

// Compact JSON of the log-service records, written the way the service's
// own encoder writes it ("<", ">", "&", U+2028, U+2029 escaped, no blanks),
// and reading helpers that match keys without regard to letter case. Plain
// functions; any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::sdk::tolk {

class JsonWriter {
 public:
  JsonWriter& Begin();
  JsonWriter& End();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& Text(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Int(std::uint32_t value) { return Int(static_cast<std::int64_t>(value)); }
  JsonWriter& Int(std::int32_t value) { return Int(static_cast<std::int64_t>(value)); }
  // Shortest text that reads back to the same double; an exponent below
  // 1e-6 and from 1e21 on ("1e-7", "1e+21"). NaN and infinities fail Finish.
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A value already written as JSON.
  JsonWriter& Raw(std::string_view json);
  const std::string& str() const { return out_; }
  // The text, or the client error of the first value JSON cannot hold.
  clienterror::Result<std::string> Finish();

 private:
  void Separate();
  std::string out_;
  std::string error_;
  bool need_comma_ = false;
};

// Writes a generic value (as nlohmann holds it) in the service's compact form.
void WriteJsonValue(JsonWriter& w, const nlohmann::json& j);

// Decoding state of the record convention: the first wrong-typed value.
struct TolkDecode {
  clienterror::Error first;
  // Records "json: cannot decode <what> into <where>" unless a failure is kept.
  void Fail(const nlohmann::json& value, std::string_view where);
};

// Index of `key` in `keys`: an exact match, else the first equal without
// regard to ASCII case; -1 when none.
int MatchTolkKey(std::span<const std::string_view> keys, std::string_view key);
// True when j is an object to decode; null decodes to nothing, any other
// value is a failure.
bool BeginTolkObject(const nlohmann::json& j, TolkDecode& st, std::string_view record);
// Scalars, text lists and text maps: null leaves `out` as it is, a wrong type
// leaves it empty and is recorded.
void ReadTolkValue(const nlohmann::json& j, std::string& out, TolkDecode& st, std::string_view where);
void ReadTolkValue(const nlohmann::json& j, bool& out, TolkDecode& st, std::string_view where);
void ReadTolkValue(const nlohmann::json& j, std::int32_t& out, TolkDecode& st, std::string_view where);
void ReadTolkValue(const nlohmann::json& j, std::int64_t& out, TolkDecode& st, std::string_view where);
void ReadTolkValue(const nlohmann::json& j, std::uint32_t& out, TolkDecode& st, std::string_view where);
void ReadTolkValue(const nlohmann::json& j, double& out, TolkDecode& st, std::string_view where);
void ReadTolkValue(const nlohmann::json& j, std::vector<std::string>& out, TolkDecode& st, std::string_view where);
void ReadTolkValue(const nlohmann::json& j, std::vector<std::int64_t>& out, TolkDecode& st, std::string_view where);
void ReadTolkValue(const nlohmann::json& j, std::map<std::string, std::string>& out, TolkDecode& st,
                   std::string_view where);

// Any JSON value, taken as it stands (null included).
void ReadTolkValue(const nlohmann::json& j, nlohmann::json& out, TolkDecode& st, std::string_view where);
// Text to JSON values: null leaves `out` as it is, a value that is not an
// object leaves it empty and is recorded.
void ReadTolkValue(const nlohmann::json& j, std::map<std::string, nlohmann::json>& out, TolkDecode& st,
                   std::string_view where);

// A text map as an element of a list.
void ReadTolk(const nlohmann::json& j, std::map<std::string, std::string>& out, TolkDecode& st);

// A list of records (Json is nlohmann::json, complete where this is used).
template <class Json, class T>
void ReadTolkList(const Json& j, std::vector<T>& out, TolkDecode& st, std::string_view where) {
  if (j.is_null()) return;
  if (!j.is_array()) {
    out.clear();
    st.Fail(j, where);
    return;
  }
  out.assign(j.size(), T{});
  std::size_t i = 0;
  for (const auto& e : j) ReadTolk(e, out[i++], st);
}

// Parses a reply like nlohmann's parse without exceptions (discarded when
// malformed), except that a number beyond a double's range (1e400) does not
// sink the whole reply: it stands as a mark that fails only a field that
// reads it ("json: cannot decode number 1e400 into <field>: value out of
// range"); a key no record reads may hold it.
nlohmann::json ParseTolkJson(std::string_view body);
// The literal of such a mark (anywhere inside j), or empty.
std::string OutOfRangeLiteral(const nlohmann::json& j);

// Parses body (well-formed, nesting bounded) and hands the document to read;
// the decoder's own error on failure (DecodeTolk makes it a client error).
[[nodiscard]] clienterror::Error DecodeTolkBody(std::string_view body,
                                                const std::function<void(const nlohmann::json&, TolkDecode&)>& read);
// Deepest nesting a reply may have.
inline constexpr int kMaxTolkJsonDepth = 1000;
// Whether body nests arrays and objects at most max_depth deep (strings skipped).
bool JsonDepthWithin(std::string_view body, int max_depth);
// The client error of a reply body that is not JSON at all (empty,
// malformed, or nested past kMaxTolkJsonDepth), else none: a listing reads
// such a reply as a failure, never as an empty list.
clienterror::Error TolkReplyNotJson(std::string_view body);

// The member of `obj` under `key`: an exact match first, else the first
// key equal without regard to case; null when none.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);
// Typed reads that leave `out` as it is when the member is missing or of
// another type.
void ReadText(const nlohmann::json& obj, std::string_view key, std::string& out);
void ReadInt(const nlohmann::json& obj, std::string_view key, std::int64_t& out);
void ReadBool(const nlohmann::json& obj, std::string_view key, bool& out);

}  // namespace sylvane::sdk::tolk
