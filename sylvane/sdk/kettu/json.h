#pragma once

// JSON values of the drive API client: a small DOM whose numbers keep their
// literal text ("12.50" stays "12.50", a 20-digit integer keeps every digit),
// a reader built on rapidjson, and writers: sorted object keys (the DOM keeps
// objects sorted), a switch for escaping "<", ">" and "&", compact or
// indented output. A Json value is a plain value type: copies are deep, and a
// value may be read from many threads at once once nobody writes it.
// Destroying a value costs a bounded stack at any depth; copying and
// comparing recurse, so a value of unknown depth is measured (JsonDepth)
// before it is copied.
//
//   SYLVANE_TRY(Json body, ParseJson(text));
//   if (const Json* size = body.Find("size")) ... size->Text() ...
//   std::optional<std::string> out = WriteJson(body, {.indent = 3});

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::sdk::kettu {

class Json;

// The members of a JSON object: unique keys kept in ascending byte order (so
// writing an object lists its keys sorted), in one flat vector. The
// interface is the subset of std::map that callers use; lookups are binary
// searches, an insertion moves the members after it.
class JsonObject {
 public:
  using value_type = std::pair<std::string, Json>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;
  using size_type = std::size_t;

  JsonObject() = default;
  // A later duplicate key wins.
  JsonObject(std::initializer_list<value_type> members);

  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  size_type size() const noexcept;
  bool empty() const noexcept;
  void clear() noexcept;

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  size_type count(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Throws std::out_of_range when absent, like std::map.
  Json& at(std::string_view key);
  const Json& at(std::string_view key) const;
  // The member, created null when absent.
  Json& operator[](std::string_view key);

  std::pair<iterator, bool> emplace(std::string key, Json value);
  // The hint is used when it is the right place (appending in order is O(1)).
  iterator emplace_hint(const_iterator hint, std::string key, Json value);
  std::pair<iterator, bool> insert(value_type member);
  std::pair<iterator, bool> insert_or_assign(std::string key, Json value);
  size_type erase(std::string_view key);
  iterator erase(const_iterator pos);

  // Bulk building (the reader): members in any order, duplicates allowed
  // (the last of equal keys wins); `members` is left moved-from and `order`
  // is scratch space.
  static JsonObject FromMembers(std::vector<value_type>& members, std::vector<std::uint32_t>& order);

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  iterator LowerBound(std::string_view key);
  const_iterator LowerBound(std::string_view key) const;

  std::vector<value_type> items_;
};

class Json {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Json>;
  using Object = JsonObject;

  Json() noexcept = default;
  // Out of line: g++ 12 at -O2 reports false "maybe uninitialized" warnings
  // when the variant's copy and move are inlined into callers.
  Json(const Json& other);
  Json(Json&& other) noexcept;
  Json& operator=(const Json& other);
  Json& operator=(Json&& other) noexcept;
  ~Json();
  Json(std::nullptr_t) noexcept {}  // NOLINT: null literal
  Json(bool b) : v_(b) {}           // NOLINT
  // clang-format off
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Json(T n) : v_(NumberText{IntegerText(n)}) {}  // NOLINT
  // clang-format on
  // Floating point: the shortest text that reads back the same value, in
  // plain notation for magnitudes in [1e-6, 1e21), else with an exponent.
  // A non-finite value makes the Json unwritable (WriteJson gives nullopt).
  Json(double d) : v_(NumberText{DoubleText(d)}) {}     // NOLINT
  Json(float f) : v_(NumberText{FloatText(f)}) {}       // NOLINT
  Json(std::string s) : v_(std::move(s)) {}             // NOLINT
  Json(std::string_view s) : v_(std::string(s)) {}      // NOLINT
  Json(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  Json(Array a) : v_(std::move(a)) {}                   // NOLINT
  Json(Object o) : v_(std::move(o)) {}                  // NOLINT

  // A number given by its literal text. The text must be a JSON number; an
  // invalid text gives nullopt.
  static std::optional<Json> Number(std::string_view literal);
  // A number from trusted literal text (the reader's own); not checked.
  static Json NumberUnchecked(std::string literal) { return Json(NumberText{std::move(literal)}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool IsNull() const noexcept { return kind() == Kind::kNull; }
  bool IsNumber() const noexcept { return kind() == Kind::kNumber; }
  bool IsString() const noexcept { return kind() == Kind::kString; }
  bool IsArray() const noexcept { return kind() == Kind::kArray; }
  bool IsObject() const noexcept { return kind() == Kind::kObject; }

  // Accessors give null when the value is of another kind.
  const bool* AsBool() const noexcept { return std::get_if<bool>(&v_); }
  const std::string* AsString() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* AsString() noexcept { return std::get_if<std::string>(&v_); }
  // The literal text of a number.
  const std::string* NumberLiteral() const noexcept {
    const auto* n = std::get_if<NumberText>(&v_);
    return n ? &n->text : nullptr;
  }
  const Array* AsArray() const noexcept { return std::get_if<Array>(&v_); }
  Array* AsArray() noexcept { return std::get_if<Array>(&v_); }
  const Object* AsObject() const noexcept { return std::get_if<Object>(&v_); }
  Object* AsObject() noexcept { return std::get_if<Object>(&v_); }

  // The member of an object, null when absent or not an object.
  const Json* Find(std::string_view key) const noexcept;
  Json* Find(std::string_view key) noexcept;
  // The member of an object, created null when absent; a value that is not
  // an object becomes an empty object first.
  Json& operator[](std::string_view key);

  // Number helpers: the literal read as an integer (decimal, no fraction or
  // exponent) or a double; nullopt when it does not fit.
  std::optional<std::int64_t> Int64() const noexcept;
  std::optional<std::uint64_t> Uint64() const noexcept;
  std::optional<double> Double() const noexcept;

  // "%v" text: a text as is, a number's literal, true/false, "<nil>" for
  // null, a list "[a b]", an object "map[k:v k2:v2]".
  std::string DefaultText() const;

  friend bool operator==(const Json& a, const Json& b) { return a.v_ == b.v_; }

 private:
  struct NumberText {
    std::string text;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  explicit Json(NumberText n) : v_(std::move(n)) {}

  template <class T>
  static std::string IntegerText(T n) {
    if constexpr (std::is_signed_v<T>) {
      return SignedText(static_cast<std::int64_t>(n));
    } else {
      return UnsignedText(static_cast<std::uint64_t>(n));
    }
  }
  static std::string SignedText(std::int64_t n);
  static std::string UnsignedText(std::uint64_t n);
  static std::string DoubleText(double d);
  static std::string FloatText(float f);

  // Index order matches Kind.
  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> v_;
};

inline JsonObject::iterator JsonObject::begin() noexcept { return items_.begin(); }
inline JsonObject::iterator JsonObject::end() noexcept { return items_.end(); }
inline JsonObject::const_iterator JsonObject::begin() const noexcept { return items_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const noexcept { return items_.end(); }
inline JsonObject::size_type JsonObject::size() const noexcept { return items_.size(); }
inline bool JsonObject::empty() const noexcept { return items_.empty(); }
inline void JsonObject::clear() noexcept { items_.clear(); }
inline JsonObject::size_type JsonObject::count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
inline bool JsonObject::contains(std::string_view key) const { return find(key) != end(); }

// Nesting deeper than this is refused by the reader and the writers (the
// DOM's copy and comparison are recursive).
inline constexpr int kMaxJsonDepth = 1000;

// How deeply containers nest in `value` (a scalar 0, "[]" 1, "[{}]" 2),
// found with a bounded stack and counted no further than `limit` + 1, so a
// value far deeper than a reader takes costs only the walk to `limit`.
std::size_t JsonDepth(const Json& value, std::size_t limit);

// Reads one JSON value (surrounding white space allowed, nothing else).
// Numbers keep their literal text, also beyond the range of a double
// (1e400: a record field that reads it as a number fails there). A later
// duplicate key wins. A failure is
// a decode error (errors.h: matches ErrDecode).
clienterror::Result<Json> ParseJson(std::string_view text);

struct JsonWriteOptions {
  // Write "<", ">" and "&" inside strings as \u003c, \u003e and \u0026.
  bool escape_html = false;
  // Blanks per nesting level; 0 writes compact JSON on one line.
  int indent = 0;
};

// The JSON text of a value: object keys ascending by byte value, numbers as
// their literal text. nullopt when a number cannot be written (not finite).
std::optional<std::string> WriteJson(const Json& value, const JsonWriteOptions& options = {});

// The JSON string literal of `text`, quotes included, as WriteJson writes it:
// control characters escaped, invalid UTF-8 as U+FFFD, U+2028/U+2029 always
// escaped, "<", ">", "&" escaped when asked.
void AppendJsonQuoted(std::string& out, std::string_view text, bool escape_html);

// True when `text` is a valid JSON number literal.
bool IsJsonNumberLiteral(std::string_view text) noexcept;

// Streaming writer for callers that emit members in their own order (records
// in declared order). Output matches WriteJson for the same content:
// "{}" and "[]" for empty containers, ": " after keys when indenting.
class JsonWriter {
 public:
  explicit JsonWriter(const JsonWriteOptions& options) : options_(options) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view text);
  void Bool(bool b);
  void Null();
  // Appends a number literal; a non-finite literal marks the output failed.
  void NumberLiteral(std::string_view literal);
  void Value(const Json& value);

  // False once something unwritable was written.
  bool ok() const noexcept { return ok_; }
  std::string Take() && { return std::move(out_); }
  const std::string& text() const noexcept { return out_; }

 private:
  void BeforeValue();
  void NewLine(std::size_t depth);

  JsonWriteOptions options_;
  std::string out_;
  // One entry per open container: whether it has members yet.
  std::vector<bool> has_members_;
  bool after_key_ = false;
  bool ok_ = true;
};

}  // namespace sylvane::sdk::kettu
