#pragma once

// How the engine's own value types are stored in columns.

#include "sylvane/common/idgenerator/sequence_id_codec.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/domain/entity/health_check.h"
#include "sylvane/common/sqlite/model.h"

namespace sylvane::dto {

// Times are stored, and bound in conditions, as the database text of the
// instant in UTC: every row then compares correctly as text whatever the
// local zone was when it was written.
sqlite::Value TimeArg(const runtime::Time& t);

}  // namespace sylvane::dto

namespace sylvane::sqlite {

template <>
struct Codec<runtime::Time> {
  static constexpr ColumnType kType = ColumnType::kText;
  static constexpr bool kStampable = true;
  static Value Encode(const runtime::Time& t) { return dto::TimeArg(t); }
  static bool Decode(const Value& v, runtime::Time& out);
  static bool DecodeRef(const ValueRef& v, runtime::Time& out);
  static bool IsZero(const runtime::Time& t) { return t.IsZero(); }
  static void SetNow(runtime::Time& t, TimePoint now) {
    t = runtime::Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  }
};

template <>
struct Codec<entity::TaskType> {
  static constexpr ColumnType kType = ColumnType::kText;
  static constexpr bool kStampable = false;
  static Value Encode(const entity::TaskType& t) { return t.Value; }
  static bool Decode(const Value& v, entity::TaskType& out) { return Codec<std::string>::Decode(v, out.Value); }
  static bool DecodeRef(const ValueRef& v, entity::TaskType& out) {
    return Codec<std::string>::DecodeRef(v, out.Value);
  }
  static bool IsZero(const entity::TaskType& t) { return t.Value.empty(); }
  static void SetNow(entity::TaskType&, TimePoint) {}
};

}  // namespace sylvane::sqlite
