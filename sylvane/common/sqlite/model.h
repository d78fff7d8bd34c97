#pragma once

// Record models: how each field type is stored (Codec) and the declaration
// of a record type's table from its fields, from which every statement is
// derived. A model is built once and then only read: any thread may use
// it.

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "sylvane/common/sqlite/naming.h"
#include "sylvane/common/sqlite/row.h"
#include "sylvane/common/sqlite/schema.h"

#include "sylvane/common/sqlite/value.h"

namespace sylvane::sqlite {

using TimePoint = std::chrono::system_clock::time_point;

// How a field type is stored. Specialise for a type of your own with:
//   static constexpr ColumnType kType;
//   static Value Encode(const M&);
//   static bool Decode(const Value&, M&);      // false: wrong stored value
//   static bool DecodeRef(const ValueRef&, M&);  // optional: reads in place
//   static bool IsZero(const M&);
//   static constexpr bool kStampable;          // CreatedAt/UpdatedAt fill
//   static void SetNow(M&, TimePoint);         // only when stampable
template <class M, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static constexpr ColumnType kType = ColumnType::kText;
  static constexpr bool kStampable = false;
  static Value Encode(const std::string& v) { return v; }
  // A value read for this field alone: its text is moved, not copied.
  static bool Decode(Value&& v, std::string& out) {
    if (auto* s = std::get_if<std::string>(&v)) return out = std::move(*s), true;
    return Decode(static_cast<const Value&>(v), out);
  }
  static bool Decode(const Value& v, std::string& out) {
    if (const auto* s = std::get_if<std::string>(&v)) return out = *s, true;
    if (const auto* b = std::get_if<Blob>(&v)) return out = b->bytes, true;
    if (std::holds_alternative<std::monostate>(v)) return out.clear(), true;
    return false;
  }
  // Copies the bytes straight from the row, with no string in between.
  static bool DecodeRef(const ValueRef& v, std::string& out) {
    if (const auto* s = std::get_if<TextRef>(&v)) return out.assign(s->text), true;
    if (const auto* b = std::get_if<BlobRef>(&v)) return out.assign(b->bytes), true;
    if (std::holds_alternative<std::monostate>(v)) return out.clear(), true;
    return false;
  }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static void SetNow(std::string&, TimePoint) {}
};

template <>
struct Codec<bool> {
  static constexpr ColumnType kType = ColumnType::kInteger;
  static constexpr bool kStampable = false;
  static Value Encode(bool v) { return static_cast<std::int64_t>(v ? 1 : 0); }
  static bool Decode(const Value& v, bool& out) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) return out = *n != 0, true;
    if (std::holds_alternative<std::monostate>(v)) return out = false, true;
    return false;
  }
  static bool DecodeRef(const ValueRef& v, bool& out) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) return out = *n != 0, true;
    if (std::holds_alternative<std::monostate>(v)) return out = false, true;
    return false;
  }
  static bool IsZero(bool v) { return !v; }
  static void SetNow(bool&, TimePoint) {}
};

// Integers and integer enumerations; unsigned 64-bit values keep their bits.
// Integer CreatedAt/UpdatedAt hold Unix seconds.
template <class M>
struct Codec<M, std::enable_if_t<(std::is_integral_v<M> && !std::is_same_v<M, bool>) || std::is_enum_v<M>>> {
  static constexpr ColumnType kType = ColumnType::kInteger;
  static constexpr bool kStampable = !std::is_enum_v<M>;
  static Value Encode(M v) { return static_cast<std::int64_t>(v); }
  // A stored value the field cannot hold (out of its range, a fraction, not
  // a number) is a wrong stored value, never silently cut to fit.
  static bool Decode(const Value& v, M& out) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) return FromInt(*n, out);
    if (const auto* d = std::get_if<double>(&v)) return FromReal(*d, out);
    if (std::holds_alternative<std::monostate>(v)) return out = M{}, true;
    return false;
  }
  static bool DecodeRef(const ValueRef& v, M& out) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) return FromInt(*n, out);
    if (const auto* d = std::get_if<double>(&v)) return FromReal(*d, out);
    if (std::holds_alternative<std::monostate>(v)) return out = M{}, true;
    return false;
  }
  static bool FromInt(std::int64_t n, M& out) {
    using U = typename std::conditional_t<std::is_enum_v<M>, std::underlying_type<M>, std::type_identity<M>>::type;
    if constexpr (std::is_same_v<U, std::uint64_t>) {
      return out = static_cast<M>(static_cast<std::uint64_t>(n)), true;
    } else {
      if (!std::in_range<U>(n)) return false;
      return out = static_cast<M>(static_cast<U>(n)), true;
    }
  }
  static bool FromReal(double d, M& out) {
    // Only a whole number inside the 64-bit range converts; 2^63 itself is
    // already outside, and NaN fails both comparisons.
    if (!(d >= -0x1p63 && d < 0x1p63) || std::trunc(d) != d) return false;
    return FromInt(static_cast<std::int64_t>(d), out);
  }
  static bool IsZero(M v) { return v == M{}; }
  static void SetNow(M& out, TimePoint now) {
    if constexpr (!std::is_enum_v<M>)
      out = static_cast<M>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  }
};

template <>
struct Codec<double> {
  static constexpr ColumnType kType = ColumnType::kReal;
  static constexpr bool kStampable = false;
  static Value Encode(double v) { return v; }
  static bool Decode(const Value& v, double& out) {
    if (const auto* d = std::get_if<double>(&v)) return out = *d, true;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return out = static_cast<double>(*n), true;
    if (std::holds_alternative<std::monostate>(v)) return out = 0, true;
    return false;
  }
  static bool DecodeRef(const ValueRef& v, double& out) {
    if (const auto* d = std::get_if<double>(&v)) return out = *d, true;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return out = static_cast<double>(*n), true;
    if (std::holds_alternative<std::monostate>(v)) return out = 0, true;
    return false;
  }
  static bool IsZero(double v) { return v == 0; }
  static void SetNow(double&, TimePoint) {}
};

struct FieldOptions {
  bool primaryKey = false;
  bool notNull = false;
  // Declared column type in place of the codec's ("datetime", "numeric").
  const char* declType = nullptr;
};
inline constexpr FieldOptions kPrimaryKey{true, false};
inline constexpr FieldOptions kPrimaryKeyNotNull{true, true};
inline constexpr FieldOptions kNotNull{false, true};

// The declaration of one stored record type: its table and, per field, the
// column derived from the field name and how the value is stored. Every
// generic statement (create, migrate, insert, update, select) comes from it.
//
//   static const Model<HistoryEntry> m = Model<HistoryEntry>("HistoryEntry")
//       .Field("ID", &HistoryEntry::ID, kPrimaryKey)
//       .Field("LocalPath", &HistoryEntry::LocalPath) ...;
template <class T>
class Model {
 public:
  // Table named after the record type: snake case, plural.
  explicit Model(std::string_view typeName) : info_(TableNameFor(typeName)) {}

  // A record that names its own table.
  Model& Table(std::string name) {
    info_.SetTable(std::move(name));
    return *this;
  }

  template <class M>
  Model& Field(std::string_view field, M T::*member, FieldOptions opts = {}) {
    using C = Codec<M>;
    ColumnInfo c;
    c.field = std::string(field);
    c.name = ToSnakeCase(field);
    c.type = C::kType;
    c.primaryKey = opts.primaryKey;
    c.notNull = opts.notNull;
    if (opts.declType) c.declType = opts.declType;
    c.autoIncrement = opts.primaryKey && C::kType == ColumnType::kInteger;
    if constexpr (C::kStampable) {
      if (field == "CreatedAt") c.stamp = Stamp::kCreatedAt;
      if (field == "UpdatedAt") c.stamp = Stamp::kUpdatedAt;
    }
    info_.AddColumn(std::move(c));
    Access a;
    a.get = [member](const T& t) { return C::Encode(t.*member); };
    a.set = [member](T& t, Value& v) { return C::Decode(std::move(v), t.*member); };
    if constexpr (requires(M & out, const ValueRef& r) {
                    { C::DecodeRef(r, out) } -> std::same_as<bool>;
                  }) {
      a.read = [member](T& t, const Row& row, int col) { return C::DecodeRef(row.GetRef(col), t.*member); };
    } else {
      a.read = [member](T& t, const Row& row, int col) {
        Value v = row.Get(col);
        return C::Decode(std::move(v), t.*member);
      };
    }
    a.isZero = [member](const T& t) { return C::IsZero(t.*member); };
    a.setNow = [member](T& t, TimePoint now) { C::SetNow(t.*member, now); };
    if constexpr (std::is_integral_v<M>) {
      a.setInt = [member](T& t, std::int64_t v) { t.*member = static_cast<M>(v); };
    }
    access_.push_back(std::move(a));
    return *this;
  }

  // A named index over fields, in the given order.
  Model& Index(std::string name, std::initializer_list<std::string_view> fields, bool unique = false) {
    IndexInfo idx;
    idx.name = std::move(name);
    idx.unique = unique;
    for (auto f : fields) idx.columns.push_back(ToSnakeCase(f));
    info_.AddIndex(std::move(idx));
    return *this;
  }
  // A primary key over several fields (declared after them); the single-key
  // helpers (Key, SetKey, Save) do not apply to such a table.
  Model& CompositeKey(std::initializer_list<std::string_view> fields) {
    std::vector<std::string> cols;
    for (auto f : fields) cols.push_back(ToSnakeCase(f));
    info_.SetCompositeKey(std::move(cols));
    return *this;
  }
  Model& UniqueIndex(std::string name, std::initializer_list<std::string_view> fields) {
    return Index(std::move(name), fields, true);
  }

  const TableInfo& Info() const { return info_; }
  const std::string& Table() const { return info_.Table(); }
  std::size_t Size() const { return access_.size(); }

  Value Get(const T& t, std::size_t col) const { return access_[col].get(t); }
  bool Set(T& t, std::size_t col, const Value& v) const {
    Value copy = v;
    return access_[col].set(t, copy);
  }
  // Takes the value over (a read row's column, say).
  bool Set(T& t, std::size_t col, Value&& v) const { return access_[col].set(t, v); }
  // Reads column `col` of the current row into the field; what the row holds
  // is copied once, straight into the record.
  bool Read(T& t, std::size_t col, const Row& row) const { return access_[col].read(t, row, static_cast<int>(col)); }
  bool IsZero(const T& t, std::size_t col) const { return access_[col].isZero(t); }
  void SetNow(T& t, std::size_t col, TimePoint now) const { access_[col].setNow(t, now); }
  // Writes a database-assigned integer key back into the record.
  void SetKey(T& t, std::int64_t id) const {
    const int pk = info_.PrimaryKey();
    if (pk >= 0 && access_[static_cast<std::size_t>(pk)].setInt) access_[static_cast<std::size_t>(pk)].setInt(t, id);
  }
  Value Key(const T& t) const {
    const int pk = info_.PrimaryKey();
    return pk >= 0 ? Get(t, static_cast<std::size_t>(pk)) : Value{};
  }

 private:
  struct Access {
    std::function<Value(const T&)> get;
    std::function<bool(T&, Value&)> set;  // may take the value's contents
    std::function<bool(T&, const Row&, int)> read;
    std::function<bool(const T&)> isZero;
    std::function<void(T&, TimePoint)> setNow;
    std::function<void(T&, std::int64_t)> setInt;
  };
  TableInfo info_;
  std::vector<Access> access_;
};

}  // namespace sylvane::sqlite
